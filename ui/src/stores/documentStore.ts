// The document store: one store of three slices (the list and its pages, the
// selection, the import queue). Everything it keeps, request tokens included,
// is store state, so a reset to the initial state forgets all of it.

import { create } from 'zustand';
import { createImportSlice } from './documents/importSlice';
import { createListSlice } from './documents/listSlice';
import { createSelectionSlice } from './documents/selectionSlice';
import type { DocumentState } from './documents/types';

export type { DocumentState, ImportQueueEntry } from './documents/types';
export { PAGE_SIZE, SEARCH_DELAY_MS, nameFilter } from './documents/listSlice';

export const useDocumentStore = create<DocumentState>()((...a) => ({
  ...createListSlice(...a),
  ...createSelectionSlice(...a),
  ...createImportSlice(...a),
}));

export const documentStore = useDocumentStore;
