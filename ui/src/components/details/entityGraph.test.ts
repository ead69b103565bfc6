import { describe, expect, it, vi } from 'vitest';
import type { EntityNetwork, NetworkNode } from '../../lib/types';
import {
  buildGraphEdges,
  buildGraphNodes,
  DOCUMENT_SIZE,
  ENTITY_SIZE,
  entityColors,
  ENTITY_COLORS,
  layoutEntityGraph,
  minimapColor,
  entityCountLine,
} from './entityGraph';


const docNode = (id: string, isCurrent: boolean): NetworkNode => ({
  id,
  label: id,
  type: 'document',
  entityType: null,
  documentCount: null,
  isCurrent,
});
const entityNode = (id: string, entityType: NetworkNode['entityType'] = 'person'): NetworkNode => ({
  id,
  label: id,
  type: 'entity',
  entityType,
  documentCount: 2,
  isCurrent: null,
});

// The current document, two entities, and one related document sharing one.
const NETWORK: EntityNetwork = {
  nodes: [docNode('doc-a', true), entityNode('ent-1'), entityNode('ent-2', 'organization'), docNode('doc-b', false)],
  edges: [
    { source: 'doc-a', target: 'ent-1', confidence: 0.95 },
    { source: 'doc-a', target: 'ent-2', confidence: 0.5 },
    { source: 'ent-1', target: 'doc-b', confidence: 1 },
  ],
};

describe('buildGraphEdges', () => {
  it.each([
    [0.9, false, { strokeWidth: 1.5, stroke: '#cbd5e1' }],
    [0.91, true, { strokeWidth: 2, stroke: '#64748b' }],
    [0, false, { strokeWidth: 1.5, stroke: '#cbd5e1' }],
  ])('confidence %s', (confidence, animated, style) => {
    const [edge] = buildGraphEdges({ nodes: [], edges: [{ source: 'a', target: 'b', confidence }] });
    expect(edge).toMatchObject({ id: 'edge-0', source: 'a', target: 'b', animated, style });
  });
  it('numbers edges by their index', () => {
    expect(buildGraphEdges(NETWORK).map((e) => e.id)).toEqual(['edge-0', 'edge-1', 'edge-2']);
  });
});

describe('buildGraphNodes', () => {
  it('gives other documents an open action without the first "doc-", the current one none', () => {
    const open = vi.fn();
    const nodes = buildGraphNodes(
      { nodes: [docNode('doc-a', true), docNode('doc-doc-b', false), docNode('plain', false), entityNode('ent-1')], edges: [] },
      open,
    );
    expect(nodes.map((n) => n.type)).toEqual(['document', 'document', 'document', 'entity']);
    expect(nodes[0]!.data.onOpen).toBeUndefined();
    expect(nodes[3]!.data.onOpen).toBeUndefined();
    nodes[1]!.data.onOpen!();
    nodes[2]!.data.onOpen!();
    expect(open.mock.calls).toEqual([['doc-b'], ['plain']]);
  });
});

describe('layoutEntityGraph', () => {
  const nodes = layoutEntityGraph(buildGraphNodes(NETWORK, () => {}), buildGraphEdges(NETWORK));
  const at = (id: string) => nodes.find((n) => n.id === id)!.position;

  it('runs left to right: document, its entities, the related documents', () => {
    expect(at('ent-1').x).toBeGreaterThan(at('doc-a').x);
    expect(at('ent-2').x).toBeGreaterThan(at('doc-a').x);
    expect(at('doc-b').x).toBeGreaterThan(at('ent-1').x);
    // Entities of one layer share their column and stand apart.
    expect(at('ent-1').x).toBe(at('ent-2').x);
    expect(Math.abs(at('ent-1').y - at('ent-2').y)).toBeGreaterThanOrEqual(ENTITY_SIZE.height + 80);
  });

  it('places each top-left corner at the centre less half the size, layers 120 px apart', () => {
    // Centres of adjacent layers lie half of each width plus the separation apart.
    const docCentre = at('doc-a').x + DOCUMENT_SIZE.width / 2;
    const entityCentre = at('ent-1').x + ENTITY_SIZE.width / 2;
    expect(entityCentre - docCentre).toBe(DOCUMENT_SIZE.width / 2 + 120 + ENTITY_SIZE.width / 2);
    const relatedCentre = at('doc-b').x + DOCUMENT_SIZE.width / 2;
    expect(relatedCentre - entityCentre).toBe(ENTITY_SIZE.width / 2 + 120 + DOCUMENT_SIZE.width / 2);
    expect(Math.min(...nodes.map((n) => n.position.x))).toBe(0);
  });

  it('sizes every node at its layout size, handles in the middle of the sides, until it is measured', () => {
    for (const n of nodes) {
      const size = n.type === 'document' ? DOCUMENT_SIZE : ENTITY_SIZE;
      expect(n.measured).toEqual(size);
      const mid = (h: { x: number; y: number; width?: number; height?: number }) => [h.x + h.width! / 2, h.y + h.height! / 2];
      const target = n.handles!.find((h) => h.type === 'target')!;
      const source = n.handles!.find((h) => h.type === 'source')!;
      expect([target.position, ...mid(target)]).toEqual(['left', 0, size.height / 2]);
      expect([source.position, ...mid(source)]).toEqual(['right', size.width, size.height / 2]);
    }
  });
});

describe('node looks', () => {
  it.each([
    [null, null],
    [1, null],
    [2, '2 documents'],
    [14, '14 documents'],
  ])('count line for %s', (count, text) => expect(entityCountLine(count)).toBe(text));

  it.each([
    [{ type: 'document', data: { isCurrent: true } }, '#38bdf8'],
    [{ type: 'document', data: { isCurrent: false } }, '#64748b'],
    [{ type: 'entity', data: { entityType: 'amount' } }, '#34d399'],
    [{ type: 'entity', data: { entityType: 'weather' } }, '#9ca3af'],
    [{ type: 'entity', data: { entityType: null } }, '#9ca3af'],
  ])('minimap colour of %j', (node, colour) => expect(minimapColor(node)).toBe(colour));

  it('colours an unknown or missing type as a topic', () => {
    expect(entityColors('weather')).toBe(ENTITY_COLORS.topic);
    expect(entityColors(null)).toBe(ENTITY_COLORS.topic);
    expect(entityColors('toString')).toBe(ENTITY_COLORS.topic);
    expect(entityColors('date')).toBe(ENTITY_COLORS.date);
  });
});
