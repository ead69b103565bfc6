// The floor for drawing a large network in the program's window: the same
// graph library with the same node positions and edges, but plain nodes of
// the library's default kind, plain edges and nothing else on the canvas (no
// minimap, controls or background). Bundled on its own (React and the graph
// library from ui/node_modules) and run in the page by bench_ui_network, which
// reads the positions from the program's minimap (it draws every node, where
// the graph itself draws only those in view).
//
// window.__networkPeer(graph, visibleOnly) mounts it over the page in a box of
// the given size and resolves, on the page's clock, with the time from the
// mount to the first frame painted after the graph was drawn: every node
// measured and shown, or with visibleOnly the library's own drawing of only
// the nodes and edges in view, every node in view shown. The box is removed
// again before it resolves.
//
// window.__networkDrawn(host, rects) is that test, for the graph under `host`
// and the rectangles of all its nodes (top-left corner and size): null until
// the view has left its starting viewport (the peer fits the graph once it
// has measured its first nodes, the program before its first paint) and
// every node whose rectangle overlaps the view is drawn and shown; then the
// drawing as text (the nodes' places and the edges' curves), so that a
// caller can wait until it no longer changes.

import { ReactFlow, ReactFlowProvider, type Edge, type Node } from '@xyflow/react';
import { createRoot } from 'react-dom/client';

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

interface PeerGraph {
  nodes: ({ id: string; label: string } & Rect)[];
  edges: { source: string; target: string }[];
  box: { left: number; top: number; width: number; height: number };
}

const frame = () => new Promise<number>((ok) => requestAnimationFrame(() => ok(performance.now())));
const numbers = (text: string) => (text.match(/-?[0-9.]+(?:e-?[0-9]+)?/g) ?? []).map(Number);
const key = (x: number, y: number) => `${Math.round(x)},${Math.round(y)}`;

// The program's starting viewport, the peer's too.
const START = [0, 0, 0.8];

function networkDrawn(host: Element, rects: Rect[]): string | null {
  const pane = host.querySelector<HTMLElement>('.react-flow');
  const viewport = host.querySelector<HTMLElement>('.react-flow__viewport');
  if (!pane || !viewport) return null;
  const transform = numbers(viewport.style.transform);
  if (transform.length !== 3 || transform.every((v, i) => Math.abs(v - START[i]!) < 1e-6)) return null;
  const [tx = 0, ty = 0, zoom = 1] = transform;
  const view = { x: -tx / zoom, y: -ty / zoom, width: pane.clientWidth / zoom, height: pane.clientHeight / zoom };
  const shown = new Set<string>();
  for (const n of host.querySelectorAll<HTMLElement>('.react-flow__node')) {
    if (n.style.visibility === 'hidden') return null;
    const [x = NaN, y = NaN] = numbers(n.style.transform);
    shown.add(key(x, y));
  }
  const inView = (r: Rect) => !(r.x + r.width <= view.x || r.x >= view.x + view.width || r.y + r.height <= view.y || r.y >= view.y + view.height);
  if (!rects.every((r) => !inView(r) || shown.has(key(r.x, r.y)))) return null;
  const curves = Array.from(host.querySelectorAll('.react-flow__edge-path'), (p) => p.getAttribute('d')).join(' ');
  return `${viewport.style.transform} ${[...shown].sort().join(' ')} ${curves}`;
}

async function drawPeer(graph: PeerGraph, visibleOnly = false): Promise<{ total: number; nodes: number; edges: number }> {
  const host = document.createElement('div');
  host.setAttribute('data-network-peer', '');
  Object.assign(host.style, {
    position: 'fixed',
    left: `${graph.box.left}px`,
    top: `${graph.box.top}px`,
    width: `${graph.box.width}px`,
    height: `${graph.box.height}px`,
    zIndex: '1000',
    background: '#020617',
  });
  document.body.appendChild(host);
  // Sized from the start, as the library needs to leave out what lies outside the view.
  const nodes: Node[] = graph.nodes.map((n) => ({
    id: n.id,
    position: { x: n.x, y: n.y },
    data: { label: n.label },
    ...(visibleOnly
      ? {
          measured: { width: n.width, height: n.height },
          handles: [
            { type: 'target' as const, position: 'left' as never, x: -3, y: n.height / 2 - 3, width: 6, height: 6 },
            { type: 'source' as const, position: 'right' as never, x: n.width - 3, y: n.height / 2 - 3, width: 6, height: 6 },
          ],
        }
      : {}),
  }));
  const edges: Edge[] = graph.edges.map((e, i) => ({ id: `e${i}`, source: e.source, target: e.target }));
  const root = createRoot(host);
  const start = performance.now();
  root.render(
    <ReactFlowProvider>
      <ReactFlow
        defaultNodes={nodes}
        defaultEdges={edges}
        fitView
        fitViewOptions={{ padding: 0.2 }}
        defaultViewport={{ x: START[0]!, y: START[1]!, zoom: START[2]! }}
        minZoom={0.3}
        maxZoom={1.5}
        onlyRenderVisibleElements={visibleOnly}
        colorMode="dark"
        proOptions={{ hideAttribution: true }}
      />
    </ReactFlowProvider>,
  );
  // Drawn: as for the program (networkDrawn), and for the whole graph every node shown too;
  // the time is that of the frame after the first one with the final drawing.
  const deadline = start + 60000;
  let painted = 0;
  for (let last: string | null = null; ; ) {
    const t = await frame();
    const shown = host.querySelectorAll<HTMLElement>('.react-flow__node');
    const now = visibleOnly || shown.length === nodes.length ? networkDrawn(host, graph.nodes) : null;
    if (now !== null && now === last) {
      painted = t;
      break;
    }
    last = now;
    if (performance.now() > deadline) throw new Error('the peer graph was never drawn');
  }
  const drawn = { total: painted - start, nodes: host.querySelectorAll('.react-flow__node').length, edges: host.querySelectorAll('.react-flow__edge').length };
  root.unmount();
  host.remove();
  return drawn;
}

Object.assign(window, { __networkPeer: drawPeer, __networkDrawn: networkDrawn });
