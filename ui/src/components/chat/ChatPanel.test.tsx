import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatReply, StoredChatMessage } from '../../lib/types';
import { useDocumentStore } from '../../stores/documentStore';
import { deferred, flush, installFakeBridge, type Deferred, type FakeBridge } from '../../test/fakeBridge';
import { doc } from '../../test/fixtures';
import { ChatMessageBubble } from './ChatMessageBubble';
import { ChatPanel } from './ChatPanel';

let bridge: FakeBridge;
let sessions: Record<string, { id: string }[]>;
let history: Record<string, StoredChatMessage[]>;
let replies: Deferred<ChatReply>[];

const answer = (session: string, id: string, content: string, sources = 0): ChatReply => ({
  session_id: session,
  message: {
    id,
    role: 'assistant',
    content,
    created_at: 't',
    sources: Array.from({ length: sources }, (_, i) => ({ document_id: 'a', excerpt: `excerpt ${i}`, page: null })),
  },
});

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  sessions = {};
  history = {};
  replies = [];
  useDocumentStore.setState({ documents: [doc('a'), doc('b'), doc('c')], selectedIds: new Set(['a']) });
  bridge = installFakeBridge((cmd, args) => {
    switch (cmd) {
      case 'get_chat_sessions':
        return sessions[args.documentId as string] ?? [];
      case 'get_chat_messages':
        return { items: history[args.sessionId as string] ?? [], total: 0, offset: 0, limit: 200, has_more: false };
      case 'chat_document': {
        const d = deferred<ChatReply>();
        replies.push(d);
        return d.promise;
      }
      default:
        return null;
    }
  });
});
afterEach(() => vi.restoreAllMocks());

async function mount(id = 'a') {
  const view = render(<ChatPanel documentId={id} documentName={`${id}.pdf`} />);
  await act(flush);
  return view;
}

async function ask(text: string) {
  // Found by its accessible name, which a screen reader announces.
  const field = screen.getByRole('textbox', { name: 'Ask about this document...' });
  fireEvent.change(field, { target: { value: text } });
  fireEvent.keyDown(field, { key: 'Enter' });
  await act(flush);
}

const chatCalls = () => bridge.calls.filter((c) => c.cmd === 'chat_document').map((c) => c.args);
const texts = () => Array.from(document.querySelectorAll('[data-chat-content]')).map((e) => e.textContent);

describe('ChatPanel sending', () => {
  it('starts a session with the first question and continues it with the next', async () => {
    await mount();
    expect(screen.getByText('Ask a question about a.pdf.')).toBeTruthy();
    await ask('  first?  ');
    expect(chatCalls()).toEqual([{ documentId: 'a', message: 'first?', sessionId: '', documentIds: [] }]);
    expect(screen.getByText('Thinking')).toBeTruthy();
    await act(async () => {
      replies[0]!.resolve(answer('s1', 'm1', 'one'));
      await flush();
    });
    expect(screen.queryByText('Thinking')).toBeNull();
    expect(texts()).toEqual(['first?', 'one']);
    await ask('second?');
    expect(chatCalls()[1]).toEqual({ documentId: 'a', message: 'second?', sessionId: 's1', documentIds: [] });
  });

  it('sends nothing for a blank question, nor while one is in flight, nor on Shift+Enter', async () => {
    await mount();
    await ask('   ');
    const field = screen.getByPlaceholderText('Ask about this document...');
    fireEvent.change(field, { target: { value: 'q' } });
    fireEvent.keyDown(field, { key: 'Enter', shiftKey: true });
    await act(flush);
    expect(chatCalls()).toEqual([]);
    await ask('q');
    await ask('again');
    expect(chatCalls()).toHaveLength(1);
    expect((screen.getByLabelText('Send') as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ['on: all three, the open one first', true, ['b', 'a', 'c'], 'Using 3 docs'],
    ['off: an empty list', false, [], 'Use selection'],
  ])('three selected, toggle %s', async (_, on, ids, label) => {
    useDocumentStore.setState({ selectedIds: new Set(['a', 'b', 'c']) });
    await mount('b');
    expect(screen.getByText('Using 3 docs')).toBeTruthy();
    expect(screen.getByText('Context: b.pdf, a.pdf, c.pdf')).toBeTruthy();
    if (!on) fireEvent.click(screen.getByText('Using 3 docs'));
    expect(screen.getByText(label)).toBeTruthy();
    await ask('q');
    expect(chatCalls()[0]!.documentIds).toEqual(ids);
  });

  it('switches the selection off when it shrinks to one document', async () => {
    useDocumentStore.setState({ selectedIds: new Set(['a', 'b']) });
    await mount();
    expect(screen.getByText('Using 2 docs')).toBeTruthy();
    await act(async () => useDocumentStore.setState({ selectedIds: new Set(['a']) }));
    expect(screen.queryByText(/Using|Use selection/)).toBeNull();
    await act(async () => useDocumentStore.setState({ selectedIds: new Set(['a', 'c']) }));
    expect(screen.getByText('Use selection')).toBeTruthy();
  });

  it.each([
    ['an error value', { code: 'X', message: 'No text available for selected documents' }, 'No text available for selected documents'],
    ['an exception', new Error('engine down'), 'engine down'],
    ['a bare refusal', 'nope', 'Chat request failed'],
    ['a failure without words', { code: 'X' }, 'Chat request failed'],
  ])('shows %s as the error line and keeps the question', async (_, failure, text) => {
    await mount();
    await ask('q');
    await act(async () => {
      replies[0]!.reject(failure);
      await flush();
    });
    expect(screen.getByText(text)).toBeTruthy();
    expect(texts()).toEqual(['q']);
    expect((screen.getByLabelText('Send') as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('ChatPanel history and document changes', () => {
  it('opens the newest session with offset 0 and limit 200', async () => {
    sessions.a = [{ id: 's-new' }, { id: 's-old' }];
    history['s-new'] = [{ id: 'h1', role: 'user', content: 'earlier', created_at: 't' }];
    await mount();
    expect(bridge.calls.find((c) => c.cmd === 'get_chat_messages')!.args).toEqual({ sessionId: 's-new', offset: 0, limit: 200 });
    expect(texts()).toEqual(['earlier']);
  });

  it.each([
    ['reply', (d: Deferred<ChatReply>) => d.resolve(answer('s-a', 'm-a', 'answer of a'))],
    ['failure', (d: Deferred<ChatReply>) => d.reject(new Error('engine down'))],
  ])('drops a %s that arrives after the document changed', async (_, settle) => {
    const view = await mount('a');
    await ask('about a');
    view.rerender(<ChatPanel documentId="b" documentName="b.pdf" />);
    await act(flush);
    expect(screen.queryByText('Thinking')).toBeNull();
    expect((screen.getByLabelText('Send') as HTMLButtonElement).disabled).toBe(false);
    await act(async () => {
      settle(replies[0]!);
      await flush();
    });
    expect(texts()).toEqual([]);
    expect(screen.queryByText('engine down')).toBeNull();
    expect(screen.getByText('Ask a question about b.pdf.')).toBeTruthy();
    await ask('about b');
    expect(chatCalls()[1]).toMatchObject({ documentId: 'b', sessionId: '' });
  });

  it('keeps a question asked while the history loads, below the history', async () => {
    const late = deferred<unknown>();
    const base = (cmd: string) =>
      cmd === 'get_chat_messages'
        ? { items: [{ id: 'h1', role: 'user', content: 'earlier', created_at: 't' }], total: 1, offset: 0, limit: 200, has_more: false }
        : null;
    bridge.setHandler((cmd) => (cmd === 'get_chat_sessions' ? late.promise : base(cmd)));
    render(<ChatPanel documentId="a" documentName="a.pdf" />);
    await ask('quick');
    await act(async () => {
      late.resolve([{ id: 's1' }]);
      await flush();
    });
    expect(texts()).toEqual(['earlier', 'quick']);
  });

  it('drops history that arrives after the document changed', async () => {
    sessions.a = [{ id: 's-a' }];
    history['s-a'] = [{ id: 'h1', role: 'user', content: 'of a', created_at: 't' }];
    const late = deferred<unknown>();
    bridge.setHandler((cmd, args) => (cmd === 'get_chat_sessions' && args.documentId === 'a' ? late.promise : []));
    const view = render(<ChatPanel documentId="a" documentName="a.pdf" />);
    view.rerender(<ChatPanel documentId="b" documentName="b.pdf" />);
    await act(async () => {
      late.resolve([{ id: 's-a' }]);
      await flush();
    });
    expect(bridge.calls.filter((c) => c.cmd === 'get_chat_messages')).toEqual([]);
  });
});

describe('ChatPanel streaming', () => {
  async function withSession() {
    sessions.a = [{ id: 's1' }];
    await mount();
  }
  const emit = async (event: string, payload: unknown) => {
    await act(async () => {
      bridge.emit(event, payload);
      await flush();
    });
  };

  it('grows the answer from its session events, then takes the stored answer', async () => {
    await withSession();
    await ask('q');
    await emit('chat:response_started', { session_id: 's1', message_id: 'm1' });
    await emit('chat:response_chunk', { session_id: 's1', message_id: 'm1', chunk: 'Hel' });
    await emit('chat:response_chunk', { session_id: 's1', message_id: 'm1', chunk: 'lo' });
    await emit('chat:response_started', { session_id: 's1', message_id: 'm1' });
    expect(texts()).toEqual(['q', 'Hello']);
    await emit('chat:response_completed', { session_id: 's1', message_id: 'm1' });
    await act(async () => {
      replies[0]!.resolve(answer('s1', 'm1', 'Hello there', 5));
      await flush();
    });
    expect(texts()).toEqual(['q', 'Hello there']);
    expect(document.querySelectorAll('[data-chat-source]')).toHaveLength(3);
  });

  it.each([
    ['no message_id', [{ session_id: 's1' }, { session_id: 's1', chunk: 'x' }]],
    ['another session', [{ session_id: 's2', message_id: 'm9' }, { session_id: 's2', message_id: 'm9', chunk: 'x' }]],
  ])('ignores events with %s', async (_, [started, chunk]) => {
    await withSession();
    await emit('chat:response_started', started);
    await emit('chat:response_chunk', chunk);
    expect(texts()).toEqual([]);
  });

  it('ignores a chunk without text', async () => {
    await withSession();
    await emit('chat:response_started', { session_id: 's1', message_id: 'm1' });
    await emit('chat:response_chunk', { session_id: 's1', message_id: 'm1' });
    expect(texts()).toEqual(['']);
  });

  it('a panel without a session takes no events: its first answer comes with the reply', async () => {
    await mount();
    await ask('q');
    expect(bridge.listenerCount('chat:response_started')).toBe(0);
    await act(async () => {
      replies[0]!.resolve(answer('s1', 'm1', 'whole'));
      await flush();
    });
    expect(texts()).toEqual(['q', 'whole']);
    expect(bridge.listenerCount('chat:response_started')).toBe(1);
  });

  it('drops events of the old session after a document change', async () => {
    sessions.a = [{ id: 's1' }];
    sessions.b = [{ id: 's2' }];
    const view = await mount('a');
    view.rerender(<ChatPanel documentId="b" documentName="b.pdf" />);
    await act(flush);
    await emit('chat:response_started', { session_id: 's1', message_id: 'm1' });
    expect(texts()).toEqual([]);
    expect(bridge.listenerCount('chat:response_started')).toBe(1);
  });
});

describe('ChatPanel clearing', () => {
  it('without a session only empties the conversation', async () => {
    await mount();
    await ask('q');
    await act(async () => {
      replies[0]!.reject('x');
      await flush();
    });
    fireEvent.click(screen.getByLabelText('Clear chat'));
    await act(flush);
    expect(bridge.calls.some((c) => c.cmd === 'delete_chat_session')).toBe(false);
    expect(texts()).toEqual([]);
  });

  it('deletes the session; a failure keeps the conversation', async () => {
    sessions.a = [{ id: 's1' }];
    history.s1 = [{ id: 'h1', role: 'user', content: 'kept', created_at: 't' }];
    await mount();
    bridge.setHandler((cmd) => (cmd === 'delete_chat_session' ? Promise.reject({ message: 'locked' }) : null));
    fireEvent.click(screen.getByLabelText('Clear chat'));
    await act(flush);
    expect(screen.getByText('locked')).toBeTruthy();
    expect(texts()).toEqual(['kept']);
    bridge.setHandler(() => null);
    fireEvent.click(screen.getByLabelText('Clear chat'));
    await act(flush);
    expect(bridge.calls.filter((c) => c.cmd === 'delete_chat_session').map((c) => c.args)).toEqual([
      { sessionId: 's1' },
      { sessionId: 's1' },
    ]);
    expect(texts()).toEqual([]);
  });
});

describe('ChatMessageBubble', () => {
  const writeText = vi.fn<(t: string) => Promise<void>>();
  beforeEach(() => {
    writeText.mockReset().mockResolvedValue();
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  });

  it('copies the answer and shows "Copied" for 1500 ms', async () => {
    vi.useFakeTimers();
    try {
      render(<ChatMessageBubble message={{ id: 'm', role: 'assistant', content: 'line 1\n  line 2', created_at: 't' }} />);
      fireEvent.click(screen.getByText('Copy'));
      await act(flush);
      expect(writeText).toHaveBeenCalledWith('line 1\n  line 2');
      expect(screen.getByRole('status').textContent).toBe('Copied');
      await act(async () => vi.advanceTimersByTime(1499));
      expect(screen.getByRole('status').textContent).toBe('Copied');
      await act(async () => vi.advanceTimersByTime(1));
      expect(screen.getByRole('status').textContent).toBe('');
    } finally {
      vi.useRealTimers();
    }
  });

  it('copies nothing for a blank message and logs a clipboard failure', async () => {
    render(<ChatMessageBubble message={{ id: 'm', role: 'assistant', content: ' \n ', created_at: 't' }} />);
    fireEvent.click(screen.getByText('Copy'));
    await act(flush);
    expect(writeText).not.toHaveBeenCalled();
    writeText.mockRejectedValue(new Error('denied'));
    render(<ChatMessageBubble message={{ id: 'n', role: 'assistant', content: 'text', created_at: 't' }} />);
    fireEvent.click(screen.getAllByText('Copy')[1]!);
    await act(flush);
    expect(console.error).toHaveBeenCalledWith('[ChatPanel] Failed to copy message:', expect.any(Error));
    expect(screen.getAllByRole('status').map((s) => s.textContent)).toEqual(['', '']);
  });

  it('gives user messages no Copy button', () => {
    render(<ChatMessageBubble message={{ id: 'u', role: 'user', content: 'hi', created_at: 't' }} />);
    expect(screen.queryByText('Copy')).toBeNull();
  });
});
