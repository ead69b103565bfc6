import { getViewportForBounds, type Rect, type Viewport } from '@xyflow/react';

// The view's panels (the zoom controls, the minimap) stand over the canvas in
// its corners, and a plain fit with its even padding can put a node under
// one of them: a column that reaches the bottom corner of a window a little
// wider than it is tall. A fit that covers no node keeps the plain fit when
// nothing is under a panel, and otherwise gives the graph the least room it
// must: a band above a panel or a band beside it, whichever keeps the graph
// the largest.

// A rectangle of the pane, in its pixels from its top-left corner.
export interface PaneBox {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface FitRequest {
  // The nodes' rectangles in graph coordinates.
  nodes: readonly Rect[];
  width: number;
  height: number;
  panels: readonly PaneBox[];
  minZoom: number;
  maxZoom: number;
  // The room around the graph, as a share of the pane (the view's own fit's padding).
  padding: number;
}

// Between a node and a panel, in pixels.
export const PANEL_CLEARANCE = 8;

type Sides = Record<'top' | 'right' | 'bottom' | 'left', number>;

function boundsOf(rects: readonly Rect[]): Rect {
  const left = Math.min(...rects.map((r) => r.x));
  const top = Math.min(...rects.map((r) => r.y));
  const right = Math.max(...rects.map((r) => r.x + r.width));
  const bottom = Math.max(...rects.map((r) => r.y + r.height));
  return { x: left, y: top, width: right - left, height: bottom - top };
}

// What the view's fit gives one side for a padding given as a share.
function sharePadding(padding: number, size: number): number {
  return Math.floor((size - size / (1 + padding)) * 0.5);
}

// The two ways to keep the graph off a panel: the band between the panel and
// the far edge it stands at, across the pane (above a panel at the bottom),
// or the band beside it, down the pane.
function clearings(p: PaneBox, width: number, height: number): Partial<Sides>[] {
  const lower = p.top + p.bottom > height;
  const right = p.left + p.right > width;
  return [
    lower ? { bottom: height - p.top + PANEL_CLEARANCE } : { top: p.bottom + PANEL_CLEARANCE },
    right ? { right: width - p.left + PANEL_CLEARANCE } : { left: p.right + PANEL_CLEARANCE },
  ];
}

// Every choice of no clearing or one of the two for each panel, those with
// fewer clearings first.
function choices(panels: readonly PaneBox[], width: number, height: number): Partial<Sides>[][] {
  let out: Partial<Sides>[][] = [[]];
  for (const p of panels) out = out.flatMap((chosen) => [chosen, ...clearings(p, width, height).map((c) => [...chosen, c])]);
  return out.sort((a, b) => a.length - b.length);
}

// The nodes that lie under a panel or closer to it than half the clearance.
export function coveredNodes(nodes: readonly Rect[], viewport: Viewport, panels: readonly PaneBox[]): number {
  const near = PANEL_CLEARANCE / 2;
  return nodes.filter((n) => {
    const left = n.x * viewport.zoom + viewport.x;
    const top = n.y * viewport.zoom + viewport.y;
    const right = left + n.width * viewport.zoom;
    const bottom = top + n.height * viewport.zoom;
    return panels.some((p) => left < p.right + near && p.left - near < right && top < p.bottom + near && p.top - near < bottom);
  }).length;
}

// The viewport that shows the whole graph with the padding and no node under
// a panel; where none can (a graph too large for the view at its smallest
// zoom), the one that leaves the fewest nodes under the panels.
export function fitClearOfPanels({ nodes, width, height, panels, minZoom, maxZoom, padding }: FitRequest): Viewport {
  const bounds = boundsOf(nodes);
  const x = sharePadding(padding, width);
  const y = sharePadding(padding, height);
  let best: { viewport: Viewport; covered: number } | null = null;
  for (const chosen of choices(panels, width, height)) {
    const sides: Sides = { top: y, right: x, bottom: y, left: x };
    for (const c of chosen) for (const [side, px] of Object.entries(c) as [keyof Sides, number][]) sides[side] = Math.max(sides[side], px);
    // A graph's room cannot be less than none: clearings on opposite sides of a small pane.
    if (sides.left + sides.right >= width || sides.top + sides.bottom >= height) continue;
    const px = { top: `${sides.top}px`, right: `${sides.right}px`, bottom: `${sides.bottom}px`, left: `${sides.left}px` } as const;
    const viewport = getViewportForBounds(bounds, width, height, minZoom, maxZoom, px);
    const covered = coveredNodes(nodes, viewport, panels);
    if (!best || covered < best.covered || (covered === best.covered && covered === 0 && viewport.zoom > best.viewport.zoom + 1e-9))
      best = { viewport, covered };
  }
  return best?.viewport ?? getViewportForBounds(bounds, width, height, minZoom, maxZoom, padding);
}
