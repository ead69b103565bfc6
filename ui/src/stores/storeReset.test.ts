import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DocumentPage, DocumentWithInsights, Folder, TosStatus } from '../lib/types';
import { ACCEPTED, CONTENT, doc } from '../test/fixtures';
import { deferred, flush, installFakeBridge, type Deferred } from '../test/fakeBridge';
import { SEARCH_DELAY_MS, useDocumentStore } from './documentStore';
import { useFolderStore } from './folderStore';
import { useTosStore } from './tosStore';

// A store reset is a replacement by the store's initial state. Everything a
// store keeps between calls, the tokens of calls in flight included, must be
// part of that state, or a reset leaves some of it behind.

const page = (ids: string[]): DocumentPage => ({ items: ids.map((id) => doc(id)), total: ids.length, offset: 0, limit: 50, has_more: false });
const opened = (id: string): DocumentWithInsights => ({ ...doc(id), extracted_text: '', insights: null, entities: [] });
const folder = (id: string): Folder => ({ id, name: id, parent_id: null, created_at: '2026-01-01T00:00:00+00:00' });

// Every command waits until the test answers it, in the order asked.
function heldBridge() {
  const held: { cmd: string; reply: Deferred<unknown> }[] = [];
  installFakeBridge((cmd) => {
    const reply = deferred<unknown>();
    held.push({ cmd, reply });
    return reply.promise;
  });
  const answer = (cmd: string, value: unknown) => held.filter((h) => h.cmd === cmd).forEach((h) => h.reply.resolve(value));
  return { held, answer };
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('a store reset clears every piece of its state', () => {
  it('documentStore: its fields, its pages and the replies still on their way', async () => {
    const initial = useDocumentStore.getInitialState();
    const { held, answer } = heldBridge();
    const store = useDocumentStore.getState();
    store.setSearchQuery('invoice');
    store.selectDocument('a');
    store.setImportBusy(true);
    store.updateImportProgress({ document_id: 'a', stage: 'Extracting text', progress: 40, filename: 'a.pdf' });
    const list = store.fetchDocuments('folder-1');
    const one = store.fetchDocument('a');
    // The filtered page and the folder's count.
    expect(held.map((h) => h.cmd)).toEqual(['get_documents', 'get_documents', 'get_document']);
    const busy = useDocumentStore.getState();
    for (const key of ['searchQuery', 'searchRequest', 'selectedIds', 'importBusy', 'importQueue', 'listRequest', 'listFolderId', 'documentRequest', 'isLoading'] as const)
      expect(busy[key], key).not.toEqual(initial[key]);

    useDocumentStore.setState(initial, true);
    answer('get_documents', page(['stale']));
    answer('get_document', opened('a'));
    await Promise.all([list, one]);
    await flush();
    // The query's reload, due after the typing pause, is dropped too.
    await new Promise((done) => setTimeout(done, SEARCH_DELAY_MS * 2));

    // Nothing of before the reset is left, and the replies asked for before it
    // are dropped: a later page load would otherwise repeat the old folder.
    expect(useDocumentStore.getState()).toEqual(initial);
    expect(held).toHaveLength(3);
  });

  it('folderStore: a load still on its way is dropped', async () => {
    const initial = useFolderStore.getInitialState();
    const { answer } = heldBridge();
    useFolderStore.getState().setCurrentFolder('f');
    const load = useFolderStore.getState().fetchFolders();
    expect(useFolderStore.getState().foldersRequest).not.toBeNull();
    useFolderStore.setState(initial, true);
    answer('get_folders', [folder('stale')]);
    await load;
    expect(useFolderStore.getState()).toEqual(initial);
  });

  it('tosStore: a call still on its way neither applies nor keeps the next calls loading', async () => {
    const initial = useTosStore.getInitialState();
    const { held } = heldBridge();
    const before = useTosStore.getState().fetchStatus();
    expect(useTosStore.getState().isLoading).toBe(true);
    useTosStore.setState(initial, true);
    expect(useTosStore.getState()).toEqual(initial);

    const status = useTosStore.getState().fetchStatus();
    const content = useTosStore.getState().fetchContent();
    held[1]!.reply.resolve(ACCEPTED);
    held[2]!.reply.resolve(CONTENT);
    await Promise.all([status, content]);
    expect(useTosStore.getState().isLoading).toBe(false);
    held[0]!.reply.resolve({ ...ACCEPTED, accepted: false } satisfies TosStatus);
    await before;
    expect(useTosStore.getState().status).toEqual(ACCEPTED);
    expect(useTosStore.getState().isLoading).toBe(false);
  });
});
