import { api } from '../../lib/api';
import { exceptionText } from '../../lib/failure';
import { onlyShown, toastFailure, type Slice } from './shared';
import type { SelectionSlice } from './types';

export const createSelectionSlice: Slice<SelectionSlice> = (set, get) => ({
  selectedIds: new Set<string>(),
  selectedDocument: null,
  documentRequest: null,

  fetchDocument: async (id) => {
    const request = Symbol('document');
    set({ documentRequest: request, error: null });
    try {
      const doc = await api.getDocument(id);
      if (get().documentRequest !== request) return;
      set({ selectedDocument: doc });
    } catch (e) {
      if (get().documentRequest !== request) return;
      console.error('[documentStore] fetchDocument failed:', e);
      set({ error: exceptionText(e, 'Failed to fetch document') });
      toastFailure('Failed to fetch document', e);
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

  keepSelected: (shownIds) =>
    set((s) => {
      const next = onlyShown(s.selectedIds, shownIds);
      return next === s.selectedIds ? s : { selectedIds: next };
    }),
});
