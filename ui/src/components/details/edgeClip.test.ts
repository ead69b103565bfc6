import { getBezierPath, Position } from '@xyflow/react';
import { describe, expect, it } from 'vitest';
import { clipCurve, parseCurve, viewRegion, type Curve, type Region } from './edgeClip';

const REGION: Region = { left: -500, top: -500, right: 500, bottom: 500 };
const bezier = (sx: number, sy: number, tx: number, ty: number) =>
  getBezierPath({ sourceX: sx, sourceY: sy, sourcePosition: Position.Right, targetX: tx, targetY: ty, targetPosition: Position.Left })[0];

function point(c: Curve, t: number): [number, number] {
  const u = 1 - t;
  const w = [u * u * u, 3 * u * u * t, 3 * u * t * t, t * t * t];
  const ps = [c.from, c.c1, c.c2, c.to];
  return [0, 1].map((k) => ps.reduce((sum, p, i) => sum + w[i]! * p[k]!, 0)) as [number, number];
}

describe('clipCurve', () => {
  it('cuts a long edge past the region and keeps the same curve up to there', () => {
    const path = bezier(0, 0, 320, 30000);
    const whole = parseCurve(path)!;
    const cut = parseCurve(clipCurve(path, REGION))!;
    expect(cut.from).toEqual(whole.from);
    // It ends outside the region, not far past it.
    const end = cut.to;
    expect(end[1] > REGION.bottom || end[0] > REGION.right).toBe(true);
    expect(end[1]).toBeLessThan(30000 / 4);
    // Every point of the cut curve lies on the whole curve (same start, same direction).
    for (const s of [0.1, 0.5, 0.9]) {
      const p = point(cut, s);
      const nearest = Math.min(...Array.from({ length: 20001 }, (_, i) => Math.hypot(...point(whole, i / 20000).map((v, k) => v - p[k]!))));
      expect(nearest).toBeLessThan(1);
    }
  });

  it.each([
    ['an edge inside the region', bezier(0, 0, 300, 200)],
    ['an edge starting outside the region', bezier(0, -30000, 320, 0)],
    ['a path of another shape', 'M0,0 L10,10'],
  ])('leaves %s whole', (_, path) => expect(clipCurve(path, REGION)).toBe(path));
});

describe('viewRegion', () => {
  const view = (t: readonly [number, number, number], w: number, h: number) => ({
    left: -t[0] / t[2],
    top: -t[1] / t[2],
    right: (-t[0] + w) / t[2],
    bottom: (-t[1] + h) / t[2],
  });

  it.each([
    ['at the zoom floor', [-1000, 2000, 0.3] as const],
    ['zoomed in', [350, -120, 1.5] as const],
    ['between zoom steps', [0, 0, 0.8] as const],
  ])('holds the view %s with a margin of a tenth to a fifth of it', (_, t) => {
    const region = viewRegion(t, 800, 520);
    const v = view(t, 800, 520);
    const [w, h] = [v.right - v.left, v.bottom - v.top];
    for (const [outside, size] of [
      [v.left - region.left, w],
      [region.right - v.right, w],
      [v.top - region.top, h],
      [region.bottom - v.bottom, h],
    ] as const) {
      expect(outside).toBeGreaterThanOrEqual(size / 10 - 1e-6 * size);
      expect(outside).toBeLessThanOrEqual((size / 10) * 2.2);
    }
  });

  it('stays the same while the view moves by less than a tenth, and follows it after', () => {
    const region = viewRegion([-1000, 2000, 0.3], 800, 520);
    expect(viewRegion([-1001, 2001, 0.3], 800, 520)).toEqual(region);
    expect(viewRegion([-1000 - 800, 2000, 0.3], 800, 520)).not.toEqual(region);
  });
});
