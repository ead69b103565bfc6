import { Layers, MessageSquare, Trash2 } from 'lucide-react';
import { Button, CardHeader, CardTitle } from '../ui';

// The title, the selection switch (offered while more than one document is
// selected), Clear chat and the documents the next question goes to.
export function ChatHeader({
  selectedCount,
  useSelection,
  toggleSelection,
  contextIds,
  contextNames,
  onClear,
}: {
  selectedCount: number;
  useSelection: boolean;
  toggleSelection: () => void;
  contextIds: string[];
  contextNames: string[];
  onClear: () => void;
}) {
  return (
    <CardHeader className="pb-3">
      <div className="flex items-center justify-between gap-2">
        <CardTitle className="flex items-center gap-2">
          <MessageSquare className="h-5 w-5" />
          Document Chat
        </CardTitle>
        <div className="flex items-center gap-1">
          {selectedCount > 1 && (
            <Button
              variant={useSelection ? 'secondary' : 'ghost'}
              size="sm"
              aria-pressed={useSelection}
              onClick={toggleSelection}
            >
              <Layers />
              {useSelection ? `Using ${contextIds.length} docs` : 'Use selection'}
            </Button>
          )}
          <Button variant="ghost" size="icon" title="Clear chat" aria-label="Clear chat" onClick={onClear}>
            <Trash2 />
          </Button>
        </div>
      </div>
      <div data-chat-context="" className="text-xs text-muted-foreground">
        Context: {contextNames.join(', ')}
      </div>
    </CardHeader>
  );
}
