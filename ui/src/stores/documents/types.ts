import type { Document, DocumentWithInsights, ProcessingProgressPayload } from '../../lib/types';

export interface ImportQueueEntry {
  documentId: string;
  stage: string;
  progress: number;
  filename?: string;
}

// The list of the current folder, filtered by the header's query, and its pages.
export interface ListSlice {
  // The pages loaded of the shown list: the folder's documents whose file
  // name matches listQuery (all of them when it is blank).
  documents: Document[];
  isLoading: boolean;
  error: string | null;
  // The number of documents the current folder holds, whatever the filter.
  totalDocuments: number;
  // The number of documents of the shown list over all its pages: the
  // folder's total, or the matches of listQuery.
  listTotal: number;
  hasMore: boolean;
  // The header's filter text as typed.
  searchQuery: string;
  // The filter text the shown list was asked for with.
  listQuery: string;
  // Commands answer on their own threads, in any order: only the reply of the
  // latest call of an action is applied. Each call takes a fresh token; a
  // reply whose token is no longer the store's is dropped, also after a reset.
  listRequest: symbol | null;
  // The folder of the latest first-page request, which further pages repeat.
  listFolderId: string | undefined;
  // The list's reload for a typed query, waiting for the typing to pause: a
  // further keystroke or a reset takes its token and so drops it.
  searchRequest: symbol | null;
  setSearchQuery: (text: string) => void;
  fetchDocuments: (folderId?: string | null) => Promise<void>;
  deleteDocuments: (ids: string[]) => Promise<void>;
  moveDocuments: (ids: string[], folderId: string | null) => Promise<void>;
  reprocessDocument: (id: string, folderId?: string | null) => Promise<void>;
  loadMoreDocuments: () => Promise<void>;
}

// Which documents are selected and which one is open.
export interface SelectionSlice {
  selectedIds: Set<string>;
  selectedDocument: DocumentWithInsights | null;
  documentRequest: symbol | null;
  fetchDocument: (id: string) => Promise<void>;
  selectDocument: (id: string, additive?: boolean) => void;
  selectAll: () => void;
  clearSelection: () => void;
  keepSelected: (shownIds: Set<string>) => void;
}

// The import in progress and the queue its events fill.
export interface ImportSlice {
  importQueue: ImportQueueEntry[];
  // From the press of an import button until its import has ended.
  importBusy: boolean;
  setImportBusy: (busy: boolean) => void;
  importFiles: (paths: string[], folderId?: string | null) => Promise<void>;
  updateImportProgress: (payload: ProcessingProgressPayload) => void;
  removeFromQueue: (documentId: string) => void;
}

export type DocumentState = ListSlice & SelectionSlice & ImportSlice;
