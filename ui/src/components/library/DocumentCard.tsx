import { Check, Clock } from 'lucide-react';
import { memo } from 'react';
import { formatFileSize } from '../../lib/format';
import { cn } from '../../lib/utils';
import { Card } from '../ui/card';
import { DocumentMenu, FAILED_TEXT, PROCESSING_TOOLTIP, ReprocessButton, StatusIcon, TypeIcon, type DocumentItemProps } from './documentParts';

// A tile is a layer of its own and casts an unblurred shadow: while the grid
// scrolls, the window otherwise painted every tile in view again in every
// frame, and each tile's blurred shadow alone cost more than a whole frame of
// the list (bench/README.md, the library scroll).
const TILE = 'will-change-transform shadow-[0_1px_0_0_rgb(0_0_0/0.08)]';

// The button's blur only while it shows (hover, focus, open): a blurred layer
// on every card is drawn again in every frame while the grid scrolls.
const MENU_TRIGGER = 'bg-background/70 group-hover:backdrop-blur-sm focus:backdrop-blur-sm data-[state=open]:backdrop-blur-sm';

export function pageText(count: number): string {
  return `${count} page${count === 1 ? '' : 's'}`;
}

export const DocumentCard = memo(function DocumentCard({ document: d, index, isSelected, isFocused, isProcessing, onSelect, ...menu }: DocumentItemProps) {
  const failed = d.status === 'error';
  return (
    <div title={isProcessing ? PROCESSING_TOOLTIP : undefined} className={cn(isProcessing && 'cursor-not-allowed')}>
      <Card
        data-document-id={d.id}
        data-status={d.status}
        aria-selected={isSelected}
        data-focused={isFocused ? '' : undefined}
        className={cn(
          'group relative cursor-pointer overflow-hidden transition-shadow hover:shadow-md',
          TILE,
          isSelected && 'ring-2 ring-primary',
          isFocused && 'ring-2 ring-primary ring-offset-2 ring-offset-background',
          isProcessing && 'pointer-events-none opacity-60',
        )}
        onClick={(e) => onSelect(d, index, e)}
      >
        <div className="relative flex aspect-[4/3] flex-col items-center justify-center gap-1.5 bg-muted px-2">
          {/* A failed document is no longer being processed: it shows its
              failure and the way back instead of the processing veil. */}
          <TypeIcon fileType={d.file_type} className={failed ? 'h-9 w-9' : 'h-12 w-12'} />
          {failed && (
            <>
              <span className="text-center text-xs font-medium text-red-700 dark:text-red-400" data-status-text="">
                {FAILED_TEXT}
              </span>
              <ReprocessButton document={d} onReprocess={menu.onReprocess} />
            </>
          )}
          <div className="absolute left-2 top-2 rounded-full bg-background/80 p-0.5">
            <StatusIcon status={d.status} className="h-4 w-4" />
          </div>
          <div className="absolute right-2 top-2 z-10">
            {isSelected ? (
              <div className="flex h-5 w-5 items-center justify-center rounded-full bg-primary text-primary-foreground">
                <Check className="h-3 w-3" aria-label="Selected" />
              </div>
            ) : (
              <DocumentMenu document={d} {...menu} triggerClassName={MENU_TRIGGER} />
            )}
          </div>
          {isProcessing && (
            <div className="absolute inset-0 flex flex-col items-center justify-center gap-1 bg-background/50 backdrop-blur-sm">
              <Clock className="h-6 w-6 animate-pulse text-yellow-500" />
              <span className="text-xs font-medium">Processing...</span>
            </div>
          )}
        </div>
        <div className="p-3">
          <div className="truncate text-sm font-medium" title={d.filename} data-document-name="">
            {d.filename}
          </div>
          <div className="mt-0.5 text-xs text-muted-foreground">
            {formatFileSize(d.file_size)}
            {d.page_count > 0 && ` • ${pageText(d.page_count)}`}
          </div>
        </div>
      </Card>
    </div>
  );
});
