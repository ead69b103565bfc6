import type { StateCreator } from 'zustand';
import { rejectionText } from '../../lib/failure';
import { useToastStore } from '../toastStore';
import type { DocumentState } from './types';

export type Slice<T> = StateCreator<DocumentState, [], [], T>;

// A failure of an action the user started is told, not only recorded.
export function toastFailure(title: string, e: unknown) {
  useToastStore.getState().pushToast({ title, description: rejectionText(e), variant: 'error' });
}

export function warn(title: string, description: string) {
  useToastStore.getState().pushToast({ title, description, variant: 'warning' });
}

// The selection less the ids not shown; the same set when nothing is dropped.
export function onlyShown(selected: Set<string>, shown: Set<string>): Set<string> {
  for (const id of selected) if (!shown.has(id)) return new Set([...selected].filter((x) => shown.has(x)));
  return selected;
}

// The folder whose list to read again when a long action ends: the one it
// started in, unless the list was asked for meanwhile (the user moved to
// another folder, whose list must not be replaced by the old one's).
export function folderToReload(s: DocumentState, requestAtStart: symbol | null, startedIn: string | null | undefined) {
  return s.listRequest === requestAtStart ? startedIn : s.listFolderId;
}
