import { measureElement, observeElementRect, useVirtualizer, type Rect, type Virtualizer } from '@tanstack/react-virtual';
import { Home, Search } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import type { Document } from '../../lib/types';
import { cn } from '../../lib/utils';
import { useDocumentStore } from '../../stores/documentStore';
import { useFolderStore } from '../../stores/folderStore';
import { useToastStore } from '../../stores/toastStore';
import { useUiStore } from '../../stores/uiStore';
import { ImportButton } from '../import/ImportButton';
import { Dialog, DialogContent, DialogHeader, DialogTitle } from '../ui/dialog';
import { ScrollArea } from '../ui/scroll-area';
import { Separator } from '../ui/separator';
import { DocumentCard } from './DocumentCard';
import { DocumentRow } from './DocumentRow';
import { isLocked, STATUS_COLUMN } from './documentParts';
import { EmptyState } from './EmptyState';
import { FolderPickerItem } from './FolderPickerItem';
import { focusedDocument, gridColumns, gridRowEstimate, headerCount, isFiltered, keyColumns, moveFocus, type ArrowKey } from './listMath';

export interface DocumentListProps {
  aiEngineRunning: boolean;
}

function busyToast() {
  useToastStore.getState().pushToast({
    title: 'Details unavailable during processing',
    description: 'Wait for processing to finish before interacting with documents.',
    variant: 'warning',
  });
}

function open(doc: Document) {
  useDocumentStore.getState().fetchDocument(doc.id);
  useUiStore.getState().openDetailPanel();
}

function reprocess(doc: Document) {
  useDocumentStore.getState().reprocessDocument(doc.id, useFolderStore.getState().currentFolderId);
}

function remove(doc: Document) {
  useDocumentStore.getState().deleteDocuments([doc.id]);
}

// Keys typed in a field, a button, a menu or a dialog belong to them, even when React
// passes the event of a portal up to the list.
function keyBelongsToList(area: HTMLElement | null, target: EventTarget | null): boolean {
  if (!area || !(target instanceof Node) || !area.contains(target)) return false;
  if (!(target instanceof HTMLElement)) return true;
  return !target.closest('input, textarea, select, button, [contenteditable="true"], [role="menu"], [role="dialog"]');
}

const ARROWS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']);
const LOAD_MORE_MARGIN = 600;

// Only the rows near the viewport are in the page. Sizes are first estimates
// (a card's height follows its width) and then measured.
const LIST_ROW_HEIGHT = 44;
const GRID_GAP = 16;
const PADDING = 24;

// Before layout (or where there is none) the viewport measures 0 x 0 and no row
// would be shown: assume a common window's viewport until it has a size.
const NO_LAYOUT_RECT: Rect = { width: 1024, height: 768 };
function observeViewportRect(instance: Virtualizer<HTMLDivElement, Element>, cb: (rect: Rect) => void) {
  return observeElementRect(instance, (rect) => cb(rect.width > 0 || rect.height > 0 ? rect : NO_LAYOUT_RECT));
}

// A row without layout measures 0: it keeps its estimate.
function measureRow(el: Element, entry: ResizeObserverEntry | undefined, instance: Virtualizer<HTMLDivElement, Element>) {
  const size = measureElement(el, entry, instance);
  return size > 0 ? size : instance.options.estimateSize(instance.indexFromElement(el));
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const update = () => setWidth(window.innerWidth);
    window.addEventListener('resize', update);
    return () => window.removeEventListener('resize', update);
  }, []);
  return width;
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

  const [focus, setFocus] = useState(-1);
  const [moveDoc, setMoveDoc] = useState<Document | null>(null);
  const [moveOpen, setMoveOpen] = useState(false);
  const areaRef = useRef<HTMLDivElement>(null);
  const viewportRef = useRef<HTMLDivElement>(null);
  const windowWidth = useWindowWidth();

  // The store holds the filtered list: the query is answered by the program over
  // the whole folder, a page at a time.
  const shown = documents;
  const folderName = currentFolderId ? (folders.length ? useFolderStore.getState().getFolderName(currentFolderId) : null) : null;
  const allDocuments = currentFolderId === null;

  // Only what the user can see stays selected.
  useEffect(() => {
    useDocumentStore.getState().keepSelected(new Set(shown.map((d) => d.id)));
  }, [shown]);

  const wasBusy = useRef(busy);
  useEffect(() => {
    if (busy && !wasBusy.current) {
      useDocumentStore.getState().clearSelection();
      setFocus(-1);
    }
    wasBusy.current = busy;
  }, [busy]);

  const grid = viewMode === 'grid';
  const columns = grid ? gridColumns(windowWidth) : 1;
  const rowCount = Math.ceil(shown.length / columns);
  const virtualizer = useVirtualizer({
    count: rowCount,
    getScrollElement: () => viewportRef.current,
    // A good first guess for a card row spares the correction (and a second
    // drawing) of every row that scrolls in.
    estimateSize: () => (grid ? gridRowEstimate(viewportRef.current?.clientWidth, columns, GRID_GAP, PADDING) : LIST_ROW_HEIGHT),
    // A row's key names the layout too, so sizes measured in one layout are not reused in another.
    getItemKey: (row) => `${viewMode}:${columns}:${shown[row * columns]?.id ?? row}`,
    gap: grid ? GRID_GAP : 0,
    paddingStart: grid ? PADDING : 0,
    paddingEnd: PADDING,
    overscan: grid ? 2 : 8,
    initialRect: NO_LAYOUT_RECT,
    observeElementRect: observeViewportRect,
    measureElement: measureRow,
    indexAttribute: 'data-row',
  });

  // Keys move the focus to rows that may not be in the page yet. Only a change of
  // the focus (or of the layout) scrolls: a further page arriving while the user
  // scrolls away from the focused document must not pull the list back.
  const shownCount = useRef(shown.length);
  shownCount.current = shown.length;
  useEffect(() => {
    if (focus < 0 || focus >= shownCount.current) return;
    virtualizer.scrollToIndex(Math.floor(focus / columns), { align: 'auto' });
  }, [focus, columns, virtualizer]);

  const onScroll = useCallback(() => {
    const v = viewportRef.current;
    if (!v || !hasMore) return;
    if (v.scrollTop + v.clientHeight >= v.scrollHeight - LOAD_MORE_MARGIN) useDocumentStore.getState().loadMoreDocuments();
  }, [hasMore]);

  // Another query's results start at their top.
  useEffect(() => {
    if (viewportRef.current) viewportRef.current.scrollTop = 0;
  }, [listQuery]);

  // A page that does not fill the viewport never scrolls: ask for the next one.
  useEffect(() => {
    onScroll();
  }, [documents.length, onScroll]);

  // The items' callbacks stay the same from render to render (see DocumentItemProps):
  // they read what they need from here when called.
  const latest = useRef({ busy, setMoveDoc, setMoveOpen });
  latest.current = { busy, setMoveDoc, setMoveOpen };
  const press = useCallback((doc: Document, index: number, e: MouseEvent) => {
    if (latest.current.busy) {
      busyToast();
      return;
    }
    const additive = e.shiftKey || e.ctrlKey || e.metaKey;
    setFocus(index);
    useDocumentStore.getState().selectDocument(doc.id, additive);
    if (!additive && doc.status === 'ready') open(doc);
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (shown.length === 0 || !keyBelongsToList(areaRef.current, e.target)) return;
    const store = useDocumentStore.getState();
    const current = focusedDocument(shown, focus);
    if (ARROWS.has(e.key)) {
      e.preventDefault();
      const columns = keyColumns(viewMode, areaRef.current?.clientWidth);
      setFocus(moveFocus(e.key as ArrowKey, focus, columns, shown.length));
      return;
    }
    switch (e.key) {
      case 'Enter':
        e.preventDefault();
        if (busy) busyToast();
        else if (current?.status === 'ready') open(current);
        return;
      case 'Delete':
      case 'Backspace':
        e.preventDefault();
        if (store.selectedIds.size > 0) store.deleteDocuments([...store.selectedIds]);
        else if (current) store.deleteDocuments([current.id]);
        return;
      case ' ':
        e.preventDefault();
        if (busy) busyToast();
        else if (current) store.selectDocument(current.id, e.shiftKey);
        return;
      case 'Escape':
        e.preventDefault();
        setFocus(-1);
        return;
      case 'a':
      case 'A':
        if (e.ctrlKey || e.metaKey) {
          e.preventDefault();
          for (const d of shown) store.selectDocument(d.id, true);
        }
        return;
    }
  };

  const openMove = useCallback((doc: Document) => {
    latest.current.setMoveDoc(doc);
    latest.current.setMoveOpen(true);
  }, []);
  const choose = async (target: string | null) => {
    if (!moveDoc) return;
    const store = useDocumentStore.getState();
    const ids = store.selectedIds.has(moveDoc.id) ? [...store.selectedIds] : [moveDoc.id];
    await store.moveDocuments(ids, target);
    await useDocumentStore.getState().fetchDocuments(useFolderStore.getState().currentFolderId);
    setMoveOpen(false);
  };

  const moveCount = moveDoc && selectedIds.has(moveDoc.id) && selectedIds.size > 1 ? selectedIds.size : 0;
  const moveDialog = (
    <Dialog open={moveOpen} onOpenChange={setMoveOpen}>
      <DialogContent className="max-w-sm">
        <DialogHeader>
          <DialogTitle>Move to Folder{moveCount > 0 && ` (${moveCount} documents)`}</DialogTitle>
        </DialogHeader>
        <div className="max-h-[300px] overflow-y-auto" role="listbox" aria-label="Folders">
          <div
            role="option"
            aria-selected={false}
            data-picker-folder=""
            className="flex h-8 cursor-pointer items-center gap-2 rounded-md px-3 text-sm hover:bg-accent"
            onClick={() => choose(null)}
          >
            <Home className="h-4 w-4 text-muted-foreground" />
            No Folder (Root)
          </div>
          <Separator className="my-1" />
          {folders.map((f) => (
            <FolderPickerItem key={f.id} folder={f} level={0} onChoose={choose} />
          ))}
        </div>
      </DialogContent>
    </Dialog>
  );

  // The first import's document is in the queue before it is in the list: the
  // library is not empty then, only still arriving (the progress panel tells).
  if (documents.length === 0 && totalDocuments === 0 && !busy)
    return (
      <div className="flex-1 overflow-auto p-8">
        <EmptyState />
      </div>
    );

  if (shown.length === 0 && totalDocuments > 0)
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 p-8 text-center" data-no-match="">
        <Search className="h-12 w-12 text-muted-foreground/50" />
        <h2 className="text-lg font-semibold">No documents found</h2>
        <p className="text-sm text-muted-foreground">No documents match "{listQuery}"</p>
      </div>
    );

  const itemProps = (d: Document, i: number) => ({
    document: d,
    index: i,
    isSelected: selectedIds.has(d.id),
    isFocused: focus === i,
    isProcessing: isLocked(d),
    onSelect: press,
    onDelete: remove,
    onReprocess: reprocess,
    onMove: openMove,
  });

  return (
    <div
      ref={areaRef}
      tabIndex={0}
      className="flex min-h-0 flex-1 flex-col outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-ring"
      data-document-list=""
      onFocus={(e) => {
        if (e.target === e.currentTarget && focus === -1 && shown.length > 0) setFocus(0);
      }}
      onKeyDown={onKeyDown}
    >
      <div className="flex h-[52px] shrink-0 items-center gap-2 border-b px-6">
        <h2 className="truncate text-sm font-semibold" data-list-title="">
          {folderName ?? 'All Documents'}
        </h2>
        <span className="shrink-0 text-sm text-muted-foreground" data-list-count="">
          {headerCount(selectedIds.size, listTotal)}
        </span>
        {isFiltered(listQuery, totalDocuments, listTotal) && (
          <span className="ml-1 shrink-0 text-xs text-muted-foreground">(filtered)</span>
        )}
        <div className="ml-auto">
          <ImportButton size="sm" variant="outline" aiEngineRunning={aiEngineRunning} />
        </div>
      </div>
      <div
        className={cn('flex min-h-0 flex-1 flex-col', busy && 'pointer-events-none opacity-60')}
        data-busy={busy ? '' : undefined}
      >
        {busy && (
          <p className="mx-6 mt-4 shrink-0 rounded-md border border-amber-500/30 bg-amber-500/10 px-3 py-2 text-sm text-amber-800 dark:text-amber-200">
            Document list is disabled while processing completes.
          </p>
        )}
        {!grid && (
          <div className="mx-6 mt-3 flex h-8 shrink-0 items-center gap-3 px-3 text-xs font-medium uppercase tracking-wide text-muted-foreground">
            <span className="w-5 shrink-0" />
            <span className="flex-1">Name</span>
            {allDocuments && <span className="w-24 shrink-0">Folder</span>}
            <span className="w-20 shrink-0 text-right">Size</span>
            <span className="w-24 shrink-0 text-right">Date</span>
            <span className={cn('shrink-0', STATUS_COLUMN)}>Status</span>
            <span className="w-7 shrink-0" />
          </div>
        )}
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
      {moveDialog}
    </div>
  );
}
