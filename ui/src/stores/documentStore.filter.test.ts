// The list's count and the header's filter over a library of many pages: the
// program answers the query over the whole folder, a page at a time. The fake
// library below pages and filters as get_documents does.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Document, DocumentPage } from '../lib/types';
import { doc } from '../test/fixtures';
import { deferred, flush, installFakeBridge, type FakeBridge } from '../test/fakeBridge';
import { SEARCH_DELAY_MS, useDocumentStore } from './documentStore';

const SIZE = 2004;
// Newest first, as the program lists them: bulk-report-0000 is the oldest, on the last page.
const LIBRARY: Document[] = Array.from({ length: SIZE }, (_, i) => {
  const n = SIZE - 1 - i;
  return { ...doc(`d${n}`, n % 4 === 0 ? 'f1' : null), filename: `bulk-report-${String(n).padStart(4, '0')}.pdf` };
});

function answer(args: Record<string, unknown>): DocumentPage {
  const offset = Number(args.offset ?? 0);
  const limit = Math.min(Number(args.limit ?? 50), 100);
  const q = typeof args.filenameContains === 'string' ? args.filenameContains.toLowerCase() : null;
  const matching = LIBRARY.filter(
    (d) => (args.folderId === undefined || d.folder_id === args.folderId) && (q === null || d.filename.toLowerCase().includes(q)),
  );
  const items = matching.slice(offset, offset + limit);
  return { items, total: matching.length, offset, limit, has_more: offset + items.length < matching.length };
}

let bridge: FakeBridge;
const listCalls = () => bridge.calls.filter((c) => c.cmd === 'get_documents').map((c) => c.args);
const s = () => useDocumentStore.getState();
const type = async (text: string) => {
  for (let i = 1; i <= text.length; i++) {
    s().setSearchQuery(text.slice(0, i));
    await vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS / 3);
  }
};
const pause = () => vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS);
const loadAll = async () => {
  while (s().hasMore) await s().loadMoreDocuments();
};

const initial = useDocumentStore.getInitialState();
beforeEach(() => {
  vi.useFakeTimers();
  useDocumentStore.setState(initial, true);
  bridge = installFakeBridge((cmd, args) => (cmd === 'get_documents' ? answer(args) : null));
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('count and filter over every page', () => {
  it('counts the whole folder, not the pages loaded', async () => {
    await s().fetchDocuments(null);
    expect([s().documents.length, s().totalDocuments, s().listTotal, s().hasMore]).toEqual([50, SIZE, SIZE, true]);
    await s().loadMoreDocuments();
    await s().loadMoreDocuments();
    expect([s().documents.length, s().totalDocuments, s().listTotal]).toEqual([150, SIZE, SIZE]);
  });

  it('a query typed key by key asks once, when the typing pauses, and finds a document of the last page', async () => {
    await s().fetchDocuments(null);
    await s().loadMoreDocuments();
    bridge.calls.length = 0;
    await type('BULK-REPORT-0005');
    expect(listCalls()).toEqual([]);
    await pause();
    const base = { limit: 50, offset: 0, sortBy: 'created_at', sortOrder: 'desc' };
    // The matches, and the folder's own count beside them.
    expect(listCalls()).toEqual([{ ...base, filenameContains: 'BULK-REPORT-0005' }, { ...base, limit: 0 }]);
    expect(s().documents.map((d) => d.filename)).toEqual(['bulk-report-0005.pdf']);
    expect([s().listTotal, s().totalDocuments, s().listQuery, s().hasMore]).toEqual([1, SIZE, 'BULK-REPORT-0005', false]);
  });

  it('the matches load page by page as the unfiltered list does, and a folder filters with its own count', async () => {
    s().setSearchQuery('report-1');
    await pause();
    expect([s().documents.length, s().listTotal, s().hasMore]).toEqual([50, 1000, true]);
    await loadAll();
    const names = s().documents.map((d) => d.filename);
    expect(names).toHaveLength(1000);
    expect(new Set(names).size).toBe(1000);
    expect(names.every((n) => n.includes('report-1'))).toBe(true);
    expect(listCalls().slice(2).map((a) => [a.offset, a.filenameContains])).toEqual(
      Array.from({ length: 19 }, (_, i) => [50 * (i + 1), 'report-1']),
    );
    expect(s().totalDocuments).toBe(SIZE);

    bridge.calls.length = 0;
    await s().fetchDocuments('f1');
    expect(listCalls().map((a) => [a.folderId, a.filenameContains, a.limit])).toEqual([
      ['f1', 'report-1', 50],
      ['f1', undefined, 0],
    ]);
    expect([s().listTotal, s().totalDocuments]).toEqual([250, 501]);
  });

  it('an older reply never overwrites a newer one', async () => {
    await s().fetchDocuments(null);
    const held: { args: Record<string, unknown>; reply: ReturnType<typeof deferred<DocumentPage>> }[] = [];
    bridge.setHandler((_cmd, args) => {
      const reply = deferred<DocumentPage>();
      held.push({ args, reply });
      return reply.promise;
    });
    s().setSearchQuery('report-00');
    await pause();
    s().setSearchQuery('report-000');
    await pause();
    expect(held.map((h) => h.args.filenameContains)).toEqual(['report-00', undefined, 'report-000', undefined]);
    for (const h of [...held].reverse()) h.reply.resolve(answer(h.args));
    await flush();
    expect([s().listQuery, s().listTotal, s().documents.length]).toEqual(['report-000', 10, 10]);
  });

  it('a blank query is no filter; clearing the query brings the whole count back', async () => {
    await s().fetchDocuments(null);
    bridge.calls.length = 0;
    s().setSearchQuery('   ');
    await pause();
    expect(listCalls()).toEqual([]);
    s().setSearchQuery('0005');
    await pause();
    expect(s().listTotal).toBe(1);
    s().setSearchQuery('');
    await pause();
    expect(listCalls().at(-1)).toEqual({ limit: 50, offset: 0, sortBy: 'created_at', sortOrder: 'desc' });
    expect([s().listTotal, s().totalDocuments, s().documents.length, s().listQuery]).toEqual([SIZE, SIZE, 50, '']);
  });

  it('a deletion counts the documents out of both totals', async () => {
    s().setSearchQuery('report-19');
    await pause();
    bridge.setHandler(() => null);
    await s().deleteDocuments([s().documents[0].id, s().documents[1].id]);
    expect([s().documents.length, s().listTotal, s().totalDocuments]).toEqual([48, 98, SIZE - 2]);
  });
});
