import { create } from 'zustand';
import { api, failureText } from '../lib/api';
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
}

export const PAGE_SIZE = 50;

// Commands answer on their own threads, in any order: only the reply of the
// latest call of an action is applied.
const generations = { documents: 0, document: 0 };

export const useDocumentStore = create<DocumentState>()((set) => ({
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
      set({ documents: page.items, totalDocuments: page.total, hasMore: page.has_more, isLoading: false });
    } catch (e) {
      if (generation !== generations.documents) return;
      console.error('[documentStore] fetchDocuments failed:', e);
      set({ error: failureText(e, 'Failed to fetch documents'), isLoading: false });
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
      set({ error: failureText(e, 'Failed to fetch document') });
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
      set({ error: failureText(e, 'Failed to delete documents'), isLoading: false });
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
      set({ error: failureText(e, 'Failed to move documents'), isLoading: false });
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
}));

export const documentStore = useDocumentStore;

