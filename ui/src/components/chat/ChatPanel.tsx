import { Layers, Loader2, MessageSquare, Send, Trash2 } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { api } from '../../lib/api';
import type { Unsubscribe } from '../../lib/bridge';
import type { ChatStreamEvent, StoredChatMessage } from '../../lib/types';
import { useDocumentStore } from '../../stores/documentStore';
import { Button, Card, CardContent, CardHeader, CardTitle, Input } from '../ui';
import { ChatMessageBubble, ThinkingIndicator } from './ChatMessageBubble';
import { messageText } from '../../lib/failure';
import { contextIdsOf, contextNamesOf, mergeChatMessage, selectedDocumentsOf } from './chatLogic';

export interface ChatPanelProps {
  documentId: string;
  documentName: string;
}

interface Streaming {
  messageId: string;
  sessionId: string;
}

const HISTORY_LIMIT = 200;

export function ChatPanel({ documentId, documentName }: ChatPanelProps) {
  const documents = useDocumentStore((s) => s.documents);
  const selectedIds = useDocumentStore((s) => s.selectedIds);
  const selectedDocuments = useMemo(() => selectedDocumentsOf(documents, selectedIds), [documents, selectedIds]);

  const [messages, setMessages] = useState<StoredChatMessage[]>([]);
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [input, setInput] = useState('');
  const [sending, setSending] = useState(false);
  const [useSelection, setUseSelection] = useState(() => selectedDocuments.length > 1);
  const [error, setError] = useState<string | null>(null);
  const [streaming, setStreaming] = useState<Streaming | null>(null);

  // A question belongs to the document it was asked about and is answered
  // only while that document is still open and the question is the panel's
  // latest: each opening and each question takes a new number, and a reply
  // bearing an older one is dropped.
  const opened = useRef(0);
  const asked = useRef(0);
  const conversation = useRef<HTMLDivElement>(null);

  const contextIds = useMemo(
    () => contextIdsOf(documentId, new Set(selectedDocuments.map((d) => d.id)), useSelection),
    [documentId, selectedDocuments, useSelection],
  );
  const contextNames = useMemo(() => contextNamesOf(contextIds, documents), [contextIds, documents]);

  useEffect(() => {
    const opening = ++opened.current;
    asked.current++;
    const store = useDocumentStore.getState();
    setUseSelection(selectedDocumentsOf(store.documents, store.selectedIds).length > 1);
    setMessages([]);
    setSessionId(null);
    setStreaming(null);
    setError(null);
    setSending(false);
    (async () => {
      try {
        const sessions = await api.getChatSessions(documentId);
        if (opening !== opened.current) return;
        const newest = sessions[0];
        if (!newest) return;
        setSessionId(newest.id);
        const page = await api.getChatMessages(newest.id, { offset: 0, limit: HISTORY_LIMIT });
        if (opening !== opened.current) return;
        // A question asked while the history loaded stays below it.
        setMessages((list) => [...page.items, ...list.filter((m) => !page.items.some((h) => h.id === m.id))]);
      } catch (e) {
        if (opening !== opened.current) return;
        console.error('[ChatPanel] Failed to load chat history:', e);
        setError(messageText(e, 'Failed to load chat history'));
      }
    })();
  }, [documentId]);

  useEffect(() => {
    if (useSelection && selectedDocuments.length <= 1) setUseSelection(false);
  }, [useSelection, selectedDocuments.length]);

  // Only a panel with a session takes events, and only those of its session:
  // a panel's first answer comes whole with the reply.
  useEffect(() => {
    if (!sessionId) return;
    const mine = (e: ChatStreamEvent) => !!e.message_id && e.session_id === sessionId;
    const subscriptions: Promise<Unsubscribe>[] = [
      api.onChatResponseStarted((e) => {
        if (!mine(e)) return;
        const id = e.message_id!;
        setStreaming({ messageId: id, sessionId: e.session_id });
        setMessages((list) =>
          list.some((m) => m.id === id)
            ? list
            : [...list, { id, role: 'assistant', content: '', created_at: new Date().toISOString() }],
        );
      }),
      api.onChatResponseChunk((e) => {
        if (!mine(e) || !e.chunk) return;
        const chunk = e.chunk;
        setMessages((list) => list.map((m) => (m.id === e.message_id ? { ...m, content: m.content + chunk } : m)));
      }),
      api.onChatResponseCompleted((e) => {
        if (mine(e)) setStreaming(null);
      }),
    ];
    return () => {
      for (const s of subscriptions) s.then((stop) => stop()).catch(() => {});
    };
  }, [sessionId]);

  useEffect(() => {
    const el = conversation.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages, streaming, sending]);

  const send = async () => {
    const question = input.trim();
    if (!question || sending) return;
    const opening = opened.current;
    const number = ++asked.current;
    const current = () => opening === opened.current && number === asked.current;
    setError(null);
    setSending(true);
    setInput('');
    setMessages((list) => [
      ...list,
      { id: `local-${Date.now()}`, role: 'user', content: question, created_at: new Date().toISOString() },
    ]);
    try {
      const ids = useSelection && contextIds.length > 1 ? contextIds : [];
      const reply = await api.chatDocument(documentId, question, sessionId, ids);
      if (!current()) return;
      setSessionId(reply.session_id);
      setMessages((list) => mergeChatMessage(list, reply.message));
    } catch (e) {
      if (!current()) return;
      console.error('[ChatPanel] Chat request failed:', e);
      setError(messageText(e, 'Chat request failed'));
    } finally {
      if (current()) setSending(false);
    }
  };

  const clear = async () => {
    if (!sessionId) {
      setMessages([]);
      return;
    }
    const clearing = opened.current;
    try {
      await api.deleteChatSession(sessionId);
      if (clearing !== opened.current) return;
      setSessionId(null);
      setMessages([]);
      setStreaming(null);
    } catch (e) {
      if (clearing !== opened.current) return;
      console.error('[ChatPanel] Failed to clear chat:', e);
      setError(messageText(e, 'Failed to clear chat'));
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      void send();
    }
  };

  return (
    <Card data-chat-panel="">
      <CardHeader className="pb-3">
        <div className="flex items-center justify-between gap-2">
          <CardTitle className="flex items-center gap-2">
            <MessageSquare className="h-5 w-5" />
            Document Chat
          </CardTitle>
          <div className="flex items-center gap-1">
            {selectedDocuments.length > 1 && (
              <Button
                variant={useSelection ? 'secondary' : 'ghost'}
                size="sm"
                aria-pressed={useSelection}
                onClick={() => setUseSelection((on) => !on)}
              >
                <Layers />
                {useSelection ? `Using ${contextIds.length} docs` : 'Use selection'}
              </Button>
            )}
            <Button variant="ghost" size="icon" title="Clear chat" aria-label="Clear chat" onClick={() => void clear()}>
              <Trash2 />
            </Button>
          </div>
        </div>
        <div data-chat-context="" className="text-xs text-muted-foreground">
          Context: {contextNames.join(', ')}
        </div>
      </CardHeader>
      <CardContent className="space-y-3">
        <div
          ref={conversation}
          data-chat-conversation=""
          className="h-[260px] space-y-3 overflow-y-auto rounded-lg border bg-muted/40 p-3"
        >
          {messages.length === 0 && !sending ? (
            <div className="flex h-full items-center justify-center text-sm text-muted-foreground">
              Ask a question about {documentName}.
            </div>
          ) : (
            <>
              {messages.map((m) => (
                <ChatMessageBubble key={m.id} message={m} />
              ))}
              {sending && <ThinkingIndicator />}
            </>
          )}
        </div>
        {error && (
          <div data-chat-error="" className="text-xs text-destructive-text">
            {error}
          </div>
        )}
        <div className="flex gap-2">
          <Input
            value={input}
            placeholder="Ask about this document..."
            aria-label="Ask about this document..."
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={onKeyDown}
          />
          <Button size="icon" aria-label="Send" disabled={sending} onClick={() => void send()}>
            {sending ? <Loader2 className="animate-spin" /> : <Send />}
          </Button>
        </div>
      </CardContent>
    </Card>
  );
}
