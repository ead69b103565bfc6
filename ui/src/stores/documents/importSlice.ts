import { api } from '../../lib/api';
import { folderToReload, toastFailure, warn, type Slice } from './shared';
import type { ImportQueueEntry, ImportSlice } from './types';

export const createImportSlice: Slice<ImportSlice> = (set, get) => ({
  importQueue: [],
  importBusy: false,

  setImportBusy: (busy) => set({ importBusy: busy }),

  importFiles: async (paths, folderId) => {
    set({ error: null });
    const given = paths.filter((p) => p !== '');
    const pdfs = given.filter((p) => p.toLowerCase().endsWith('.pdf'));
    if (pdfs.length < given.length) warn('Only PDF files are supported', 'Convert images to PDF before importing.');
    if (pdfs.length === 0) return;
    if (pdfs.length > 1) warn('Only one document at a time', 'We import one document to keep your laptop responsive.');
    const requestAtStart = get().listRequest;
    try {
      const result = await api.importDocumentsBatch([pdfs[0]], folderId ?? null);
      const error = result.failed.length > 0 ? `${result.failed.length} file(s) failed to import` : null;
      if (error) toastFailure(error, result.failed[0].error);
      await get().fetchDocuments(folderToReload(get(), requestAtStart, folderId));
      // Set after the reload, which clears the store's error as it starts.
      if (error) set({ error });
    } catch (e) {
      console.error('[documentStore] importFiles failed:', e);
      set({ error: 'Failed to import files' });
      toastFailure('Failed to import files', e);
    }
  },

  updateImportProgress: (payload) =>
    set((s) => {
      const index = s.importQueue.findIndex((e) => e.documentId === payload.document_id);
      const old = index >= 0 ? s.importQueue[index] : undefined;
      const entry: ImportQueueEntry = {
        documentId: payload.document_id,
        stage: payload.stage,
        progress: payload.progress,
        filename: payload.filename ?? old?.filename,
      };
      if (entry.filename === undefined) delete entry.filename;
      const queue = [...s.importQueue];
      if (index >= 0) queue[index] = entry;
      else queue.push(entry);
      return { importQueue: queue };
    }),

  removeFromQueue: (documentId) =>
    set((s) => ({ importQueue: s.importQueue.filter((e) => e.documentId !== documentId) })),
});
