import { describe, expect, it } from 'vitest';
import type { Folder } from '../../lib/types';
import { buildFolderTree } from '../../stores/folderStore';
import type { FolderNode } from '../../lib/types';
import { ALL_DOCUMENTS, shownRowFor, treeKeyMove, visibleRows, type TreeMove } from './folderTreeKeys';

const folder = (id: string, parent_id: string | null = null): Folder => ({ id, name: id, parent_id, created_at: '' });

// All Documents
// Archive          (a leaf)
// Work             (expanded)
//   Inner          (collapsed, holds Deep)
//   Notes          (a leaf)
// Zoo              (collapsed, holds Keeper)
function tree(): FolderNode[] {
  const roots = buildFolderTree([
    folder('Work'),
    folder('Inner', 'Work'),
    folder('Deep', 'Inner'),
    folder('Notes', 'Work'),
    folder('Archive'),
    folder('Zoo'),
    folder('Keeper', 'Zoo'),
  ]);
  roots.find((n) => n.id === 'Work')!.isExpanded = true;
  return roots;
}

describe('visibleRows', () => {
  it('lists All Documents, then the folders as drawn, children only of expanded folders', () => {
    expect(visibleRows(tree()).map((r) => [r.key, r.parent, r.level, r.expandable, r.expanded])).toEqual([
      [ALL_DOCUMENTS, null, 1, false, false],
      ['Archive', null, 1, false, false],
      ['Work', null, 1, true, true],
      ['Inner', 'Work', 2, true, false],
      ['Notes', 'Work', 2, false, false],
      ['Zoo', null, 1, true, false],
    ]);
  });
});

describe('treeKeyMove', () => {
  const rows = visibleRows(tree());
  const focus = (key: string): TreeMove => ({ kind: 'focus', key });
  it.each<[string, string, TreeMove | null]>([
    // Up and Down through the shown rows, stopping at the ends.
    [ALL_DOCUMENTS, 'ArrowDown', focus('Archive')],
    ['Work', 'ArrowDown', focus('Inner')],
    ['Notes', 'ArrowDown', focus('Zoo')],
    ['Zoo', 'ArrowDown', focus('Zoo')],
    ['Inner', 'ArrowUp', focus('Work')],
    [ALL_DOCUMENTS, 'ArrowUp', focus(ALL_DOCUMENTS)],
    ['Notes', 'Home', focus(ALL_DOCUMENTS)],
    [ALL_DOCUMENTS, 'End', focus('Zoo')],
    // Right: a collapsed folder opens, an open one is entered, a leaf stays.
    ['Zoo', 'ArrowRight', { kind: 'expand', key: 'Zoo' }],
    ['Inner', 'ArrowRight', { kind: 'expand', key: 'Inner' }],
    ['Work', 'ArrowRight', focus('Inner')],
    ['Notes', 'ArrowRight', focus('Notes')],
    [ALL_DOCUMENTS, 'ArrowRight', focus(ALL_DOCUMENTS)],
    // Left: an open folder closes; otherwise up to the parent, a root stays.
    ['Work', 'ArrowLeft', { kind: 'collapse', key: 'Work' }],
    ['Inner', 'ArrowLeft', focus('Work')],
    ['Notes', 'ArrowLeft', focus('Work')],
    ['Zoo', 'ArrowLeft', focus('Zoo')],
    [ALL_DOCUMENTS, 'ArrowLeft', focus(ALL_DOCUMENTS)],
    // Enter and Space choose the row, as a press does.
    ['Inner', 'Enter', { kind: 'select', key: 'Inner' }],
    [ALL_DOCUMENTS, ' ', { kind: 'select', key: ALL_DOCUMENTS }],
    // The menu key opens a folder's actions; All Documents has none.
    ['Notes', 'ContextMenu', { kind: 'menu', key: 'Notes' }],
    [ALL_DOCUMENTS, 'ContextMenu', null],
    // Keys that are not the tree's keep their default.
    ['Work', 'Tab', null],
    ['Work', 'a', null],
  ])('on %j, %j gives %j', (focused, key, move) => expect(treeKeyMove(rows, focused, { key })).toEqual(move));

  it('Shift+F10 opens the menu; modified arrows are not the tree\'s', () => {
    expect(treeKeyMove(rows, 'Work', { key: 'F10', shiftKey: true })).toEqual({ kind: 'menu', key: 'Work' });
    expect(treeKeyMove(rows, 'Work', { key: 'ArrowDown', shiftKey: true })).toBeNull();
    expect(treeKeyMove(rows, 'Work', { key: 'ArrowDown', altKey: true })).toBeNull();
    expect(treeKeyMove(rows, 'Work', { key: 'Home', ctrlKey: true })).toBeNull();
  });

  it('a row that is no longer shown hands the keys to the first row', () => {
    expect(treeKeyMove(rows, 'Deep', { key: 'ArrowDown' })).toEqual(focus(ALL_DOCUMENTS));
  });
});

describe('shownRowFor', () => {
  const folders = tree();
  const rows = visibleRows(folders);
  it.each<[string, string | null]>([
    ['Notes', 'Notes'],
    [ALL_DOCUMENTS, ALL_DOCUMENTS],
    // Hidden under a collapsed folder: the nearest shown ancestor.
    ['Deep', 'Inner'],
    ['Keeper', 'Zoo'],
    // Gone from the tree.
    ['deleted', null],
  ])('%j stands as %j', (key, shown) => expect(shownRowFor(folders, rows, key)).toBe(shown));
});
