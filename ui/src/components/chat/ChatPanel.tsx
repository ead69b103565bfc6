import { Card, CardContent } from '../ui';
import { ChatComposer } from './ChatComposer';
import { ChatConversation } from './ChatConversation';
import { ChatHeader } from './ChatHeader';
import { askedContextIds } from './chatLogic';
import { useChatContext } from './useChatContext';
import { useChatConversation } from './useChatConversation';

export interface ChatPanelProps {
  documentId: string;
  documentName: string;
}

export function ChatPanel({ documentId, documentName }: ChatPanelProps) {
  const context = useChatContext(documentId);
  const chat = useChatConversation(documentId, askedContextIds(context.contextIds, context.useSelection));

  return (
    <Card data-chat-panel="">
      <ChatHeader {...context} onClear={() => void chat.clear()} />
      <CardContent className="space-y-3">
        <ChatConversation
          scrollRef={chat.conversationRef}
          messages={chat.messages}
          sending={chat.sending}
          documentName={documentName}
        />
        {chat.error && (
          <div data-chat-error="" className="text-xs text-destructive-text">
            {chat.error}
          </div>
        )}
        <ChatComposer input={chat.input} setInput={chat.setInput} sending={chat.sending} onSend={() => void chat.send()} />
      </CardContent>
    </Card>
  );
}
