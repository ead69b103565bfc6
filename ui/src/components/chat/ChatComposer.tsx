import { Loader2, Send } from 'lucide-react';
import type { KeyboardEvent } from 'react';
import { Button, Input } from '../ui';

// Enter sends, Shift+Enter does not.
export function ChatComposer({
  input,
  setInput,
  sending,
  onSend,
}: {
  input: string;
  setInput: (text: string) => void;
  sending: boolean;
  onSend: () => void;
}) {
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      onSend();
    }
  };

  return (
    <div className="flex gap-2">
      <Input
        value={input}
        placeholder="Ask about this document..."
        aria-label="Ask about this document..."
        onChange={(e) => setInput(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <Button size="icon" aria-label="Send" disabled={sending} onClick={onSend}>
        {sending ? <Loader2 className="animate-spin" /> : <Send />}
      </Button>
    </div>
  );
}
