import '@xyflow/react/dist/style.css';
import './entityGraph.css';
import {
  Background,
  BackgroundVariant,
  ControlButton,
  Controls,
  MiniMap,
  ReactFlow,
  ReactFlowProvider,
  useStore,
  useStoreApi,
  type Edge,
  type EdgeTypes,
  type NodeTypes,
} from '@xyflow/react';
import { useEffect, useRef, useState, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { api } from '../../lib/api';
import type { EntityNetwork } from '../../lib/types';
import { exceptionText } from '../../lib/failure';
import { Spinner } from '../ui';
import { buildGraphEdges, buildGraphNodes, layoutEntityGraph, minimapColor, type GraphNode } from './entityGraph';
import { fitClearOfPanels } from './graphFit';
import { GraphEdge } from './GraphEdge';
import { DocumentNode, EntityNode } from './GraphNodes';

export interface EntityNetworkGraphProps {
  documentId: string;
  documentName: string;
  onOpenDocument: (id: string) => void;
  height?: number;
}

const nodeTypes: NodeTypes = { document: DocumentNode, entity: EntityNode };
const edgeTypes: EdgeTypes = { default: GraphEdge };

function GraphBox({ children }: { children: React.ReactNode }) {
  return (
    <div
      data-graph-box=""
      className="flex h-[300px] flex-col items-center justify-center gap-3 rounded-xl border border-slate-800 bg-gradient-to-br from-slate-950 to-slate-900 text-center text-sm text-slate-300"
    >
      {children}
    </div>
  );
}

// The part of the graph on screen, outlined in the minimap apart from the
// mask's own stroke: the minimap draws the view's rectangle only as the hole
// of its mask. Drawn in the minimap's own drawing, in graph coordinates.
function MinimapViewport({ host }: { host: RefObject<HTMLDivElement | null> }) {
  const [svg, setSvg] = useState<SVGSVGElement | null>(null);
  useEffect(() => {
    setSvg(host.current?.querySelector<SVGSVGElement>('.react-flow__minimap-svg') ?? null);
  }, [host]);
  const x = useStore((s) => -s.transform[0] / s.transform[2]);
  const y = useStore((s) => -s.transform[1] / s.transform[2]);
  const width = useStore((s) => s.width / s.transform[2]);
  const height = useStore((s) => s.height / s.transform[2]);
  if (!svg) return null;
  return createPortal(
    <rect className="entity-graph__minimap-viewport" x={x} y={y} width={width} height={height} pointerEvents="none" />,
    svg,
  );
}

type GraphStore = ReturnType<typeof useStoreApi<GraphNode, Edge>>;

// The fit of the graph to the pane (graphFit.ts): no node under the zoom
// controls or the minimap. Made before anything is painted, from the layout
// sizes the nodes carry from the start (a frame painted at the starting
// viewport costs as much on a large graph as the fitted one); again once the
// view has measured the nodes it draws, as their sizes may differ from the
// layout's; again whenever the pane changes size (the window resized, the
// sidebar shown or hidden), as a view fitted to the old size leaves nodes
// outside it or under a panel; and by the controls' fit button. The size is
// read from the pane itself, as the pane's own size in the store may be
// updated after a resize reaches us.
function fitToPane(store: GraphStore, padding: number) {
  const { panZoom, domNode, nodeLookup, minZoom, maxZoom } = store.getState();
  if (!panZoom || !domNode || nodeLookup.size === 0) return;
  const width = domNode.offsetWidth;
  const height = domNode.offsetHeight;
  if (!width || !height) return;
  const pane = domNode.getBoundingClientRect();
  const panels = Array.from(domNode.querySelectorAll('.react-flow__panel'), (p) => {
    const r = p.getBoundingClientRect();
    return { left: r.left - pane.left, top: r.top - pane.top, right: r.right - pane.left, bottom: r.bottom - pane.top };
  }).filter((p) => p.right > p.left && p.bottom > p.top);
  const nodes = Array.from(nodeLookup.values(), (n) => ({
    ...n.internals.positionAbsolute,
    width: n.measured.width ?? n.width ?? 0,
    height: n.measured.height ?? n.height ?? 0,
  }));
  void panZoom.setViewport(fitClearOfPanels({ nodes, width, height, panels, minZoom, maxZoom, padding }));
}

// The nodes' sizes, which only a measurement changes (a drag moves a node, it
// does not resize it).
function sizesOf(store: GraphStore): string {
  return Array.from(store.getState().nodeLookup.values(), (n) => `${n.measured.width}x${n.measured.height}`).join();
}

// Runs after the pane has made its pan and zoom and read its size (its
// effects come first, as it is drawn before the view's children).
function FitClearOfPanels({ padding }: { padding: number }) {
  const store = useStoreApi<GraphNode, Edge>();
  useEffect(() => {
    fitToPane(store, padding);
    // Once, at the first measurement, as the view's own fit would.
    const laidOut = sizesOf(store);
    const unsubscribe = store.subscribe(() => {
      if (sizesOf(store) === laidOut) return;
      unsubscribe();
      fitToPane(store, padding);
    });
    const pane = store.getState().domNode;
    let last = pane ? { width: pane.offsetWidth, height: pane.offsetHeight } : null;
    const observer = new ResizeObserver(() => {
      if (!pane || !last) return;
      const size = { width: pane.offsetWidth, height: pane.offsetHeight };
      if (!size.width || !size.height || (size.width === last.width && size.height === last.height)) return;
      last = size;
      fitToPane(store, padding);
    });
    if (pane) observer.observe(pane);
    return () => {
      unsubscribe();
      observer.disconnect();
    };
  }, [store, padding]);
  return null;
}

// The controls' fit button, making the same fit as the view's load.
function FitButton({ padding }: { padding: number }) {
  const store = useStoreApi<GraphNode, Edge>();
  return (
    <ControlButton className="react-flow__controls-fitview" title="Fit View" aria-label="Fit View" onClick={() => fitToPane(store, padding)}>
      <svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" aria-hidden>
        <path d="M0 0h11v4H4v7H0zM21 0h11v11h-4V4h-7zM32 32H21v-4h7v-7h4zM0 32V21h4v7h7v4z" />
      </svg>
    </ControlButton>
  );
}

// The view scales its nodes with the zoom, and a node's focus ring with it:
// the focused node is told the zoom (--graph-zoom, which entityGraph.css
// divides the ring by) so that its ring stays 2 px on screen. Only that node
// is touched, so a zoom restyles nothing else.
function FocusRingScale({ host }: { host: RefObject<HTMLDivElement | null> }) {
  const zoom = useStore((s) => s.transform[2]);
  const latest = useRef(zoom);
  latest.current = zoom;
  useEffect(() => {
    const box = host.current;
    if (!box) return;
    const isNode = (t: EventTarget | null): t is HTMLElement => t instanceof HTMLElement && t.classList.contains('react-flow__node');
    const onIn = (e: FocusEvent) => {
      if (isNode(e.target)) e.target.style.setProperty('--graph-zoom', String(latest.current));
    };
    const onOut = (e: FocusEvent) => {
      if (isNode(e.target)) e.target.style.removeProperty('--graph-zoom');
    };
    box.addEventListener('focusin', onIn);
    box.addEventListener('focusout', onOut);
    return () => {
      box.removeEventListener('focusin', onIn);
      box.removeEventListener('focusout', onOut);
    };
  }, [host]);
  useEffect(() => {
    const active = document.activeElement;
    if (active instanceof HTMLElement && host.current?.contains(active) && active.classList.contains('react-flow__node'))
      active.style.setProperty('--graph-zoom', String(zoom));
  }, [zoom, host]);
  return null;
}

interface LaidOutGraph {
  nodes: GraphNode[];
  edges: Edge[];
}

// Laid out once for each reply: the view mounts afresh for every loaded
// network and owns the nodes from then on (dragging moves them inside the
// view), so nothing of ours re-renders while the view moves or measures.
function layOut(network: EntityNetwork, open: (id: string) => void): LaidOutGraph {
  // Timed for the benchmark of large networks (performance entries "entity-graph layout").
  performance.mark('entity-graph layout start');
  const edges = buildGraphEdges(network);
  const nodes = layoutEntityGraph(buildGraphNodes(network, open), edges);
  performance.measure('entity-graph layout', 'entity-graph layout start');
  return { nodes, edges };
}

const FIT_PADDING = 0.2;
const START_VIEWPORT = { x: 0, y: 0, zoom: 0.8 };
const HIDE_ATTRIBUTION = { hideAttribution: true };
const MINIMAP_SIZE = { width: 120, height: 80 };

function GraphView({ network, height, onOpenDocument }: { network: EntityNetwork; height: number; onOpenDocument: (id: string) => void }) {
  // Nodes open documents through the latest callback, so a new callback needs no new layout.
  const open = useRef(onOpenDocument);
  open.current = onOpenDocument;
  const [graph] = useState(() => layOut(network, (id) => open.current(id)));
  const box = useRef<HTMLDivElement>(null);
  return (
    <div
      ref={box}
      data-entity-graph=""
      className="entity-graph overflow-hidden rounded-xl border border-slate-800 bg-gradient-to-br from-slate-950 via-slate-900 to-slate-950"
      style={{ height, minHeight: 350 }}
    >
      <ReactFlow<GraphNode, Edge>
        defaultNodes={graph.nodes}
        defaultEdges={graph.edges}
        nodeTypes={nodeTypes}
        edgeTypes={edgeTypes}
        onlyRenderVisibleElements
        minZoom={0.3}
        maxZoom={1.5}
        defaultViewport={START_VIEWPORT}
        nodesDraggable
        nodesConnectable={false}
        edgesFocusable={false}
        proOptions={HIDE_ATTRIBUTION}
        colorMode="dark"
      >
        <Background variant={BackgroundVariant.Dots} color="#1f2937" gap={16} />
        <Controls position="bottom-left" showInteractive={false} showFitView={false}>
          <FitButton padding={FIT_PADDING} />
        </Controls>
        <MiniMap position="bottom-right" pannable zoomable nodeColor={minimapColor} bgColor="#020617d1" maskColor="#0f172aa6" maskStrokeColor="#94a3b866" style={MINIMAP_SIZE} />
        <MinimapViewport host={box} />
        <FitClearOfPanels padding={FIT_PADDING} />
        <FocusRingScale host={box} />
      </ReactFlow>
    </div>
  );
}

function NetworkLoader({ documentId, onOpenDocument, height = 520 }: EntityNetworkGraphProps) {
  const [network, setNetwork] = useState<EntityNetwork | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  // Each reply gets a view of its own (see GraphView).
  const [replies, setReplies] = useState(0);

  useEffect(() => {
    let live = true;
    setLoading(true);
    setError(null);
    api
      .getEntityNetwork(documentId, 10)
      .then((n) => {
        if (!live) return;
        performance.mark('entity-graph reply');
        setNetwork(n);
        setReplies((r) => r + 1);
        setLoading(false);
      })
      .catch((e) => {
        if (!live) return;
        console.error('[EntityNetworkGraph] Failed to load entity network:', e);
        setError(exceptionText(e, 'Failed to load entity network'));
        setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [documentId]);

  if (loading)
    return (
      <GraphBox>
        <Spinner className="h-6 w-6 border-sky-400 border-t-transparent" />
        <span>Loading entity graph...</span>
      </GraphBox>
    );
  if (error)
    return (
      <GraphBox>
        <span className="text-rose-400">{error}</span>
      </GraphBox>
    );
  if (!network || network.nodes.length <= 1)
    return (
      <GraphBox>
        <span className="font-medium text-slate-200">No entity connections found.</span>
        <span className="text-xs text-slate-400">Entities will appear here once documents are processed.</span>
      </GraphBox>
    );
  return <GraphView key={replies} network={network} height={height} onOpenDocument={onOpenDocument} />;
}

export function EntityNetworkGraph(props: EntityNetworkGraphProps) {
  return (
    <ReactFlowProvider>
      <NetworkLoader {...props} />
    </ReactFlowProvider>
  );
}
