import { memo } from 'react';
import { formatDate, formatFileSize } from '../../lib/format';
import { cn } from '../../lib/utils';
import { DocumentMenu, FAILED_TEXT, PROCESSING_TOOLTIP, ReprocessButton, STATUS_COLUMN, StatusIcon, TypeIcon, type DocumentItemProps } from './documentParts';

export interface DocumentRowProps extends DocumentItemProps {
  folderName: string | null;
  showFolder: boolean;
}

export const DocumentRow = memo(function DocumentRow({
  document: d,
  index,
  isSelected,
  isFocused,
  isProcessing,
  onSelect,
  folderName,
  showFolder,
  ...menu
}: DocumentRowProps) {
  return (
    <div title={isProcessing ? PROCESSING_TOOLTIP : undefined} className={cn(isProcessing && 'cursor-not-allowed')}>
      <div
        data-document-id={d.id}
        data-status={d.status}
        aria-selected={isSelected}
        data-focused={isFocused ? '' : undefined}
        className={cn(
          'group flex h-11 cursor-pointer items-center gap-3 rounded-md px-3 text-sm hover:bg-accent/50',
          isSelected && 'bg-accent',
          // Inside the row: the first row starts at the top of the scrolled
          // area, which would cut a ring drawn around it.
          isFocused && 'ring-2 ring-inset ring-primary',
          isProcessing && 'pointer-events-none opacity-60',
        )}
        onClick={(e) => onSelect(d, index, e)}
      >
        <TypeIcon fileType={d.file_type} className="h-5 w-5 shrink-0" />
        <span className="min-w-0 flex-1 truncate font-medium" data-document-name="">
          {d.filename}
        </span>
        {showFolder && <span className="w-24 shrink-0 truncate text-muted-foreground">{folderName ?? '—'}</span>}
        <span className="w-20 shrink-0 text-right tabular-nums text-muted-foreground">{formatFileSize(d.file_size)}</span>
        <span className="w-24 shrink-0 text-right text-muted-foreground">{formatDate(d.created_at)}</span>
        <span className={cn('flex shrink-0 items-center gap-1.5', STATUS_COLUMN)}>
          <StatusIcon status={d.status} className="h-4 w-4 shrink-0" />
          {isProcessing && <span className="text-xs text-muted-foreground">Processing</span>}
          {d.status === 'error' && (
            <>
              <span className="whitespace-nowrap text-xs text-red-700 dark:text-red-400" data-status-text="">
                {FAILED_TEXT}
              </span>
              <ReprocessButton document={d} onReprocess={menu.onReprocess} compact />
            </>
          )}
        </span>
        <DocumentMenu document={d} {...menu} />
      </div>
    </div>
  );
});
