import { Check, Copy } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import type { ChatSource, StoredChatMessage } from '../../lib/types';
import { cn } from '../../lib/utils';
import { Button } from '../ui';

export const MAX_SOURCES = 3;
const COPIED_MS = 1500;

export function ChatSourceExcerpt({ source }: { source: ChatSource }) {
  return (
    <div data-chat-source="" className="text-xs text-muted-foreground">
      <span className="font-semibold text-foreground">Source</span>
      <p className="line-clamp-3 whitespace-pre-wrap wrap-anywhere">{source.excerpt}</p>
    </div>
  );
}

export function ThinkingIndicator() {
  return (
    <div data-thinking="" className="flex justify-start">
      <div className="flex items-center gap-2 rounded-lg border bg-background px-3 py-2 text-sm text-muted-foreground">
        Thinking
        <span className="flex gap-1" aria-hidden="true">
          {[0, 150, 300].map((delay) => (
            <span
              key={delay}
              className="h-1.5 w-1.5 animate-bounce rounded-full bg-muted-foreground"
              style={{ animationDelay: `${delay}ms` }}
            />
          ))}
        </span>
      </div>
    </div>
  );
}

export function ChatMessageBubble({ message }: { message: StoredChatMessage }) {
  const user = message.role === 'user';
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    if (!message.content.trim()) return;
    try {
      await navigator.clipboard.writeText(message.content);
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    } catch (e) {
      console.error('[ChatPanel] Failed to copy message:', e);
    }
  };

  const sources = message.sources ?? [];
  return (
    <div data-chat-message={message.role} className={cn('flex', user ? 'justify-end' : 'justify-start')}>
      <div
        className={cn(
          'max-w-[85%] rounded-lg px-3 py-2 text-sm',
          user ? 'bg-primary text-primary-foreground' : 'border bg-background text-foreground',
        )}
      >
        <div data-chat-content="" className="whitespace-pre-wrap wrap-anywhere">
          {message.content}
        </div>
        {!user && (
          <div className="mt-1 flex items-center gap-2">
            <Button variant="ghost" size="sm" className="h-7 px-2" onClick={copy}>
              <Copy />
              Copy
            </Button>
            <span
              aria-hidden="true"
              data-copied={copied ? '' : undefined}
              className={cn(
                'inline-flex items-center gap-1 text-xs text-emerald-600 transition-opacity duration-200 dark:text-emerald-400',
                copied ? 'opacity-100' : 'opacity-0',
              )}
            >
              <Check className="h-3 w-3" />
              Copied
            </span>
            <span role="status" aria-live="polite" className="sr-only">
              {copied ? 'Copied' : ''}
            </span>
          </div>
        )}
        {sources.length > 0 && (
          <div className="mt-2 space-y-2 border-t pt-2">
            {sources.slice(0, MAX_SOURCES).map((s, i) => (
              <ChatSourceExcerpt key={i} source={s} />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
