import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Document, DocumentPage, DocumentWithInsights } from '../lib/types';
import { doc } from '../test/fixtures';
import { deferred, flush, installFakeBridge } from '../test/fakeBridge';
import { useDocumentStore } from './documentStore';

const page = (items: Document[], total = items.length): DocumentPage => ({
  items,
  total,
  offset: 0,
  limit: 50,
  has_more: total > items.length,
});

const initial = useDocumentStore.getState();
beforeEach(() => {
  useDocumentStore.setState({ ...initial, selectedIds: new Set(), importQueue: [], documents: [] }, true);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('documentStore', () => {
  it.each([
    ['a folder', 'f1', { folderId: 'f1', limit: 50, offset: 0, sortBy: 'created_at', sortOrder: 'desc' }],
    ['All Documents', null, { limit: 50, offset: 0, sortBy: 'created_at', sortOrder: 'desc' }],
  ])('fetchDocuments of %s asks for the first 50, newest first', async (_n, folderId, args) => {
    const fifty = Array.from({ length: 50 }, (_, i) => doc(`d${i}`));
    const bridge = installFakeBridge(() => page(fifty, 60));
    await useDocumentStore.getState().fetchDocuments(folderId);
    expect(bridge.calls).toEqual([{ cmd: 'get_documents', args }]);
    const s = useDocumentStore.getState();
    expect([s.documents.length, s.totalDocuments, s.hasMore, s.isLoading]).toEqual([50, 60, true, false]);
  });

  it('the latest fetchDocuments wins when replies come out of order', async () => {
    const slow = deferred<DocumentPage>();
    const fast = deferred<DocumentPage>();
    const replies = [slow, fast];
    installFakeBridge(() => replies.shift()!.promise);
    const left = useDocumentStore.getState().fetchDocuments('left');
    const current = useDocumentStore.getState().fetchDocuments('current');
    fast.resolve(page([doc('mine', 'current')]));
    await current;
    slow.resolve(page([doc('stale', 'left')]));
    await left;
    await flush();
    expect(useDocumentStore.getState().documents.map((d) => d.id)).toEqual(['mine']);
    expect(useDocumentStore.getState().isLoading).toBe(false);
  });

  it('the latest fetchDocument wins, also over an earlier failure', async () => {
    const first = deferred<DocumentWithInsights>();
    const second = deferred<DocumentWithInsights>();
    const replies = [first, second];
    installFakeBridge(() => replies.shift()!.promise);
    const a = useDocumentStore.getState().fetchDocument('a');
    const b = useDocumentStore.getState().fetchDocument('b');
    second.resolve({ ...doc('b'), extracted_text: '', insights: null, entities: [] });
    await b;
    first.reject({ code: 'DOC_NOT_FOUND', message: 'gone' });
    await a;
    expect(useDocumentStore.getState().selectedDocument?.id).toBe('b');
    expect(useDocumentStore.getState().error).toBeNull();
  });

  it.each([
    ['fetchDocuments', () => useDocumentStore.getState().fetchDocuments(null), 'Failed to fetch documents'],
    ['fetchDocument', () => useDocumentStore.getState().fetchDocument('x'), 'Failed to fetch document'],
    ['deleteDocuments', () => useDocumentStore.getState().deleteDocuments(['a']), 'Failed to delete documents'],
    ['moveDocuments', () => useDocumentStore.getState().moveDocuments(['a'], 'f'), 'Failed to move documents'],
  ])('%s records its fixed text for a command error', async (_n, action, text) => {
    installFakeBridge(() => {
      throw { code: 'DATABASE_ERROR', message: 'boom' };
    });
    await expect(action()).resolves.toBeUndefined();
    expect(useDocumentStore.getState().error).toBe(text);
    expect(useDocumentStore.getState().isLoading).toBe(false);
  });

  describe('deleteDocuments and moveDocuments are all or nothing', () => {
    const setUp = (failOn: string | null) => {
      const gates: Record<string, ReturnType<typeof deferred<unknown>>> = {};
      const bridge = installFakeBridge((_cmd, args) => {
        const id = String(args.id);
        gates[id] = deferred<unknown>();
        return gates[id].promise;
      });
      const selected = { ...doc('a'), extracted_text: '', insights: null, entities: [] };
      useDocumentStore.setState({
        documents: [doc('a'), doc('b'), doc('c')],
        selectedIds: new Set(['a', 'b']),
        selectedDocument: selected,
      });
      const settle = async () => {
        await flush();
        for (const [id, g] of Object.entries(gates)) {
          if (id === failOn) g.reject({ code: 'DOC_NOT_FOUND', message: 'x' });
          else g.resolve(null);
        }
      };
      return { bridge, settle };
    };

    it('starts every delete at once and applies them when all succeed', async () => {
      const { bridge, settle } = setUp(null);
      const run = useDocumentStore.getState().deleteDocuments(['a', 'b']);
      await flush();
      expect(bridge.calls.map((c) => c.args.id)).toEqual(['a', 'b']);
      expect(useDocumentStore.getState().isLoading).toBe(true);
      await settle();
      await run;
      const s = useDocumentStore.getState();
      expect(s.documents.map((d) => d.id)).toEqual(['c']);
      expect(s.selectedIds.size).toBe(0);
      expect(s.selectedDocument).toBeNull();
      expect(s.isLoading).toBe(false);
    });

    it('leaves the list unchanged when one delete fails', async () => {
      const { settle } = setUp('b');
      const run = useDocumentStore.getState().deleteDocuments(['a', 'b']);
      await settle();
      await run;
      const s = useDocumentStore.getState();
      expect(s.documents.map((d) => d.id)).toEqual(['a', 'b', 'c']);
      expect(s.selectedIds).toEqual(new Set(['a', 'b']));
      expect(s.error).toBe('Failed to delete documents');
    });

    it('moves locally only when every move succeeds', async () => {
      const ok = setUp(null);
      const run = useDocumentStore.getState().moveDocuments(['a', 'b'], 'f9');
      await flush();
      expect(ok.bridge.calls).toEqual([
        { cmd: 'move_document', args: { id: 'a', folderId: 'f9' } },
        { cmd: 'move_document', args: { id: 'b', folderId: 'f9' } },
      ]);
      await ok.settle();
      await run;
      expect(useDocumentStore.getState().documents.map((d) => d.folder_id)).toEqual(['f9', 'f9', null]);
      expect(useDocumentStore.getState().selectedIds.size).toBe(0);

      const failing = setUp('a');
      const log = vi.spyOn(console, 'error').mockImplementation(() => {});
      const again = useDocumentStore.getState().moveDocuments(['a', 'b'], 'f9');
      await failing.settle();
      await again;
      expect(useDocumentStore.getState().documents.map((d) => d.folder_id)).toEqual([null, null, null]);
      expect(log).toHaveBeenCalledWith('[documentStore] moveDocuments failed:', expect.anything());
    });
  });

  it('selection: single, additive toggle, all, clear', () => {
    useDocumentStore.setState({ documents: [doc('a'), doc('b'), doc('c')] });
    const s = () => useDocumentStore.getState();
    s().selectDocument('a');
    s().selectDocument('b', true);
    expect(s().selectedIds).toEqual(new Set(['a', 'b']));
    s().selectDocument('a', true);
    expect(s().selectedIds).toEqual(new Set(['b']));
    s().selectDocument('c');
    expect(s().selectedIds).toEqual(new Set(['c']));
    s().selectAll();
    expect(s().selectedIds).toEqual(new Set(['a', 'b', 'c']));
    s().clearSelection();
    expect([s().selectedIds.size, s().selectedDocument]).toEqual([0, null]);
  });

  it('updateImportProgress keeps one entry per document and the earlier file name', () => {
    const s = () => useDocumentStore.getState();
    s().updateImportProgress({ document_id: 'a', progress: 0, stage: 'Starting import', filename: 'a.pdf' });
    s().updateImportProgress({ document_id: 'b', progress: 10, stage: 'Importing file', filename: 'b.pdf' });
    s().updateImportProgress({ document_id: 'a', progress: 55.5, stage: 'Generating AI insights' });
    expect(s().importQueue).toEqual([
      { documentId: 'a', stage: 'Generating AI insights', progress: 55.5, filename: 'a.pdf' },
      { documentId: 'b', stage: 'Importing file', progress: 10, filename: 'b.pdf' },
    ]);
    s().removeFromQueue('a');
    expect(s().importQueue.map((e) => e.documentId)).toEqual(['b']);
  });

  it('setSearchQuery stores the filter text', () => {
    useDocumentStore.getState().setSearchQuery('invoice');
    expect(useDocumentStore.getState().searchQuery).toBe('invoice');
  });
});
