// A layered drawing from left to right in time linear in the graph (times a
// few sweeps): layers by longest path, a fixed number of barycentre sweeps to
// order each layer, then each node placed at the median of its neighbours in
// the layer already placed, pushed apart to keep the separation. A general
// layout library spends most of a large graph's time on crossing reduction
// and on its exact coordinate assignment; the networks drawn here are three
// layers deep and want neither.

export interface LayoutBox {
  id: string;
  width: number;
  height: number;
}

export interface LayoutLink {
  source: string;
  target: string;
}

export interface LayoutSpacing {
  // Between two nodes of one layer.
  nodeSeparation: number;
  // Between the widest nodes of two neighbouring layers.
  rankSeparation: number;
}

// Centres, in the order of `boxes`; the leftmost layer's widest node touches x = 0.
export type LayoutCentres = { x: number; y: number }[];

const SWEEPS = 4;

export function layeredLayout(boxes: LayoutBox[], links: LayoutLink[], spacing: LayoutSpacing): LayoutCentres {
  const n = boxes.length;
  if (n === 0) return [];
  const index = new Map<string, number>();
  boxes.forEach((b, i) => index.set(b.id, i));

  const out: number[][] = Array.from({ length: n }, () => []);
  const seen = new Set<number>();
  for (const l of links) {
    const s = index.get(l.source);
    const t = index.get(l.target);
    if (s === undefined || t === undefined || s === t) continue;
    const key = s * n + t;
    if (seen.has(key)) continue;
    seen.add(key);
    out[s]!.push(t);
  }
  reverseBackEdges(out);

  const rank = rankNodes(out);
  const layers = orderLayers(out, rank);
  const y = placeAcross(out, layers, boxes, spacing.nodeSeparation);
  const x = placeAlong(layers, boxes, rank, spacing.rankSeparation);
  return boxes.map((_, i) => ({ x: x[i]!, y: y[i]! }));
}

// Edges that close a cycle are turned round (found by an iterative depth-first
// walk in input order), so that layers can follow the edges.
function reverseBackEdges(out: number[][]) {
  const n = out.length;
  const state = new Uint8Array(n); // 0 new, 1 on the path, 2 done
  const reversed: [number, number][] = [];
  for (let root = 0; root < n; root++) {
    if (state[root]) continue;
    const stack: [number, number][] = [[root, 0]];
    state[root] = 1;
    while (stack.length) {
      const top = stack[stack.length - 1]!;
      const [v, k] = top;
      if (k < out[v]!.length) {
        top[1] = k + 1;
        const w = out[v]![k]!;
        if (state[w] === 1) reversed.push([v, w]);
        else if (state[w] === 0) {
          state[w] = 1;
          stack.push([w, 0]);
        }
      } else {
        state[v] = 2;
        stack.pop();
      }
    }
  }
  for (const [v, w] of reversed) {
    out[v] = out[v]!.filter((t) => t !== w);
    if (!out[w]!.includes(v)) out[w]!.push(v);
  }
}

// Longest path from the sources; a source then moves right to just before its
// nearest successor, so it does not hang far out on the left.
function rankNodes(out: number[][]): Int32Array {
  const n = out.length;
  const indegree = new Int32Array(n);
  for (const ts of out) for (const t of ts) indegree[t]!++;
  const rank = new Int32Array(n);
  const queue: number[] = [];
  for (let i = 0; i < n; i++) if (indegree[i] === 0) queue.push(i);
  const sources = queue.slice();
  for (let head = 0; head < queue.length; head++) {
    const v = queue[head]!;
    for (const t of out[v]!) {
      if (rank[t]! < rank[v]! + 1) rank[t] = rank[v]! + 1;
      if (--indegree[t]! === 0) queue.push(t);
    }
  }
  for (const s of sources) {
    if (out[s]!.length === 0) continue;
    let nearest = Infinity;
    for (const t of out[s]!) nearest = Math.min(nearest, rank[t]!);
    rank[s] = nearest - 1;
  }
  let lowest = Infinity;
  for (let i = 0; i < n; i++) lowest = Math.min(lowest, rank[i]!);
  for (let i = 0; i < n; i++) rank[i]! -= lowest;
  return rank;
}

// Layers in input order first, then barycentre sweeps down and up; nodes with
// no neighbour in the layer looked at keep their place. Edges that skip
// layers take no part in the ordering.
function orderLayers(out: number[][], rank: Int32Array): number[][] {
  const n = out.length;
  let depth = 0;
  for (let i = 0; i < n; i++) depth = Math.max(depth, rank[i]! + 1);
  const layers: number[][] = Array.from({ length: depth }, () => []);
  for (let i = 0; i < n; i++) layers[rank[i]!]!.push(i);
  if (depth < 2) return layers;

  const into: number[][] = Array.from({ length: n }, () => []);
  for (let v = 0; v < n; v++) for (const t of out[v]!) into[t]!.push(v);
  const position = new Float64Array(n);
  const renumber = (layer: number[]) => layer.forEach((v, i) => (position[v] = i));
  layers.forEach(renumber);

  const sortBy = (layer: number[], neighbours: number[][], from: number) => {
    const weight = new Map<number, number>();
    for (const v of layer) {
      let sum = 0;
      let count = 0;
      for (const w of neighbours[v]!)
        if (rank[w] === from) {
          sum += position[w]!;
          count++;
        }
      weight.set(v, count ? sum / count : -1);
    }
    // Unconnected nodes stay in their slots; the connected ones fill the rest in order.
    const connected = layer.filter((v) => weight.get(v)! >= 0).sort((a, b) => weight.get(a)! - weight.get(b)! || position[a]! - position[b]!);
    let next = 0;
    for (let i = 0; i < layer.length; i++) if (weight.get(layer[i]!)! >= 0) layer[i] = connected[next++]!;
    renumber(layer);
  };
  for (let sweep = 0; sweep < SWEEPS; sweep++) {
    for (let r = 1; r < depth; r++) sortBy(layers[r]!, into, r - 1);
    for (let r = depth - 2; r >= 0; r--) sortBy(layers[r]!, out, r + 1);
  }
  return layers;
}

// Across the layers (y): the fullest layer is stacked and centred on 0; then,
// working outwards from it, every node aims at the median of its neighbours in
// the layer placed before it and keeps the separation from the nodes beside it.
function placeAcross(out: number[][], layers: number[][], boxes: LayoutBox[], separation: number): Float64Array {
  const n = boxes.length;
  const y = new Float64Array(n);
  const into: number[][] = Array.from({ length: n }, () => []);
  for (let v = 0; v < n; v++) for (const t of out[v]!) into[t]!.push(v);

  let widest = 0;
  layers.forEach((l, r) => {
    if (extent(l, boxes, separation) > extent(layers[widest]!, boxes, separation)) widest = r;
  });
  stack(layers[widest]!, boxes, separation, y, -extent(layers[widest]!, boxes, separation) / 2);

  const rankOf = new Int32Array(n);
  layers.forEach((l, r) => l.forEach((v) => (rankOf[v] = r)));
  const follow = (r: number, from: number) => {
    const layer = layers[r]!;
    const wanted = layer.map((v) => {
      const ys: number[] = [];
      for (const w of out[v]!) if (rankOf[w] === from) ys.push(y[w]!);
      for (const w of into[v]!) if (rankOf[w] === from) ys.push(y[w]!);
      return ys.length ? median(ys) : NaN;
    });
    fit(layer, wanted, boxes, separation, y);
  };
  for (let r = widest + 1; r < layers.length; r++) follow(r, r - 1);
  for (let r = widest - 1; r >= 0; r--) follow(r, r + 1);
  return y;
}

function extent(layer: number[], boxes: LayoutBox[], separation: number): number {
  let sum = 0;
  for (const v of layer) sum += boxes[v]!.height;
  return sum + Math.max(0, layer.length - 1) * separation;
}

function stack(layer: number[], boxes: LayoutBox[], separation: number, y: Float64Array, top: number) {
  let edge = top;
  for (const v of layer) {
    y[v] = edge + boxes[v]!.height / 2;
    edge += boxes[v]!.height + separation;
  }
}

function median(values: number[]): number {
  values.sort((a, b) => a - b);
  const mid = values.length >> 1;
  return values.length % 2 ? values[mid]! : (values[mid - 1]! + values[mid]!) / 2;
}

// Keeps the layer's order and the separation while staying near the wanted
// centres: the mean of the placement pushed down from the top and the one
// pushed up from the bottom. Nodes that want nothing follow the node before them.
function fit(layer: number[], wanted: number[], boxes: LayoutBox[], separation: number, y: Float64Array) {
  const m = layer.length;
  if (m === 0) return;
  const known = wanted.filter((w) => !Number.isNaN(w));
  if (known.length === 0) {
    stack(layer, boxes, separation, y, -extent(layer, boxes, separation) / 2);
    return;
  }
  const target = wanted.slice();
  // Fill gaps: before the first wanted centre, stack upwards from it; after, downwards.
  const first = target.findIndex((w) => !Number.isNaN(w));
  for (let i = first - 1; i >= 0; i--) target[i] = target[i + 1]! - gap(layer, boxes, separation, i);
  for (let i = first + 1; i < m; i++) if (Number.isNaN(target[i]!)) target[i] = target[i - 1]! + gap(layer, boxes, separation, i - 1);

  const down = new Float64Array(m);
  const up = new Float64Array(m);
  for (let i = 0; i < m; i++) down[i] = i === 0 ? target[0]! : Math.max(target[i]!, down[i - 1]! + gap(layer, boxes, separation, i - 1));
  for (let i = m - 1; i >= 0; i--) up[i] = i === m - 1 ? target[m - 1]! : Math.min(target[i]!, up[i + 1]! - gap(layer, boxes, separation, i));
  // Both keep the separation, so their mean does too.
  for (let i = 0; i < m; i++) y[layer[i]!] = (down[i]! + up[i]!) / 2;
}

// From the centre of node i of the layer to the centre of node i + 1.
function gap(layer: number[], boxes: LayoutBox[], separation: number, i: number): number {
  return boxes[layer[i]!]!.height / 2 + separation + boxes[layer[i + 1]!]!.height / 2;
}

// Along the layers (x): each layer's centre line is half its widest node past
// the previous layer's widest node and the separation.
function placeAlong(layers: number[][], boxes: LayoutBox[], rank: Int32Array, separation: number): Float64Array {
  const x = new Float64Array(boxes.length);
  const centre: number[] = [];
  let edge = 0;
  layers.forEach((layer, r) => {
    let width = 0;
    for (const v of layer) width = Math.max(width, boxes[v]!.width);
    centre[r] = edge + width / 2;
    edge += width + separation;
  });
  for (let v = 0; v < boxes.length; v++) x[v] = centre[rank[v]!]!;
  return x;
}
