import { useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { api } from '../../lib/api';
import type { Unsubscribe } from '../../lib/bridge';
import { messageText } from '../../lib/failure';
import type { ChatStreamEvent, StoredChatMessage } from '../../lib/types';
import { mergeChatMessage, withChunk, withHistory, withStartedAnswer } from './chatLogic';

interface Streaming {
  messageId: string;
  sessionId: string;
}

const HISTORY_LIMIT = 200;

// The open document's conversation: its newest session's history, the
// question in the field, the one in flight and the answer streaming in.
// contextIds are the documents the next question is sent with.
export function useChatConversation(documentId: string, contextIds: string[]) {
  const [messages, setMessages] = useState<StoredChatMessage[]>([]);
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [input, setInput] = useState('');
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [streaming, setStreaming] = useState<Streaming | null>(null);

  // A question belongs to the document it was asked about and is answered
  // only while that document is still open and the question is the panel's
  // latest: each opening and each question takes a new number, and a reply
  // bearing an older one is dropped.
  const opened = useRef(0);
  const asked = useRef(0);

  useEffect(() => {
    const opening = ++opened.current;
    asked.current++;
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
        setMessages((list) => withHistory(page.items, list));
      } catch (e) {
        if (opening !== opened.current) return;
        console.error('[ChatPanel] Failed to load chat history:', e);
        setError(messageText(e, 'Failed to load chat history'));
      }
    })();
  }, [documentId]);

  useChatStream(sessionId, setMessages, setStreaming);
  const conversationRef = useLatestInView([messages, streaming, sending]);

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
      const reply = await api.chatDocument(documentId, question, sessionId, contextIds);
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

  return { messages, input, setInput, sending, error, send, clear, conversationRef };
}

// Only a panel with a session takes events, and only those of its session:
// a panel's first answer comes whole with the reply.
function useChatStream(
  sessionId: string | null,
  setMessages: Dispatch<SetStateAction<StoredChatMessage[]>>,
  setStreaming: Dispatch<SetStateAction<Streaming | null>>,
) {
  useEffect(() => {
    if (!sessionId) return;
    const mine = (e: ChatStreamEvent) => !!e.message_id && e.session_id === sessionId;
    const subscriptions: Promise<Unsubscribe>[] = [
      api.onChatResponseStarted((e) => {
        if (!mine(e)) return;
        const id = e.message_id!;
        setStreaming({ messageId: id, sessionId: e.session_id });
        setMessages((list) => withStartedAnswer(list, id, new Date().toISOString()));
      }),
      api.onChatResponseChunk((e) => {
        if (!mine(e) || !e.chunk) return;
        const chunk = e.chunk;
        setMessages((list) => withChunk(list, e.message_id!, chunk));
      }),
      api.onChatResponseCompleted((e) => {
        if (mine(e)) setStreaming(null);
      }),
    ];
    return () => {
      for (const s of subscriptions) s.then((stop) => stop()).catch(() => {});
    };
  }, [sessionId, setMessages, setStreaming]);
}

// The conversation's box keeps its last line in view whenever what it shows
// changes (shown is always the same list of values).
function useLatestInView(shown: unknown[]) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, shown);
  return ref;
}
