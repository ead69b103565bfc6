import { create } from 'zustand';
import { api } from '../lib/api';
import { exceptionText, rejectionText } from '../lib/failure';
import { useToastStore } from './toastStore';
import type { Document, DocumentWithInsights, ProcessingProgressPayload } from '../lib/types';

export interface ImportQueueEntry {
  documentId: string;
  stage: string;
  progress: number;
  filename?: string;
}

export interface DocumentState {
  documents: Document[];
  selectedIds: Set<string>;
  selectedDocument: DocumentWithInsights | null;
  isLoading: boolean;
  error: string | null;
  importQueue: ImportQueueEntry[];
  totalDocuments: number;
  hasMore: boolean;
  searchQuery: string;
  setSearchQuery: (text: string) => void;
  fetchDocuments: (folderId?: string | null) => Promise<void>;
  fetchDocument: (id: string) => Promise<void>;
  deleteDocuments: (ids: string[]) => Promise<void>;
  moveDocuments: (ids: string[], folderId: string | null) => Promise<void>;
  selectDocument: (id: string, additive?: boolean) => void;
  selectAll: () => void;
  clearSelection: () => void;
  updateImportProgress: (payload: ProcessingProgressPayload) => void;
  removeFromQueue: (documentId: string) => void;
  // From the press of an import button until its import has ended.
  importBusy: boolean;
  setImportBusy: (busy: boolean) => void;
  importFiles: (paths: string[], folderId?: string | null) => Promise<void>;
  reprocessDocument: (id: string, folderId?: string | null) => Promise<void>;
  loadMoreDocuments: () => Promise<void>;
  keepSelected: (shownIds: Set<string>) => void;
}

// A failure of an action the user started is told, not only recorded.
export function toastFailure(title: string, e: unknown) {
  useToastStore.getState().pushToast({ title, description: rejectionText(e), variant: 'error' });
}

function warn(title: string, description: string) {
  useToastStore.getState().pushToast({ title, description, variant: 'warning' });
}

function onlyShown(selected: Set<string>, shown: Set<string>): Set<string> {
  for (const id of selected) if (!shown.has(id)) return new Set([...selected].filter((x) => shown.has(x)));
  return selected;
}

export const PAGE_SIZE = 50;

// Commands answer on their own threads, in any order: only the reply of the
// latest call of an action is applied.
const generations = { documents: 0, document: 0 };
// The arguments of the latest first-page request, which further pages repeat.
let lastFolderId: string | undefined;

// The folder whose list to read again when a long action ends: the one it
// started in, unless the list was asked for meanwhile (the user moved to
// another folder, whose list must not be replaced by the old one's).
function folderToReload(generationAtStart: number, startedIn: string | null | undefined) {
  return generations.documents === generationAtStart ? startedIn : lastFolderId;
}

export const useDocumentStore = create<DocumentState>()((set, get) => ({
  documents: [],
  selectedIds: new Set<string>(),
  selectedDocument: null,
  isLoading: false,
  error: null,
  importQueue: [],
  totalDocuments: 0,
  hasMore: false,
  searchQuery: '',

  setSearchQuery: (text) => set({ searchQuery: text }),

  fetchDocuments: async (folderId) => {
    const generation = ++generations.documents;
    lastFolderId = folderId ?? undefined;
    set({ isLoading: true, error: null });
    try {
      const page = await api.getDocuments({
        folderId: folderId ?? undefined,
        limit: PAGE_SIZE,
        offset: 0,
        sortBy: 'created_at',
        sortOrder: 'desc',
      });
      if (generation !== generations.documents) return;
      set((s) => ({
        documents: page.items,
        totalDocuments: page.total,
        hasMore: page.has_more,
        isLoading: false,
        selectedIds: onlyShown(s.selectedIds, new Set(page.items.map((d) => d.id))),
      }));
    } catch (e) {
      if (generation !== generations.documents) return;
      console.error('[documentStore] fetchDocuments failed:', e);
      set({ error: exceptionText(e, 'Failed to fetch documents'), isLoading: false });
    }
  },

  fetchDocument: async (id) => {
    const generation = ++generations.document;
    set({ error: null });
    try {
      const doc = await api.getDocument(id);
      if (generation !== generations.document) return;
      set({ selectedDocument: doc });
    } catch (e) {
      if (generation !== generations.document) return;
      console.error('[documentStore] fetchDocument failed:', e);
      set({ error: exceptionText(e, 'Failed to fetch document') });
      toastFailure('Failed to fetch document', e);
    }
  },

  deleteDocuments: async (ids) => {
    set({ isLoading: true, error: null });
    try {
      await Promise.all(ids.map((id) => api.deleteDocument(id)));
      const gone = new Set(ids);
      set((s) => ({
        documents: s.documents.filter((d) => !gone.has(d.id)),
        selectedIds: new Set<string>(),
        selectedDocument: s.selectedDocument && gone.has(s.selectedDocument.id) ? null : s.selectedDocument,
        isLoading: false,
      }));
    } catch (e) {
      console.error('[documentStore] deleteDocuments failed:', e);
      set({ error: exceptionText(e, 'Failed to delete documents'), isLoading: false });
      toastFailure('Failed to delete documents', e);
    }
  },

  moveDocuments: async (ids, folderId) => {
    set({ isLoading: true, error: null });
    try {
      await Promise.all(ids.map((id) => api.moveDocument(id, folderId)));
      const moved = new Set(ids);
      set((s) => ({
        documents: s.documents.map((d) => (moved.has(d.id) ? { ...d, folder_id: folderId || null } : d)),
        selectedIds: new Set<string>(),
        isLoading: false,
      }));
    } catch (e) {
      console.error('[documentStore] moveDocuments failed:', e);
      set({ error: exceptionText(e, 'Failed to move documents'), isLoading: false });
      toastFailure('Failed to move documents', e);
    }
  },

  selectDocument: (id, additive = false) =>
    set((s) => {
      if (!additive) return { selectedIds: new Set([id]) };
      const next = new Set(s.selectedIds);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return { selectedIds: next };
    }),

  selectAll: () => set((s) => ({ selectedIds: new Set(s.documents.map((d) => d.id)) })),

  clearSelection: () => set({ selectedIds: new Set<string>(), selectedDocument: null }),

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

  importBusy: false,
  setImportBusy: (busy) => set({ importBusy: busy }),

  importFiles: async (paths, folderId) => {
    set({ error: null });
    const given = paths.filter((p) => p !== '');
    const pdfs = given.filter((p) => p.toLowerCase().endsWith('.pdf'));
    if (pdfs.length < given.length) warn('Only PDF files are supported', 'Convert images to PDF before importing.');
    if (pdfs.length === 0) return;
    if (pdfs.length > 1) warn('Only one document at a time', 'We import one document to keep your laptop responsive.');
    const generation = generations.documents;
    try {
      const result = await api.importDocumentsBatch([pdfs[0]], folderId ?? null);
      const error = result.failed.length > 0 ? `${result.failed.length} file(s) failed to import` : null;
      if (error) toastFailure(error, result.failed[0].error);
      await get().fetchDocuments(folderToReload(generation, folderId));
      // Set after the reload, which clears the store's error as it starts.
      if (error) set({ error });
    } catch (e) {
      console.error('[documentStore] importFiles failed:', e);
      set({ error: 'Failed to import files' });
      toastFailure('Failed to import files', e);
    }
  },

  reprocessDocument: async (id, folderId) => {
    set({ error: null });
    const generation = generations.documents;
    try {
      await api.reprocessDocument(id);
    } catch (e) {
      console.error('[documentStore] reprocessDocument failed:', e);
      set({ error: exceptionText(e, 'Failed to reprocess document') });
      toastFailure('Failed to reprocess document', e);
    }
    await get().fetchDocuments(folderToReload(generation, folderId));
  },

  // The next page after the documents loaded; a reload started meanwhile wins.
  loadMoreDocuments: async () => {
    const { hasMore, isLoading, documents } = get();
    if (!hasMore || isLoading) return;
    const generation = ++generations.documents;
    set({ isLoading: true });
    try {
      const page = await api.getDocuments({
        folderId: lastFolderId,
        limit: PAGE_SIZE,
        offset: documents.length,
        sortBy: 'created_at',
        sortOrder: 'desc',
      });
      if (generation !== generations.documents) return;
      set((s) => {
        const known = new Set(s.documents.map((d) => d.id));
        return {
          documents: [...s.documents, ...page.items.filter((d) => !known.has(d.id))],
          totalDocuments: page.total,
          hasMore: page.has_more,
          isLoading: false,
        };
      });
    } catch (e) {
      if (generation !== generations.documents) return;
      console.error('[documentStore] loadMoreDocuments failed:', e);
      set({ error: exceptionText(e, 'Failed to fetch documents'), isLoading: false });
    }
  },

  keepSelected: (shownIds) =>
    set((s) => {
      const next = onlyShown(s.selectedIds, shownIds);
      return next === s.selectedIds ? s : { selectedIds: next };
    }),
}));

export const documentStore = useDocumentStore;

