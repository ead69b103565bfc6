// The floor for drawing a large network in the program's window: the same
// graph library with the same node positions and edges, but plain nodes of
// the library's default kind, plain edges and nothing else on the canvas (no
// minimap, controls or background). Bundled on its own (React and the graph
// library from ui/node_modules) and run in the page by bench_ui_network, which
// reads the positions from the program's own drawing of the network.
//
// window.__networkPeer(graph) mounts it over the page in a box of the given
// size and resolves, on the page's clock, with the time from the mount to the
// first frame painted after every node was measured and shown; the box is
// removed again before it resolves.

import { ReactFlow, ReactFlowProvider, type Edge, type Node } from '@xyflow/react';
import { createRoot } from 'react-dom/client';

interface PeerGraph {
  nodes: { id: string; label: string; x: number; y: number }[];
  edges: { source: string; target: string }[];
  box: { left: number; top: number; width: number; height: number };
}

const frame = () => new Promise<number>((ok) => requestAnimationFrame(() => ok(performance.now())));

async function drawPeer(graph: PeerGraph): Promise<{ total: number; nodes: number; edges: number }> {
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
  const nodes: Node[] = graph.nodes.map((n) => ({ id: n.id, position: { x: n.x, y: n.y }, data: { label: n.label } }));
  const edges: Edge[] = graph.edges.map((e, i) => ({ id: `e${i}`, source: e.source, target: e.target }));
  const root = createRoot(host);
  const start = performance.now();
  root.render(
    <ReactFlowProvider>
      <ReactFlow defaultNodes={nodes} defaultEdges={edges} fitView fitViewOptions={{ padding: 0.2 }} minZoom={0.3} maxZoom={1.5} colorMode="dark" proOptions={{ hideAttribution: true }} />
    </ReactFlowProvider>,
  );
  const deadline = start + 60000;
  for (;;) {
    await frame();
    const shown = host.querySelectorAll<HTMLElement>('.react-flow__node');
    if (shown.length === nodes.length && Array.from(shown).every((n) => n.style.visibility !== 'hidden')) break;
    if (performance.now() > deadline) throw new Error('the peer graph never showed every node');
  }
  const painted = await frame();
  const drawn = { total: painted - start, nodes: host.querySelectorAll('.react-flow__node').length, edges: host.querySelectorAll('.react-flow__edge').length };
  root.unmount();
  host.remove();
  return drawn;
}

(window as unknown as { __networkPeer: typeof drawPeer }).__networkPeer = drawPeer;
