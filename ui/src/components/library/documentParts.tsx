import { AlertCircle, CheckCircle2, Clock, FileText, FolderInput, Image, MoreVertical, RefreshCw, Trash2 } from 'lucide-react';
import type { Document } from '../../lib/types';
import { cn } from '../../lib/utils';
import { isPdfType } from '../details/detailsLogic';
import { Button } from '../ui/button';
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuSeparator, DropdownMenuTrigger } from '../ui/dropdown-menu';

// The callbacks are the list's own, the same for every item and every render,
// so an item that keeps its props is not drawn again while the list scrolls.
export interface DocumentItemProps {
  document: Document;
  index: number;
  isSelected: boolean;
  isFocused: boolean;
  isProcessing: boolean;
  onSelect: (doc: Document, index: number, e: React.MouseEvent) => void;
  onDelete: (doc: Document) => void;
  onReprocess: (doc: Document) => void;
  onMove: (doc: Document) => void;
}

export const PROCESSING_TOOLTIP = 'Document details are unavailable while processing completes.';

// Pending and processing documents are locked; a failed one is not, so the
// user can retry or remove it.
export function isLocked(d: Document): boolean {
  return d.status === 'pending' || d.status === 'processing';
}

export function TypeIcon({ fileType, className }: { fileType: string; className: string }) {
  return isPdfType(fileType) ? (
    <FileText className={cn('text-red-500', className)} aria-hidden data-type-icon="" />
  ) : (
    <Image className={cn('text-blue-500', className)} aria-hidden data-type-icon="" />
  );
}

export function StatusIcon({ status, className }: { status: Document['status']; className: string }) {
  switch (status) {
    case 'ready':
      return <CheckCircle2 className={cn('text-green-600', className)} aria-label="Ready" />;
    case 'processing':
      return <Clock className={cn('animate-pulse text-yellow-500', className)} aria-label="Processing" />;
    case 'pending':
      return <Clock className={cn('text-muted-foreground', className)} aria-label="Pending" />;
    case 'error':
      return <AlertCircle className={cn('text-red-500', className)} aria-label="Error" />;
  }
}

export const FAILED_TEXT = 'Processing failed';

// The list's status column, as wide as its longest content: the failure's
// text and its Reprocess button beside the icon.
export const STATUS_COLUMN = 'w-40';

// A failed document's way back, shown on the item itself (the menu also has
// it): retrying is what a failure asks for, not a hover away. A press is the
// button's own and never selects the item.
export function ReprocessButton({ document: d, onReprocess, compact }: Pick<DocumentItemProps, 'document' | 'onReprocess'> & { compact?: boolean }) {
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();
  return (
    <Button
      variant="outline"
      size={compact ? 'icon' : 'sm'}
      className={compact ? 'h-7 w-7 shrink-0' : 'h-7 px-2.5'}
      aria-label={compact ? 'Reprocess' : undefined}
      title={compact ? 'Reprocess' : undefined}
      data-reprocess=""
      onPointerDown={stop}
      onClick={(e) => {
        stop(e);
        onReprocess(d);
      }}
    >
      <RefreshCw />
      {!compact && 'Reprocess'}
    </Button>
  );
}

// Presses inside the menu never reach the item, so it never selects.
export function DocumentMenu({
  document: d,
  onDelete,
  onReprocess,
  onMove,
  triggerClassName,
}: Pick<DocumentItemProps, 'document' | 'onDelete' | 'onReprocess' | 'onMove'> & { triggerClassName?: string }) {
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();
  return (
    <DropdownMenu>
      <DropdownMenuTrigger
        aria-label="Document actions"
        className={cn(
          'flex h-7 w-7 items-center justify-center rounded-md opacity-0 transition-opacity hover:bg-muted focus:opacity-100 group-hover:opacity-100 data-[state=open]:opacity-100',
          triggerClassName,
        )}
        onClick={stop}
        onPointerDown={stop}
      >
        <MoreVertical className="h-4 w-4" />
      </DropdownMenuTrigger>
      <DropdownMenuContent onClick={stop}>
        <DropdownMenuItem onSelect={() => onMove(d)}>
          <FolderInput />
          Move to Folder
        </DropdownMenuItem>
        <DropdownMenuItem onSelect={() => onReprocess(d)}>
          <RefreshCw />
          Reprocess
        </DropdownMenuItem>
        <DropdownMenuSeparator />
        <DropdownMenuItem className="text-destructive-text focus:text-destructive-text" onSelect={() => onDelete(d)}>
          <Trash2 />
          Delete
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
