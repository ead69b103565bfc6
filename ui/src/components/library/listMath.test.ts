import { describe, expect, it } from 'vitest';
import { doc } from '../../test/fixtures';
import { focusedDocument, gridColumns, headerCount, isFiltered, keyColumns, moveFocus } from './listMath';
import { nameFilter } from '../../stores/documentStore';

describe('arrow-key columns', () => {
  it.each([
    ['list', 900, 1],
    ['list', null, 1],
    ['grid', 900, 4],
    ['grid', 1999, 9],
    ['grid', 150, 1],
    ['grid', 0, 4],
    ['grid', null, 4],
  ] as const)('%s mode, area %s px -> %i', (mode, width, columns) => expect(keyColumns(mode, width)).toBe(columns));
});

describe('grid columns by window width', () => {
  it.each([
    [0, 2],
    [639, 2],
    [640, 3],
    [767, 3],
    [768, 4],
    [1023, 4],
    [1024, 5],
    [1279, 5],
    [1280, 6],
    [2560, 6],
  ])('%i px -> %i', (width, columns) => expect(gridColumns(width)).toBe(columns));
});

describe('focus moves', () => {
  it.each([
    // key, focus, columns, count, expected
    ['ArrowDown', 0, 4, 10, 4],
    ['ArrowDown', 8, 4, 10, 9],
    ['ArrowUp', 2, 4, 10, 0],
    ['ArrowUp', 9, 4, 10, 5],
    ['ArrowLeft', 0, 4, 10, 0],
    ['ArrowRight', 9, 4, 10, 9],
    ['ArrowRight', -1, 4, 10, 0],
    ['ArrowDown', -1, 1, 3, 0],
    // A focus left past the end by a deletion is clamped by the next arrow.
    ['ArrowLeft', 12, 4, 10, 9],
    ['ArrowUp', 12, 1, 10, 9],
  ] as const)('%s from %i (%i columns, %i shown) -> %i', (key, focus, columns, count, expected) =>
    expect(moveFocus(key, focus, columns, count)).toBe(expected),
  );

  it('a stale or absent focus names no document', () => {
    const shown = [doc('a'), doc('b')];
    expect(focusedDocument(shown, 1)?.id).toBe('b');
    expect(focusedDocument(shown, 2)).toBeUndefined();
    expect(focusedDocument(shown, -1)).toBeUndefined();
  });
});

describe('filter and header', () => {
  // The query as typed is the filter unless it is blank; the header counts the
  // shown list over all its pages, "(filtered)" when the query left some out.
  it.each([
    ['', undefined, 3, '· 3 documents', false],
    ['   ', undefined, 3, '· 3 documents', false],
    ['TAX', 'TAX', 2, '· 2 documents', true],
    ['tax ', 'tax ', 0, '· 0 documents', true],
    ['.pdf', '.pdf', 3, '· 3 documents', false],
  ])('query %j', (query, filter, matches, header, filtered) => {
    expect(nameFilter(query)).toBe(filter);
    expect(headerCount(0, matches)).toBe(header);
    expect(isFiltered(query, 3, matches)).toBe(filtered);
  });

  it('a selection replaces the count', () => expect(headerCount(2, 5)).toBe('· 2 selected'));
});
