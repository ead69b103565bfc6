import { useCallback, useEffect, useRef, type MouseEvent } from 'react';
import type { Document } from '../../lib/types';
import { useDocumentStore } from '../../stores/documentStore';
import { busyToast, open } from './documentActions';

// The selection: only what the user can see stays selected, and processing that
// starts clears it and the focus. press() is a document's click: Shift, Ctrl or
// Cmd adds to the selection, a plain click on a ready document opens it.
export function useListSelection(shown: Document[], busy: boolean, setFocus: (index: number) => void) {
  useEffect(() => {
    useDocumentStore.getState().keepSelected(new Set(shown.map((d) => d.id)));
  }, [shown]);

  const wasBusy = useRef(busy);
  useEffect(() => {
    if (busy && !wasBusy.current) {
      useDocumentStore.getState().clearSelection();
      setFocus(-1);
    }
    wasBusy.current = busy;
  }, [busy, setFocus]);

  // The items' callbacks stay the same from render to render (see DocumentItemProps):
  // they read what they need from here when called.
  const latest = useRef({ busy, setFocus });
  latest.current = { busy, setFocus };
  const press = useCallback((doc: Document, index: number, e: MouseEvent) => {
    if (latest.current.busy) {
      busyToast();
      return;
    }
    const additive = e.shiftKey || e.ctrlKey || e.metaKey;
    latest.current.setFocus(index);
    useDocumentStore.getState().selectDocument(doc.id, additive);
    if (!additive && doc.status === 'ready') open(doc);
  }, []);

  return press;
}
