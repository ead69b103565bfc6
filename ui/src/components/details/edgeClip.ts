// An edge is a cubic curve, and a dashed (animated) stroke costs the painter
// its whole length in dashes on every frame, on screen or not: the document's
// edges to 489 entities, seen at the zoom floor, run for thousands of pixels
// past the view. The part of the curve from its start to where it leaves the
// region around the view is the same curve with the same dash phase, so it
// draws the same on screen at a fraction of the cost; the dashes drawn are
// about those on screen.

export type Point = readonly [number, number];
export interface Curve {
  from: Point;
  c1: Point;
  c2: Point;
  to: Point;
}
export interface Region {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// The numbers of an "M x,y C x,y x,y x,y" path as the graph view writes it; null for any other path.
export function parseCurve(path: string): Curve | null {
  const n = path.match(/-?\d+(?:\.\d+)?(?:e[-+]?\d+)?/gi)?.map(Number);
  if (!n || n.length !== 8 || !/^M[^C]*C[^C]*$/.test(path.trim())) return null;
  return { from: [n[0]!, n[1]!], c1: [n[2]!, n[3]!], c2: [n[4]!, n[5]!], to: [n[6]!, n[7]!] };
}

function at(c: Curve, t: number): Point {
  const u = 1 - t;
  const a = u * u * u;
  const b = 3 * u * u * t;
  const d = 3 * u * t * t;
  const e = t * t * t;
  return [a * c.from[0] + b * c.c1[0] + d * c.c2[0] + e * c.to[0], a * c.from[1] + b * c.c1[1] + d * c.c2[1] + e * c.to[1]];
}

const inside = (p: Point, r: Region) => p[0] >= r.left && p[0] <= r.right && p[1] >= r.top && p[1] <= r.bottom;

const SAMPLES = 64;

// The curve from its start up to just past where it last leaves `region`
// (sampled), as a path; the whole path when its start lies outside the region
// (cutting there would shift the dashes) or when it never leaves.
export function clipCurve(path: string, region: Region): string {
  const c = parseCurve(path);
  if (!c || !inside(c.from, region)) return path;
  let last = 0;
  for (let i = 1; i <= SAMPLES; i++) if (inside(at(c, i / SAMPLES), region)) last = i;
  if (last === SAMPLES) return path;
  const end = Math.min(1, (last + 1) / SAMPLES);
  // de Casteljau: the first part of the curve, split at `end`.
  const lerp = (p: Point, q: Point): Point => [p[0] + (q[0] - p[0]) * end, p[1] + (q[1] - p[1]) * end];
  const p01 = lerp(c.from, c.c1);
  const p12 = lerp(c.c1, c.c2);
  const p23 = lerp(c.c2, c.to);
  const p012 = lerp(p01, p12);
  const p123 = lerp(p12, p23);
  const p0123 = lerp(p012, p123);
  const f = (p: Point) => `${p[0]},${p[1]}`;
  return `M${f(c.from)} C${f(p01)} ${f(p012)} ${f(p0123)}`;
}

// The region edges are cut to: the view, widened on every side by about a
// tenth to a fifth of its size, on a grid of tenths of the view (at the zoom rounded to
// eighth steps of two), so that a curve leaving the view is never seen to end
// and the edges draw again only when the view has moved by a tenth.
export function viewRegion(transform: readonly [number, number, number], width: number, height: number): Region {
  const [tx, ty, zoom] = transform;
  const step = 2 ** (Math.round(Math.log2(zoom) * 8) / 8);
  const cellW = Math.max(1, width) / step / 10;
  const cellH = Math.max(1, height) / step / 10;
  const left = -tx / zoom;
  const top = -ty / zoom;
  const right = left + Math.max(1, width) / zoom;
  const bottom = top + Math.max(1, height) / zoom;
  return {
    left: (Math.floor(left / cellW) - 1) * cellW,
    top: (Math.floor(top / cellH) - 1) * cellH,
    right: (Math.ceil(right / cellW) + 1) * cellW,
    bottom: (Math.ceil(bottom / cellH) + 1) * cellH,
  };
}
