import { useRef } from 'react';
import type { Document } from '../../lib/types';
import { cn } from '../../lib/utils';
import { useDocumentStore } from '../../stores/documentStore';
import { useFolderStore } from '../../stores/folderStore';
import { useUiStore } from '../../stores/uiStore';
import { ScrollArea } from '../ui/scroll-area';
import { DocumentCard } from './DocumentCard';
import { DocumentRow } from './DocumentRow';
import { remove, reprocess } from './documentActions';
import { isLocked } from './documentParts';
import { EmptyState } from './EmptyState';
import { ListColumns, ListHeader, NoMatch } from './ListHeader';
import { isFiltered } from './listMath';
import { MoveToFolderDialog, useMoveToFolder } from './MoveToFolderDialog';
import { useListKeys } from './useListKeys';
import { useListSelection } from './useListSelection';
import { useVirtualWindow } from './useVirtualWindow';

export interface DocumentListProps {
  aiEngineRunning: boolean;
}

export function DocumentList({ aiEngineRunning }: DocumentListProps) {
  const documents = useDocumentStore((s) => s.documents);
  const selectedIds = useDocumentStore((s) => s.selectedIds);
  const listQuery = useDocumentStore((s) => s.listQuery);
  const listTotal = useDocumentStore((s) => s.listTotal);
  const totalDocuments = useDocumentStore((s) => s.totalDocuments);
  const busy = useDocumentStore((s) => s.importQueue.length > 0);
  const hasMore = useDocumentStore((s) => s.hasMore);
  const folders = useFolderStore((s) => s.folders);
  const currentFolderId = useFolderStore((s) => s.currentFolderId);
  const viewMode = useUiStore((s) => s.viewMode);

  // The store holds the filtered list: the query is answered by the program over
  // the whole folder, a page at a time.
  const shown = documents;
  const folderName = currentFolderId ? (folders.length ? useFolderStore.getState().getFolderName(currentFolderId) : null) : null;
  const allDocuments = currentFolderId === null;

  const areaRef = useRef<HTMLDivElement>(null);
  const { focus, marked, setFocus, onKeyDown, onFocus, onBlur } = useListKeys(shown, viewMode, busy, areaRef);
  const move = useMoveToFolder();
  const press = useListSelection(shown, busy, setFocus);
  const { viewportRef, virtualizer, grid, columns, onScroll } = useVirtualWindow({ shown, viewMode, focus, hasMore, listQuery });

  // The first import's document is in the queue before it is in the list: the
  // library is not empty then, only still arriving (the progress panel tells).
  if (documents.length === 0 && totalDocuments === 0 && !busy)
    return (
      <div className="flex-1 overflow-auto p-8">
        <EmptyState />
      </div>
    );

  if (shown.length === 0 && totalDocuments > 0) return <NoMatch query={listQuery} />;

  const itemProps = (d: Document, i: number) => ({
    document: d,
    index: i,
    isSelected: selectedIds.has(d.id),
    isFocused: marked === i,
    isProcessing: isLocked(d),
    onSelect: press,
    onDelete: remove,
    onReprocess: reprocess,
    onMove: move.openMove,
  });

  return (
    <div
      ref={areaRef}
      tabIndex={0}
      className="flex min-h-0 flex-1 flex-col focus-visible:-outline-offset-2"
      data-document-list=""
      onFocus={onFocus}
      onBlur={onBlur}
      onKeyDown={onKeyDown}
    >
      <ListHeader
        folderName={folderName}
        selectedCount={selectedIds.size}
        listTotal={listTotal}
        filtered={isFiltered(listQuery, totalDocuments, listTotal)}
        aiEngineRunning={aiEngineRunning}
      />
      <div
        className={cn('flex min-h-0 flex-1 flex-col', busy && 'pointer-events-none opacity-60')}
        data-busy={busy ? '' : undefined}
      >
        {busy && (
          <p className="mx-6 mt-4 shrink-0 rounded-md border border-amber-500/30 bg-amber-500/10 px-3 py-2 text-sm text-amber-800 dark:text-amber-200">
            Document list is disabled while processing completes.
          </p>
        )}
        {!grid && <ListColumns allDocuments={allDocuments} />}
        <ScrollArea className="min-h-0 flex-1" viewportRef={viewportRef} onScrollCapture={onScroll}>
          <div className="relative mx-6" style={{ height: virtualizer.getTotalSize() }} data-virtual-rows="">
            {virtualizer.getVirtualItems().map((row) => {
              const first = row.index * columns;
              const items = shown.slice(first, first + columns);
              return (
                <div
                  key={row.key}
                  ref={virtualizer.measureElement}
                  data-row={row.index}
                  className={cn('absolute left-0 top-0 w-full', grid && 'grid gap-4')}
                  style={{
                    transform: `translateY(${row.start}px)`,
                    gridTemplateColumns: grid ? `repeat(${columns}, minmax(0, 1fr))` : undefined,
                  }}
                >
                  {items.map((d, k) => (
                    <div key={d.id} data-index={first + k}>
                      {grid ? (
                        <DocumentCard {...itemProps(d, first + k)} />
                      ) : (
                        <DocumentRow
                          {...itemProps(d, first + k)}
                          showFolder={allDocuments}
                          folderName={d.folder_id ? useFolderStore.getState().getFolderName(d.folder_id) : null}
                        />
                      )}
                    </div>
                  ))}
                </div>
              );
            })}
          </div>
        </ScrollArea>
      </div>
      <MoveToFolderDialog moveDoc={move.moveDoc} moveOpen={move.moveOpen} setMoveOpen={move.setMoveOpen} choose={move.choose} />
    </div>
  );
}
