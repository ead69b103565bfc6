import type { RefObject } from 'react';
import type { StoredChatMessage } from '../../lib/types';
import { ChatMessageBubble, ThinkingIndicator } from './ChatMessageBubble';

export function ChatConversation({
  scrollRef,
  messages,
  sending,
  documentName,
}: {
  scrollRef: RefObject<HTMLDivElement | null>;
  messages: StoredChatMessage[];
  sending: boolean;
  documentName: string;
}) {
  return (
    <div
      ref={scrollRef}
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
  );
}
