import { describe, expect, it } from 'vitest';
import type { StoredChatMessage } from '../../lib/types';
import { doc } from '../../test/fixtures';
import { contextIdsOf, contextNamesOf, mergeChatMessage, selectedDocumentsOf } from './chatLogic';

const msg = (over: Partial<StoredChatMessage>): StoredChatMessage => ({
  id: 'm1',
  role: 'assistant',
  content: 'old',
  created_at: 't0',
  ...over,
});

describe('mergeChatMessage', () => {
  const source = { document_id: 'd1', excerpt: 'e', page: null };
  it.each([
    ['appends a new id', [msg({ id: 'x' })], msg({ content: 'new' }), [msg({ id: 'x' }), msg({ content: 'new' })]],
    ['takes non-empty content', [msg({})], msg({ content: 'new', created_at: '' }), [msg({ content: 'new' })]],
    ['keeps content against an empty one', [msg({})], msg({ content: '', created_at: 't1' }), [msg({ created_at: 't1' })]],
    ['takes sources when present', [msg({})], msg({ content: '', sources: [source] }), [msg({ sources: [source] })]],
    ['keeps sources when absent', [msg({ sources: [source] })], msg({ content: 'n' }), [msg({ content: 'n', sources: [source] })]],
    ['keeps the role and the place', [msg({ id: 'a' }), msg({ role: 'user' })], msg({ role: 'assistant', content: 'z' }), [msg({ id: 'a' }), msg({ role: 'user', content: 'z' })]],
  ])('%s', (_, list, incoming, expected) => {
    expect(mergeChatMessage(list, incoming)).toEqual(expected);
  });
});

describe('context', () => {
  const documents = [doc('a'), doc('b'), doc('c')];
  it.each([
    ['off: only the open document', 'b', ['a', 'b', 'c'], false, ['b']],
    ['on: all selected, the open one first', 'b', ['a', 'b', 'c'], true, ['b', 'a', 'c']],
    ['on: the open one added when not selected', 'x', ['a', 'c'], true, ['x', 'a', 'c']],
  ])('%s', (_, open, selected, on, expected) => {
    expect(contextIdsOf(open, new Set(selected), on)).toEqual(expected);
  });
  it('names unknown documents "Unknown"', () => {
    expect(contextNamesOf(['b', 'x'], documents)).toEqual(['b.pdf', 'Unknown']);
  });
  it('drops selected ids without a loaded document', () => {
    expect(selectedDocumentsOf(documents, new Set(['c', 'gone'])).map((d) => d.id)).toEqual(['c']);
  });
});
