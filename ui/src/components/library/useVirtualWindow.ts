import { measureElement, observeElementRect, useVirtualizer, type Rect, type Virtualizer } from '@tanstack/react-virtual';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Document } from '../../lib/types';
import { useDocumentStore } from '../../stores/documentStore';
import { gridColumns, gridRowEstimate } from './listMath';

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

// The virtual window over the shown documents: a row is one document in the
// list and a line of cards in the grid. It follows the keyboard focus, starts
// another query's results at their top and asks for the next page as the
// viewport nears the end.
export function useVirtualWindow({
  shown,
  viewMode,
  focus,
  hasMore,
  listQuery,
}: {
  shown: Document[];
  viewMode: 'grid' | 'list';
  focus: number;
  hasMore: boolean;
  listQuery: string;
}) {
  const viewportRef = useRef<HTMLDivElement>(null);
  const windowWidth = useWindowWidth();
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
  }, [shown.length, onScroll]);

  return { viewportRef, virtualizer, grid, columns, onScroll };
}
