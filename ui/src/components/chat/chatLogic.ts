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

// The context a question is sent with: the selection's documents, or none
// (the program then answers from the open document alone).
export function askedContextIds(contextIds: string[], useSelection: boolean): string[] {
  return useSelection && contextIds.length > 1 ? contextIds : [];
}

// The loaded history goes above what is already shown: a question asked while
// it loaded stays below it, and no message is shown twice.
export function withHistory(history: StoredChatMessage[], list: StoredChatMessage[]): StoredChatMessage[] {
  return [...history, ...list.filter((m) => !history.some((h) => h.id === m.id))];
}

// A streamed answer starts as an empty assistant message, unless it is shown already.
export function withStartedAnswer(list: StoredChatMessage[], id: string, createdAt: string): StoredChatMessage[] {
  return list.some((m) => m.id === id) ? list : [...list, { id, role: 'assistant', content: '', created_at: createdAt }];
}

export function withChunk(list: StoredChatMessage[], id: string, chunk: string): StoredChatMessage[] {
  return list.map((m) => (m.id === id ? { ...m, content: m.content + chunk } : m));
}
