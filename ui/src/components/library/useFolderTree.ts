import { createContext, useContext, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type KeyboardEvent, type RefObject } from 'react';
import { useDocumentStore } from '../../stores/documentStore';
import { useFolderStore } from '../../stores/folderStore';
import { ALL_DOCUMENTS, shownRowFor, treeKeyMove, visibleRows } from './folderTreeKeys';

// Choosing a row, by a press or by Enter or Space.
export function chooseFolder(id: string | null) {
  useFolderStore.getState().setCurrentFolder(id);
  if (id === null) useDocumentStore.getState().fetchDocuments();
  else useDocumentStore.getState().fetchDocuments(id);
}

export interface FolderTreeFocus {
  // The key of the one row that Tab reaches (tabindex 0); the others are -1.
  tabStop: string;
  // The folder whose actions menu is open, or null.
  menuFor: string | null;
  setMenuFor: (key: string | null) => void;
  // Puts the keyboard's focus back on a row, as after its menu closes.
  focusRow: (key: string) => void;
}

export const FolderTreeContext = createContext<FolderTreeFocus>({
  tabStop: ALL_DOCUMENTS,
  menuFor: null,
  setMenuFor: () => {},
  focusRow: () => {},
});

export const useFolderTreeFocus = () => useContext(FolderTreeContext);

const keyOfRow = (row: HTMLElement) => (row.hasAttribute('data-all-documents') ? ALL_DOCUMENTS : (row.dataset.folderId ?? null));

// The tree's keyboard: one Tab stop (roving tabindex) and the keys of
// treeKeyMove, handled on the tree element for the row that has the focus.
export function useFolderTree(tree: RefObject<HTMLElement | null>) {
  const folders = useFolderStore((s) => s.folders);
  const current = useFolderStore((s) => s.currentFolderId);
  const [focused, setFocused] = useState<string | null>(null);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const rows = useMemo(() => visibleRows(folders), [folders]);

  // Until a row has had the focus the chosen folder is the one Tab reaches.
  const tabStop =
    (focused !== null ? shownRowFor(folders, rows, focused) : null) ??
    shownRowFor(folders, rows, current ?? ALL_DOCUMENTS) ??
    ALL_DOCUMENTS;

  const focusRow = (key: string) => {
    const all = tree.current?.querySelectorAll<HTMLElement>('[role=treeitem]') ?? [];
    Array.from(all).find((row) => keyOfRow(row) === key)?.focus();
  };

  // A reload rebuilds the tree collapsed: the focused row may leave the page
  // with the focus on it. Read before this render is committed, so that the
  // focus can be put on the row that now stands for it.
  const hadFocus = useRef(false);
  hadFocus.current = !!tree.current && tree.current.contains(document.activeElement);
  useLayoutEffect(() => {
    const active = document.activeElement;
    if (hadFocus.current && (active === null || active === document.body)) focusRow(tabStop);
  });

  const onKeyDown = (e: KeyboardEvent<HTMLElement>) => {
    const row = e.target as HTMLElement;
    // Keys in the rename field, or in a menu drawn elsewhere, are theirs.
    if (row.getAttribute('role') !== 'treeitem' || !tree.current?.contains(row)) return;
    const key = keyOfRow(row);
    if (key === null) return;
    const move = treeKeyMove(rows, key, e);
    if (!move) return;
    e.preventDefault();
    switch (move.kind) {
      case 'focus':
        setFocused(move.key);
        focusRow(move.key);
        break;
      case 'expand':
      case 'collapse':
        useFolderStore.getState().toggleExpanded(move.key);
        break;
      case 'select':
        chooseFolder(move.key === ALL_DOCUMENTS ? null : move.key);
        break;
      case 'menu':
        setMenuFor(move.key);
        break;
    }
  };

  const onFocus = (e: FocusEvent<HTMLElement>) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>('[role=treeitem]');
    if (!row || !tree.current?.contains(row)) return;
    const key = keyOfRow(row);
    if (key !== null) setFocused(key);
  };

  const context: FolderTreeFocus = { tabStop, menuFor, setMenuFor, focusRow };
  return { context, onKeyDown, onFocus };
}
