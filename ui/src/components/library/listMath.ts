import type { Document } from '../../lib/types';

export const TILE_WIDTH = 200;

// Columns the arrow keys move by: the grid's own count is not known to the
// keys, so they use the area's width in 200 px steps.
export function keyColumns(viewMode: 'grid' | 'list', areaWidth: number | null | undefined): number {
  if (viewMode === 'list') return 1;
  if (!areaWidth) return 4;
  return Math.max(1, Math.floor(areaWidth / TILE_WIDTH));
}

export type ArrowKey = 'ArrowUp' | 'ArrowDown' | 'ArrowLeft' | 'ArrowRight';

// The result always names a shown document, also from a focus a deletion left
// past the end.
export function moveFocus(key: ArrowKey, focus: number, columns: number, count: number): number {
  const last = count - 1;
  let next: number;
  switch (key) {
    case 'ArrowUp':
      next = Math.max(0, focus - columns);
      break;
    case 'ArrowDown':
      next = Math.min(last, focus + columns);
      break;
    case 'ArrowLeft':
      next = Math.max(0, focus - 1);
      break;
    case 'ArrowRight':
      next = Math.min(last, focus + 1);
      break;
  }
  return Math.min(Math.max(next, 0), last);
}

// A focus index names a document only while it lies inside the shown list.
export function focusedDocument(shown: Document[], focus: number): Document | undefined {
  return focus >= 0 && focus < shown.length ? shown[focus] : undefined;
}

// The header's count: the selection, else the documents of the shown list
// over all its pages (not only those loaded).
export function headerCount(selected: number, listTotal: number): string {
  return selected > 0 ? `· ${selected} selected` : `· ${listTotal} documents`;
}

// Whether the query left out documents of the folder.
export function isFiltered(query: string, folderTotal: number, listTotal: number): boolean {
  return query !== '' && listTotal < folderTotal;
}

// The grid's columns follow the window's width (2, then 3/4/5/6 from 640, 768,
// 1024 and 1280 px), as the layout's breakpoints did before rows were virtual.
export function gridColumns(windowWidth: number): number {
  if (windowWidth >= 1280) return 6;
  if (windowWidth >= 1024) return 5;
  if (windowWidth >= 768) return 4;
  if (windowWidth >= 640) return 3;
  return 2;
}

// A card row's height before it is measured: the 4:3 preview of a card's
// width plus the name and size lines under it (and the card's border).
const CARD_TEXT_HEIGHT = 64;
export function gridRowEstimate(viewportWidth: number | null | undefined, columns: number, gap = 16, padding = 24): number {
  const width = (viewportWidth || 1024) - 2 * padding;
  const card = Math.max(0, (width - (columns - 1) * gap) / columns);
  return Math.round((card * 3) / 4 + CARD_TEXT_HEIGHT);
}
