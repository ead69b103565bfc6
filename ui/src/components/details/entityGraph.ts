import { Position, type Edge, type Node } from '@xyflow/react';
import type { EntityNetwork, NetworkNode } from '../../lib/types';
import { layeredLayout } from './layeredLayout';

export interface EntityColors {
  fill: string;
  border: string;
  label: string;
  icon: string;
  minimap: string;
}

export const ENTITY_COLORS: Record<'person' | 'organization' | 'location' | 'date' | 'amount' | 'topic', EntityColors> = {
  person: { fill: 'bg-sky-950/40', border: 'border-sky-700/50', label: 'text-sky-100', icon: 'text-sky-300', minimap: '#38bdf8' },
  organization: {
    fill: 'bg-indigo-950/40',
    border: 'border-indigo-700/50',
    label: 'text-indigo-100',
    icon: 'text-indigo-300',
    minimap: '#818cf8',
  },
  location: { fill: 'bg-teal-950/40', border: 'border-teal-700/50', label: 'text-teal-100', icon: 'text-teal-300', minimap: '#2dd4bf' },
  date: { fill: 'bg-amber-950/35', border: 'border-amber-700/50', label: 'text-amber-100', icon: 'text-amber-300', minimap: '#fbbf24' },
  amount: {
    fill: 'bg-emerald-950/35',
    border: 'border-emerald-700/50',
    label: 'text-emerald-100',
    icon: 'text-emerald-300',
    minimap: '#34d399',
  },
  topic: { fill: 'bg-slate-900/70', border: 'border-slate-700/60', label: 'text-slate-100', icon: 'text-slate-300', minimap: '#94a3b8' },
};

export function entityColors(type: string | null | undefined): EntityColors {
  return type && Object.hasOwn(ENTITY_COLORS, type) ? ENTITY_COLORS[type as keyof typeof ENTITY_COLORS] : ENTITY_COLORS.topic;
}

// A type literal, not the interface: node data must be a plain record.
export type GraphNodeData = { [K in keyof NetworkNode]: NetworkNode[K] } & { onOpen?: () => void };
export type GraphNode = Node<GraphNodeData, 'document' | 'entity'>;

export const DOCUMENT_SIZE = { width: 200, height: 60 };
export const ENTITY_SIZE = { width: 160, height: 60 };
const NODE_SEPARATION = 80;
const RANK_SEPARATION = 120;

// The id of the document a document node stands for: the node id without its
// first "doc-".
export function documentIdOfNode(nodeId: string): string {
  return nodeId.replace('doc-', '');
}

// A node's name for assistive technology: the lines it shows.
export function nodeName(n: NetworkNode): string {
  const count = n.type === 'document' ? null : entityCountLine(n.documentCount);
  return [n.label, n.type === 'document' && n.isCurrent ? 'Current Document' : null, count].filter(Boolean).join(', ');
}

export function entityCountLine(documentCount: number | null | undefined): string | null {
  return typeof documentCount === 'number' && documentCount > 1 ? `${documentCount} documents` : null;
}

export function buildGraphNodes(network: EntityNetwork, open: (documentId: string) => void): GraphNode[] {
  return network.nodes.map((n) => {
    const kind = n.type === 'document' ? 'document' : 'entity';
    const data: GraphNodeData = { ...n };
    if (kind === 'document' && !n.isCurrent) {
      const target = documentIdOfNode(n.id);
      data.onOpen = () => open(target);
    }
    return { id: n.id, type: kind, data, position: { x: 0, y: 0 }, ariaLabel: nodeName(n) };
  });
}

// Edges are drawn, not reached: the keyboard goes from node to node (the
// view is told edgesFocusable false), and an edge is named by the nodes it
// joins, not by their ids.
export function buildGraphEdges(network: EntityNetwork): Edge[] {
  const labels = new Map(network.nodes.map((n) => [n.id, n.label]));
  return network.edges.map((e, i) => {
    const strong = e.confidence > 0.9;
    return {
      id: `edge-${i}`,
      source: e.source,
      target: e.target,
      ariaLabel: `Edge from ${labels.get(e.source) ?? e.source} to ${labels.get(e.target) ?? e.target}`,
      animated: strong,
      // Edges do nothing when pressed: no wide invisible stroke to catch the pointer.
      interactionWidth: 0,
      style: strong ? { strokeWidth: 2, stroke: '#64748b' } : { strokeWidth: 1.5, stroke: '#cbd5e1' },
    };
  });
}

// The graph view's handle: 6 px square, centred on the middle of its side.
const HANDLE = 6;

// Until the view has drawn and measured a node, the node is taken to be of its
// layout size with its two handles in the middle of the sides. Every node is
// then sized from the start: the view fits the graph at once and draws only
// the nodes and edges inside it (a node comes into the page, and is measured,
// when the view reaches it), where it would otherwise draw and measure all of
// them before the first fit. Off the view, an edge ends at the assumed handle.
function assumedGeometry(size: { width: number; height: number }): Pick<GraphNode, 'measured' | 'handles'> {
  const y = size.height / 2 - HANDLE / 2;
  return {
    measured: { ...size },
    handles: [
      { type: 'target', position: Position.Left, x: -HANDLE / 2, y, width: HANDLE, height: HANDLE },
      { type: 'source', position: Position.Right, x: size.width - HANDLE / 2, y, width: HANDLE, height: HANDLE },
    ],
  };
}

// Layers from left to right; each node's top-left corner is its computed
// centre less half its size.
export function layoutEntityGraph(nodes: GraphNode[], edges: Edge[]): GraphNode[] {
  const sizeOf = (n: GraphNode) => (n.type === 'document' ? DOCUMENT_SIZE : ENTITY_SIZE);
  const centres = layeredLayout(
    nodes.map((n) => ({ id: n.id, ...sizeOf(n) })),
    edges,
    { nodeSeparation: NODE_SEPARATION, rankSeparation: RANK_SEPARATION },
  );
  return nodes.map((n, i) => {
    const { x, y } = centres[i]!;
    const size = sizeOf(n);
    return { ...n, position: { x: x - size.width / 2, y: y - size.height / 2 }, ...assumedGeometry(size) };
  });
}

export function minimapColor(node: { type?: string; data?: unknown }): string {
  const data = node.data as Partial<GraphNodeData> | undefined;
  if (node.type === 'document') return data?.isCurrent ? '#38bdf8' : '#64748b';
  const type = data?.entityType;
  return type && Object.hasOwn(ENTITY_COLORS, type) ? ENTITY_COLORS[type as keyof typeof ENTITY_COLORS].minimap : '#9ca3af';
}
