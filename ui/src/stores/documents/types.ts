import type { Document, DocumentWithInsights, ProcessingProgressPayload } from '../../lib/types';

export interface ImportQueueEntry {
  documentId: string;
  stage: string;
  progress: number;
  filename?: string;
}

// The list of the current folder and its pages.
export interface ListSlice {
  documents: Document[];
  isLoading: boolean;
  error: string | null;
  totalDocuments: number;
  hasMore: boolean;
  searchQuery: string;
  // Commands answer on their own threads, in any order: only the reply of the
  // latest call of an action is applied. Each call takes a fresh token; a
  // reply whose token is no longer the store's is dropped, also after a reset.
  listRequest: symbol | null;
  // The folder of the latest first-page request, which further pages repeat.
  listFolderId: string | undefined;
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
