import { useState, type FocusEvent, type KeyboardEvent, type RefObject } from 'react';
import type { Document } from '../../lib/types';
import { useDocumentStore } from '../../stores/documentStore';
import { busyToast, open } from './documentActions';
import { focusedDocument, keyColumns, moveFocus, type ArrowKey } from './listMath';

// Keys typed in a field, a button, a menu or a dialog belong to them, even when React
// passes the event of a portal up to the list.
function keyBelongsToList(area: HTMLElement | null, target: EventTarget | null): boolean {
  if (!area || !(target instanceof Node) || !area.contains(target)) return false;
  if (!(target instanceof HTMLElement)) return true;
  return !target.closest('input, textarea, select, button, [contenteditable="true"], [role="menu"], [role="dialog"]');
}

const ARROWS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']);

// The keyboard focus: an index into the shown documents (-1 for none), which the
// arrows move and Enter, Space, Delete, Escape and Ctrl+A act on. Tabbing into
// the list focuses its first document. The focused document is marked only
// while the list area itself has the page's focus (`marked`): a button of an
// item, a menu or a dialog inside the list shows its own ring, and a second
// mark on a document would leave the user two places the keys seem to go.
// The index itself stays, so coming back to the list goes on where it was.
export function useListKeys(
  shown: Document[],
  viewMode: 'grid' | 'list',
  busy: boolean,
  areaRef: RefObject<HTMLDivElement | null>,
) {
  const [focus, setFocus] = useState(-1);
  const [ownFocus, setOwnFocus] = useState(false);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (shown.length === 0 || !keyBelongsToList(areaRef.current, e.target)) return;
    const store = useDocumentStore.getState();
    const current = focusedDocument(shown, focus);
    if (ARROWS.has(e.key)) {
      e.preventDefault();
      const columns = keyColumns(viewMode, areaRef.current?.clientWidth);
      setFocus(moveFocus(e.key as ArrowKey, focus, columns, shown.length));
      return;
    }
    switch (e.key) {
      case 'Enter':
        e.preventDefault();
        if (busy) busyToast();
        else if (current?.status === 'ready') open(current);
        return;
      case 'Delete':
      case 'Backspace':
        e.preventDefault();
        if (store.selectedIds.size > 0) store.deleteDocuments([...store.selectedIds]);
        else if (current) store.deleteDocuments([current.id]);
        return;
      case ' ':
        e.preventDefault();
        if (busy) busyToast();
        else if (current) store.selectDocument(current.id, e.shiftKey);
        return;
      case 'Escape':
        e.preventDefault();
        setFocus(-1);
        return;
      case 'a':
      case 'A':
        if (e.ctrlKey || e.metaKey) {
          e.preventDefault();
          for (const d of shown) store.selectDocument(d.id, true);
        }
        return;
    }
  };

  // React passes focus events up from the items, the menus and the dialogs
  // (portals included): only the area's own count.
  const onFocus = (e: FocusEvent<HTMLDivElement>) => {
    const own = e.target === e.currentTarget;
    setOwnFocus(own);
    if (own && focus === -1 && shown.length > 0) setFocus(0);
  };
  const onBlur = (e: FocusEvent<HTMLDivElement>) => {
    if (e.target === e.currentTarget) setOwnFocus(false);
  };

  return { focus, marked: ownFocus ? focus : -1, setFocus, onKeyDown, onFocus, onBlur };
}
