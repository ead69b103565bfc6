import type { FolderNode } from '../../lib/types';

// The folder tree as the keyboard walks it: "All Documents" first, then the
// folders in the order they are drawn, a folder's children only while it is
// expanded. Folder ids are never empty, so "" stands for "All Documents".
export const ALL_DOCUMENTS = '';

export interface TreeRow {
  key: string;
  parent: string | null;
  // 1 for "All Documents" and the root folders, as aria-level counts.
  level: number;
  expandable: boolean;
  expanded: boolean;
}

export function visibleRows(folders: FolderNode[]): TreeRow[] {
  const rows: TreeRow[] = [{ key: ALL_DOCUMENTS, parent: null, level: 1, expandable: false, expanded: false }];
  const walk = (nodes: FolderNode[], parent: string | null, level: number) => {
    for (const n of nodes) {
      const expandable = n.children.length > 0;
      rows.push({ key: n.id, parent, level, expandable, expanded: expandable && n.isExpanded });
      if (expandable && n.isExpanded) walk(n.children, n.id, level + 1);
    }
  };
  walk(folders, null, 1);
  return rows;
}

// The row that stands for `key` on screen: the row itself, else its nearest
// shown ancestor (a reload collapses the tree under a chosen subfolder), else
// null when the folder is gone.
export function shownRowFor(folders: FolderNode[], rows: TreeRow[], key: string): string | null {
  const shown = new Set(rows.map((r) => r.key));
  if (shown.has(key)) return key;
  const path: string[] = [];
  const find = (nodes: FolderNode[]): boolean => {
    for (const n of nodes) {
      path.push(n.id);
      if (n.id === key || find(n.children)) return true;
      path.pop();
    }
    return false;
  };
  if (!find(folders)) return null;
  for (let i = path.length - 1; i >= 0; --i) if (shown.has(path[i]!)) return path[i]!;
  return null;
}

export type TreeMove =
  | { kind: 'focus'; key: string }
  | { kind: 'expand'; key: string }
  | { kind: 'collapse'; key: string }
  | { kind: 'select'; key: string }
  | { kind: 'menu'; key: string };

export interface TreeKey {
  key: string;
  shiftKey?: boolean;
  altKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
}

// What a key pressed on the focused row does, as a desktop tree answers it:
// Up and Down move through the shown rows, Home and End to the first and the
// last; Right expands a collapsed folder and enters an expanded one, Left
// collapses an expanded folder and otherwise goes to the parent; Enter and
// Space choose the row; the menu key (or Shift+F10) opens a folder's actions.
// Null: the key is not the tree's, and keeps its default.
export function treeKeyMove(rows: TreeRow[], focused: string, event: TreeKey): TreeMove | null {
  if (event.altKey || event.ctrlKey || event.metaKey) return null;
  const at = rows.findIndex((r) => r.key === focused);
  if (at < 0) return rows.length > 0 ? { kind: 'focus', key: rows[0]!.key } : null;
  const row = rows[at]!;
  const focus = (i: number): TreeMove => ({ kind: 'focus', key: rows[i]!.key });
  if (event.shiftKey) return event.key === 'F10' && row.key !== ALL_DOCUMENTS ? { kind: 'menu', key: row.key } : null;
  switch (event.key) {
    case 'ArrowDown':
      return focus(Math.min(rows.length - 1, at + 1));
    case 'ArrowUp':
      return focus(Math.max(0, at - 1));
    case 'Home':
      return focus(0);
    case 'End':
      return focus(rows.length - 1);
    case 'ArrowRight':
      if (!row.expandable) return focus(at);
      return row.expanded ? focus(at + 1) : { kind: 'expand', key: row.key };
    case 'ArrowLeft':
      if (row.expanded) return { kind: 'collapse', key: row.key };
      return row.parent !== null ? { kind: 'focus', key: row.parent } : focus(at);
    case 'Enter':
    case ' ':
      return { kind: 'select', key: row.key };
    case 'ContextMenu':
      return row.key !== ALL_DOCUMENTS ? { kind: 'menu', key: row.key } : null;
    default:
      return null;
  }
}
