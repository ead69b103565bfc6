import { api } from '../../lib/api';
import { exceptionText } from '../../lib/failure';
import type { GetDocumentsParams } from '../../lib/types';
import { folderToReload, onlyShown, toastFailure, type Slice } from './shared';
import type { ListSlice } from './types';

export const PAGE_SIZE = 50;
// How long typing must pause before the list is asked for the query.
export const SEARCH_DELAY_MS = 150;

// The file-name filter of a query: none while it is blank, else the query as
// typed (a space typed around a word is part of what it must match).
export function nameFilter(query: string): string | undefined {
  return query.trim() === '' ? undefined : query;
}

const pageOf = (folderId: string | undefined, offset = 0, filenameContains?: string, limit = PAGE_SIZE) => {
  const params: GetDocumentsParams = { folderId, limit, offset, sortBy: 'created_at', sortOrder: 'desc' };
  if (filenameContains !== undefined) params.filenameContains = filenameContains;
  return params;
};

export const createListSlice: Slice<ListSlice> = (set, get) => ({
  documents: [],
  isLoading: false,
  error: null,
  totalDocuments: 0,
  listTotal: 0,
  hasMore: false,
  searchQuery: '',
  listQuery: '',
  listRequest: null,
  listFolderId: undefined,
  searchRequest: null,

  setSearchQuery: (text) => {
    const request = Symbol('search');
    set({ searchQuery: text, searchRequest: request });
    setTimeout(() => {
      const s = get();
      if (s.searchRequest !== request) return;
      set({ searchRequest: null });
      if (nameFilter(s.searchQuery) !== nameFilter(s.listQuery)) s.fetchDocuments(s.listFolderId);
    }, SEARCH_DELAY_MS);
  },

  fetchDocuments: async (folderId) => {
    const request = Symbol('documents');
    const folder = folderId ?? undefined;
    const query = get().searchQuery;
    const filter = nameFilter(query);
    set({ listRequest: request, listFolderId: folder, isLoading: true, error: null });
    try {
      // A filtered list still needs the folder's own count: a page of none gives it.
      const [page, folderPage] = await Promise.all([
        api.getDocuments(pageOf(folder, 0, filter)),
        filter === undefined ? null : api.getDocuments(pageOf(folder, 0, undefined, 0)),
      ]);
      if (get().listRequest !== request) return;
      set((s) => ({
        documents: page.items,
        totalDocuments: folderPage ? folderPage.total : page.total,
        listTotal: page.total,
        listQuery: query,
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
      set((s) => {
        const documents = s.documents.filter((d) => !gone.has(d.id));
        const removed = s.documents.length - documents.length;
        return {
          documents,
          totalDocuments: Math.max(0, s.totalDocuments - removed),
          listTotal: Math.max(0, s.listTotal - removed),
          selectedIds: new Set<string>(),
          selectedDocument: s.selectedDocument && gone.has(s.selectedDocument.id) ? null : s.selectedDocument,
          isLoading: false,
        };
      });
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

  // The next page after the documents loaded, of the same folder and filter;
  // a reload started meanwhile wins.
  loadMoreDocuments: async () => {
    const { hasMore, isLoading, documents, listFolderId, listQuery } = get();
    if (!hasMore || isLoading) return;
    const request = Symbol('more documents');
    const filter = nameFilter(listQuery);
    set({ listRequest: request, isLoading: true });
    try {
      const page = await api.getDocuments(pageOf(listFolderId, documents.length, filter));
      if (get().listRequest !== request) return;
      set((s) => {
        const known = new Set(s.documents.map((d) => d.id));
        return {
          documents: [...s.documents, ...page.items.filter((d) => !known.has(d.id))],
          totalDocuments: filter === undefined ? page.total : s.totalDocuments,
          listTotal: page.total,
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
