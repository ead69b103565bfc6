import { api } from '../../lib/api';
import { exceptionText } from '../../lib/failure';
import { folderToReload, onlyShown, toastFailure, type Slice } from './shared';
import type { ListSlice } from './types';

export const PAGE_SIZE = 50;

const pageOf = (folderId: string | undefined, offset = 0) => ({
  folderId,
  limit: PAGE_SIZE,
  offset,
  sortBy: 'created_at' as const,
  sortOrder: 'desc' as const,
});

export const createListSlice: Slice<ListSlice> = (set, get) => ({
  documents: [],
  isLoading: false,
  error: null,
  totalDocuments: 0,
  hasMore: false,
  searchQuery: '',
  listRequest: null,
  listFolderId: undefined,

  setSearchQuery: (text) => set({ searchQuery: text }),

  fetchDocuments: async (folderId) => {
    const request = Symbol('documents');
    set({ listRequest: request, listFolderId: folderId ?? undefined, isLoading: true, error: null });
    try {
      const page = await api.getDocuments(pageOf(folderId ?? undefined));
      if (get().listRequest !== request) return;
      set((s) => ({
        documents: page.items,
        totalDocuments: page.total,
        hasMore: page.has_more,
        isLoading: false,
        selectedIds: onlyShown(s.selectedIds, new Set(page.items.map((d) => d.id))),
      }));
    } catch (e) {
      if (get().listRequest !== request) return;
      console.error('[documentStore] fetchDocuments failed:', e);
      set({ error: exceptionText(e, 'Failed to fetch documents'), isLoading: false });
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

  reprocessDocument: async (id, folderId) => {
    set({ error: null });
    const requestAtStart = get().listRequest;
    try {
      await api.reprocessDocument(id);
    } catch (e) {
      console.error('[documentStore] reprocessDocument failed:', e);
      set({ error: exceptionText(e, 'Failed to reprocess document') });
      toastFailure('Failed to reprocess document', e);
    }
    await get().fetchDocuments(folderToReload(get(), requestAtStart, folderId));
  },

  // The next page after the documents loaded; a reload started meanwhile wins.
  loadMoreDocuments: async () => {
    const { hasMore, isLoading, documents, listFolderId } = get();
    if (!hasMore || isLoading) return;
    const request = Symbol('more documents');
    set({ listRequest: request, isLoading: true });
    try {
      const page = await api.getDocuments(pageOf(listFolderId, documents.length));
      if (get().listRequest !== request) return;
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
      if (get().listRequest !== request) return;
      console.error('[documentStore] loadMoreDocuments failed:', e);
      set({ error: exceptionText(e, 'Failed to fetch documents'), isLoading: false });
    }
  },
});
