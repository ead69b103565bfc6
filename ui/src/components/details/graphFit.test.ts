import { getViewportForBounds, type Rect, type Viewport } from '@xyflow/react';
import { describe, expect, it } from 'vitest';
import type { EntityNetwork } from '../../lib/types';
import { buildGraphEdges, buildGraphNodes, layoutEntityGraph } from './entityGraph';
import { coveredNodes, fitClearOfPanels, type PaneBox } from './graphFit';

// The details' network pane in a window of 1024 x 700, its panels where the
// view puts them: the zoom controls at the bottom left, the minimap at the
// bottom right, 15 px from the edges.
const WIDTH = 720;
const HEIGHT = 518;
const CONTROLS: PaneBox = { left: 15, top: HEIGHT - 15 - 98, right: 15 + 34, bottom: HEIGHT - 15 };
const MINIMAP: PaneBox = { left: WIDTH - 15 - 122, top: HEIGHT - 15 - 82, right: WIDTH - 15, bottom: HEIGHT - 15 };
const PANELS = [CONTROLS, MINIMAP];
const ZOOM = { minZoom: 0.3, maxZoom: 1.5 };

// The rectangles the details' layout gives a document with `entities` of its
// own and `related` documents, each sharing one of the last entities.
function laidOut(entities: number, related = 0): Rect[] {
  const network: EntityNetwork = { nodes: [], edges: [] };
  const node = (id: string, type: 'document' | 'entity') =>
    network.nodes.push({ id, label: id, type, entityType: type === 'entity' ? 'organization' : null, documentCount: null, isCurrent: id === 'doc-a' });
  node('doc-a', 'document');
  for (let i = 0; i < entities; ++i) {
    node(`ent-${i}`, 'entity');
    network.edges.push({ source: 'doc-a', target: `ent-${i}`, confidence: 0.8 });
  }
  for (let i = 0; i < related; ++i) {
    node(`doc-r${i}`, 'document');
    network.edges.push({ source: `ent-${entities - 1 - i}`, target: `doc-r${i}`, confidence: 0.8 });
  }
  const edges = buildGraphEdges(network);
  return layoutEntityGraph(buildGraphNodes(network, () => {}), edges).map((n) => ({ ...n.position, ...n.measured! }) as Rect);
}

function plainFit(nodes: Rect[], width = WIDTH, height = HEIGHT): Viewport {
  const left = Math.min(...nodes.map((n) => n.x));
  const top = Math.min(...nodes.map((n) => n.y));
  const bounds = { x: left, y: top, width: Math.max(...nodes.map((n) => n.x + n.width)) - left, height: Math.max(...nodes.map((n) => n.y + n.height)) - top };
  return getViewportForBounds(bounds, width, height, ZOOM.minZoom, ZOOM.maxZoom, 0.2);
}

// The nodes the viewport leaves partly outside the pane.
function outside(nodes: Rect[], v: Viewport, width = WIDTH, height = HEIGHT): number {
  return nodes.filter((n) => {
    const left = n.x * v.zoom + v.x;
    const top = n.y * v.zoom + v.y;
    return left < 0 || top < 0 || left + n.width * v.zoom > width || top + n.height * v.zoom > height;
  }).length;
}

describe('fitClearOfPanels', () => {
  // [what, nodes, panels, whether the plain fit covers a node, the fit's zoom against the plain one]
  it.each([
    ['a column of entities down to the minimap: room above it', laidOut(3), PANELS, true, 'smaller'],
    ['a last column down to the minimap in a tall graph: room beside it, at the same zoom', laidOut(6, 3), PANELS, true, 'same'],
    ['three columns whose last is short: the plain fit', laidOut(7, 2), PANELS, false, 'same'],
    ['one entity beside its document: the plain fit', laidOut(1), PANELS, false, 'same'],
    ['no panels: the plain fit', laidOut(3), [], false, 'same'],
  ] as const)('%s', (_, nodes, panels, plainCovers, zoom) => {
    const plain = plainFit(nodes);
    expect(coveredNodes(nodes, plain, panels) > 0).toBe(plainCovers);
    const fitted = fitClearOfPanels({ nodes, width: WIDTH, height: HEIGHT, panels, padding: 0.2, ...ZOOM });
    expect(coveredNodes(nodes, fitted, panels)).toBe(0);
    expect(outside(nodes, fitted)).toBe(0);
    if (zoom === 'same') expect(fitted.zoom).toBeCloseTo(plain.zoom, 9);
    else expect(fitted.zoom).toBeLessThan(plain.zoom);
    if (!plainCovers) expect(fitted).toEqual(plain);
  });

  it('leaves the fewest nodes under the panels when the graph cannot fit at the smallest zoom', () => {
    const nodes = laidOut(40);
    const fitted = fitClearOfPanels({ nodes, width: WIDTH, height: HEIGHT, panels: PANELS, padding: 0.2, ...ZOOM });
    expect(fitted.zoom).toBe(ZOOM.minZoom);
    expect(coveredNodes(nodes, fitted, PANELS)).toBeLessThanOrEqual(coveredNodes(nodes, plainFit(nodes), PANELS));
  });
});
