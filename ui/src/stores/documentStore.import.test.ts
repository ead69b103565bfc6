import { act } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { doc } from '../test/fixtures';
import { installFakeBridge, type FakeBridge } from '../test/fakeBridge';
import { useDocumentStore } from './documentStore';
import { useToastStore } from './toastStore';

let bridge: FakeBridge;
const page = (items = [doc('a')]) => ({ items, total: items.length, offset: 0, limit: 50, has_more: false });

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  useToastStore.setState({ toasts: [] });
  useDocumentStore.setState({ documents: [], selectedIds: new Set(), error: null, importQueue: [] });
});

const PDF_ONLY = ['Only PDF files are supported', 'Convert images to PDF before importing.', 'warning'];
const ONE_AT_A_TIME = ['Only one document at a time', 'We import one document to keep your laptop responsive.', 'warning'];

describe('importFiles', () => {
  it.each([
    {
      name: 'a PDF and an image',
      paths: ['/d/a.pdf', '/d/b.png'],
      reply: { queued: 1, failed: [] },
      sent: ['/d/a.pdf'],
      toasts: [PDF_ONLY],
      error: null,
    },
    {
      name: 'two PDFs',
      paths: ['/d/a.pdf', '/d/b.pdf'],
      reply: { queued: 1, failed: [] },
      sent: ['/d/a.pdf'],
      toasts: [ONE_AT_A_TIME],
      error: null,
    },
    { name: 'capitals', paths: ['/d/X.PDF'], reply: { queued: 1, failed: [] }, sent: ['/d/X.PDF'], toasts: [], error: null },
    { name: 'empty paths dropped', paths: ['', '/d/a.pdf', ''], reply: { queued: 1, failed: [] }, sent: ['/d/a.pdf'], toasts: [], error: null },
    { name: 'only an image', paths: ['/d/b.jpg'], reply: null, sent: null, toasts: [PDF_ONLY], error: null },
    { name: 'nothing but empty paths', paths: ['', ''], reply: null, sent: null, toasts: [], error: null },
    {
      name: 'failed paths',
      paths: ['/d/a.pdf'],
      reply: { queued: 0, failed: [{ path: '/d/a.pdf', error: 'File is not a PDF' }] },
      sent: ['/d/a.pdf'],
      toasts: [['1 file(s) failed to import', 'File is not a PDF', 'error']],
      error: '1 file(s) failed to import',
    },
    {
      name: 'a rejected call',
      paths: ['/d/a.pdf'],
      reply: 'reject',
      sent: ['/d/a.pdf'],
      toasts: [['Failed to import files', 'Assign a document processing model first', 'error']],
      error: 'Failed to import files',
    },
  ])('$name', async ({ paths, reply, sent, toasts, error }) => {
    bridge = installFakeBridge((cmd) => {
      if (cmd === 'get_documents') return page();
      if (cmd === 'import_documents_batch') {
        if (reply === 'reject') throw { code: 'MODELS_NOT_READY', message: 'Assign a document processing model first' };
        return reply;
      }
      return null;
    });
    await act(() => useDocumentStore.getState().importFiles(paths, 'f1'));
    const imports = bridge.calls.filter((c) => c.cmd === 'import_documents_batch');
    if (sent === null) {
      expect(imports).toEqual([]);
      expect(bridge.calls).toEqual([]);
    } else {
      expect(imports).toEqual([{ cmd: 'import_documents_batch', args: { request: { source_paths: sent, folder_id: 'f1' } } }]);
      // The list is read again for the same folder, also after a failure of the paths.
      const reloads = bridge.calls.filter((c) => c.cmd === 'get_documents');
      expect(reloads.map((c) => c.args.folderId)).toEqual(reply === 'reject' ? [] : ['f1']);
    }
    const shown = [...useToastStore.getState().toasts].reverse().map((t) => [t.title, t.description, t.variant]);
    expect(shown).toEqual(toasts);
    expect(useDocumentStore.getState().error).toBe(error);
  });

  it('a folder opened during the import keeps its own list', async () => {
    let finishImport: (v: unknown) => void = () => {};
    bridge = installFakeBridge((cmd, args) => {
      if (cmd === 'import_documents_batch') return new Promise((resolve) => (finishImport = resolve));
      return page(args.folderId === 'inbox' ? [doc('in-inbox')] : [doc('at-root'), doc('new')]);
    });
    const store = useDocumentStore.getState();
    const importing = store.importFiles(['/d/new.pdf'], null);
    await act(() => store.fetchDocuments('inbox'));
    await act(async () => {
      finishImport({ queued: 1, failed: [] });
      await importing;
    });
    const reloads = bridge.calls.filter((c) => c.cmd === 'get_documents').map((c) => c.args.folderId);
    expect(reloads).toEqual(['inbox', 'inbox']);
    expect(useDocumentStore.getState().documents.map((d) => d.id)).toEqual(['in-inbox']);
  });

  it('without a folder the request carries none', async () => {
    bridge = installFakeBridge((cmd) => (cmd === 'get_documents' ? page() : { queued: 1, failed: [] }));
    await act(() => useDocumentStore.getState().importFiles(['/a.pdf'], null));
    expect(bridge.calls[0].args).toEqual({ request: { source_paths: ['/a.pdf'] } });
  });
});

describe('selection pruning', () => {
  it('a reload keeps only the ids it shows', async () => {
    bridge = installFakeBridge(() => page([doc('a'), doc('c')]));
    useDocumentStore.setState({ selectedIds: new Set(['a', 'b', 'c']) });
    await act(() => useDocumentStore.getState().fetchDocuments('f1'));
    expect([...useDocumentStore.getState().selectedIds].sort()).toEqual(['a', 'c']);
  });

  it('keepSelected drops the hidden ids and keeps the same set when nothing changes', () => {
    const same = new Set(['a']);
    useDocumentStore.setState({ selectedIds: same });
    useDocumentStore.getState().keepSelected(new Set(['a', 'b']));
    expect(useDocumentStore.getState().selectedIds).toBe(same);
    useDocumentStore.getState().keepSelected(new Set(['b']));
    expect([...useDocumentStore.getState().selectedIds]).toEqual([]);
  });
});

describe('further pages', () => {
  it('asks from the number loaded with the first request\'s folder and appends', async () => {
    const first = Array.from({ length: 50 }, (_, i) => doc(`d${i}`));
    bridge = installFakeBridge((_cmd, args) =>
      args.offset === 0
        ? { items: first, total: 51, offset: 0, limit: 50, has_more: true }
        : { items: [doc('last')], total: 51, offset: 50, limit: 50, has_more: false },
    );
    await act(() => useDocumentStore.getState().fetchDocuments('f9'));
    await act(() => useDocumentStore.getState().loadMoreDocuments());
    expect(bridge.calls[1].args).toEqual({ folderId: 'f9', limit: 50, offset: 50, sortBy: 'created_at', sortOrder: 'desc' });
    const s = useDocumentStore.getState();
    expect(s.documents).toHaveLength(51);
    expect(s.documents[50].id).toBe('last');
    expect(s.hasMore).toBe(false);
    await act(() => useDocumentStore.getState().loadMoreDocuments());
    expect(bridge.calls).toHaveLength(2);
  });
});
