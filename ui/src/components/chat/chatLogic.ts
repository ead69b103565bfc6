import type { Document, StoredChatMessage } from '../../lib/types';

// The stored answer replaces the streamed text, keeping what it does not carry.
export function mergeChatMessage(list: StoredChatMessage[], message: StoredChatMessage): StoredChatMessage[] {
  const index = list.findIndex((m) => m.id === message.id);
  if (index < 0) return [...list, message];
  const old = list[index]!;
  const merged: StoredChatMessage = {
    ...old,
    content: message.content ? message.content : old.content,
    created_at: message.created_at ? message.created_at : old.created_at,
  };
  if (message.sources) merged.sources = message.sources;
  const next = [...list];
  next[index] = merged;
  return next;
}

export function selectedDocumentsOf(documents: Document[], selectedIds: Set<string>): Document[] {
  return documents.filter((d) => selectedIds.has(d.id));
}

// The open document always leads the context.
export function contextIdsOf(documentId: string, selectedIds: Set<string>, useSelection: boolean): string[] {
  const ids = useSelection ? Array.from(selectedIds) : [documentId];
  return ids.includes(documentId) ? [documentId, ...ids.filter((id) => id !== documentId)] : [documentId, ...ids];
}

export function contextNamesOf(ids: string[], documents: Document[]): string[] {
  return ids.map((id) => documents.find((d) => d.id === id)?.filename ?? 'Unknown');
}
