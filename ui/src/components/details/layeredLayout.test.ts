import { describe, expect, it } from 'vitest';
import { layeredLayout, type LayoutBox, type LayoutLink } from './layeredLayout';

const SPACING = { nodeSeparation: 80, rankSeparation: 120 };
const box = (id: string, width = 160, height = 60): LayoutBox => ({ id, width, height });
const link = (source: string, target: string): LayoutLink => ({ source, target });

function centres(boxes: LayoutBox[], links: LayoutLink[]) {
  const out = layeredLayout(boxes, links, SPACING);
  return new Map(boxes.map((b, i) => [b.id, out[i]!]));
}

// Every pair of nodes in one column stands at least their half heights and the separation apart.
function keepsSeparation(boxes: LayoutBox[], at: Map<string, { x: number; y: number }>) {
  for (const a of boxes)
    for (const b of boxes) {
      if (a === b || at.get(a.id)!.x !== at.get(b.id)!.x) continue;
      const apart = Math.abs(at.get(a.id)!.y - at.get(b.id)!.y);
      if (apart < a.height / 2 + b.height / 2 + SPACING.nodeSeparation - 1e-9) return false;
    }
  return true;
}

describe('layeredLayout', () => {
  it('lays a network out in three columns: the document, its entities, the documents sharing them', () => {
    const entities = Array.from({ length: 50 }, (_, i) => box(`e${i}`));
    const related = [box('r0', 200), box('r1', 200)];
    const boxes = [box('hub', 200), ...entities, ...related];
    const links = [...entities.map((e) => link('hub', e.id)), link('e3', 'r0'), link('e40', 'r1')];
    const at = centres(boxes, links);
    const xs = [...new Set([...at.values()].map((c) => c.x))].sort((a, b) => a - b);
    expect(xs).toEqual([100, 100 + 100 + 120 + 80, 400 + 80 + 120 + 100]);
    expect(entities.every((e) => at.get(e.id)!.x === xs[1])).toBe(true);
    expect(keepsSeparation(boxes, at)).toBe(true);
    // The document sits across from the middle of its entities, each related document across from its entity.
    const ys = entities.map((e) => at.get(e.id)!.y);
    expect(at.get('hub')!.y).toBeCloseTo((Math.min(...ys) + Math.max(...ys)) / 2);
    expect(at.get('r0')!.y).toBeCloseTo(at.get('e3')!.y);
    expect(at.get('r1')!.y).toBeCloseTo(at.get('e40')!.y);
  });

  it('orders a layer to uncross its edges and keeps unlinked nodes in their place', () => {
    // a -> y and b -> x cross when x is drawn above y.
    const boxes = [box('a'), box('b'), box('x'), box('y')];
    const at = centres(boxes, [link('a', 'y'), link('b', 'x')]);
    expect(Math.sign(at.get('a')!.y - at.get('b')!.y)).toBe(Math.sign(at.get('y')!.y - at.get('x')!.y));
    expect(keepsSeparation(boxes, at)).toBe(true);
  });

  it('draws cycles, self links, repeated and dangling links without failing', () => {
    const boxes = [box('a'), box('b'), box('c'), box('d')];
    const links = [link('a', 'b'), link('b', 'c'), link('c', 'a'), link('a', 'a'), link('a', 'b'), link('c', 'gone')];
    const at = centres(boxes, links);
    expect([...at.values()].every((c) => Number.isFinite(c.x) && Number.isFinite(c.y))).toBe(true);
    // Along the cycle once it is broken: a, b, c left to right; d alone on the left.
    expect(at.get('a')!.x).toBeLessThan(at.get('b')!.x);
    expect(at.get('b')!.x).toBeLessThan(at.get('c')!.x);
    expect(keepsSeparation(boxes, at)).toBe(true);
    expect(layeredLayout([], [], SPACING)).toEqual([]);
  });

  it('puts a source next to its nearest successor rather than far out on the left', () => {
    const boxes = [box('a'), box('b'), box('c'), box('late')];
    const at = centres(boxes, [link('a', 'b'), link('b', 'c'), link('late', 'c')]);
    expect(at.get('late')!.x).toBe(at.get('b')!.x);
  });
});
