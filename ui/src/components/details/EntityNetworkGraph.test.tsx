import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { EntityNetwork } from '../../lib/types';
import { deferred, flush, installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { EntityNetworkGraph } from './EntityNetworkGraph';

const NETWORK: EntityNetwork = {
  nodes: [
    { id: 'doc-a', label: 'a.pdf', type: 'document', entityType: null, documentCount: null, isCurrent: true },
    { id: 'ent-1', label: 'Acme', type: 'entity', entityType: 'organization', documentCount: 2, isCurrent: null },
    { id: 'ent-2', label: 'Bob', type: 'entity', entityType: 'person', documentCount: 1, isCurrent: null },
    { id: 'doc-b', label: 'b.pdf', type: 'document', entityType: null, documentCount: null, isCurrent: false },
  ],
  edges: [
    { source: 'doc-a', target: 'ent-1', confidence: 1 },
    { source: 'doc-a', target: 'ent-2', confidence: 0.5 },
    { source: 'ent-1', target: 'doc-b', confidence: 1 },
  ],
};

// The graph view measures its box and its nodes, and fits the view once it
// has measured them; the test page has no layout engine. Every element is
// given a size, and is measured once it is observed.
beforeAll(() => {
  for (const [name, size] of [['offsetWidth', 1000], ['offsetHeight', 520]] as const) {
    Object.defineProperty(HTMLElement.prototype, name, { configurable: true, get: () => size });
  }
  globalThis.ResizeObserver = class {
    constructor(private readonly measured: ResizeObserverCallback) {}
    observe(target: Element) {
      queueMicrotask(() => this.measured([{ target } as ResizeObserverEntry], this as unknown as ResizeObserver));
    }
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  (globalThis as { DOMMatrixReadOnly?: unknown }).DOMMatrixReadOnly ??= class {
    m22 = 1;
  };
});

let bridge: FakeBridge;
let reply: unknown;
beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  reply = { success: true, data: NETWORK };
  bridge = installFakeBridge(() => reply);
});
afterEach(() => vi.restoreAllMocks());

async function mount(open = vi.fn(), id = 'a') {
  const view = render(<EntityNetworkGraph documentId={id} documentName={`${id}.pdf`} onOpenDocument={open} height={520} />);
  await act(flush);
  return view;
}

describe('EntityNetworkGraph', () => {
  it('draws the network; a related document opens, the current one does nothing', async () => {
    const open = vi.fn();
    await mount(open);
    expect(bridge.calls[0]).toEqual({ cmd: 'get_entity_network', args: { documentId: 'a', limit: 10 } });
    expect(screen.getByText('Current Document')).toBeTruthy();
    expect(screen.getByText('2 documents')).toBeTruthy();
    expect(screen.queryByText('1 documents')).toBeNull();
    fireEvent.click(screen.getByText('a.pdf'));
    expect(open).not.toHaveBeenCalled();
    fireEvent.click(screen.getByText('b.pdf'));
    expect(open).toHaveBeenCalledWith('b');
    expect(document.querySelector('.react-flow__minimap')).toBeTruthy();
    expect(document.querySelector('.react-flow__controls')).toBeTruthy();
    expect(document.querySelector('.react-flow__controls-interactive')).toBeNull();
    expect(screen.getAllByRole('button', { name: /^(Zoom In|Zoom Out|Fit View)$/ }).map((b) => b.getAttribute('aria-label'))).toEqual([
      'Zoom In',
      'Zoom Out',
      'Fit View',
    ]);
    expect(document.querySelector('.react-flow__attribution')).toBeNull();
  });

  it.each([
    ['no nodes', { nodes: [], edges: [] }],
    ['one node', { nodes: NETWORK.nodes.slice(0, 1), edges: [] }],
  ])('shows the empty box for %s', async (_, network) => {
    reply = { success: true, data: network };
    await mount();
    expect(screen.getByText('No entity connections found.')).toBeTruthy();
    expect(screen.getByText('Entities will appear here once documents are processed.')).toBeTruthy();
  });

  it.each([
    [new Error('no such document'), 'no such document'],
    ['refused', 'Failed to load entity network'],
  ])('shows a failure in rose: %j', async (failure, text) => {
    bridge.setHandler(() => Promise.reject(failure));
    await mount();
    expect(screen.getByText(text).className).toContain('text-rose');
  });

  it('drops a network that arrives after the document changed', async () => {
    const late = deferred<unknown>();
    bridge.setHandler((_, args) => (args.documentId === 'a' ? late.promise : { success: true, data: { nodes: [], edges: [] } }));
    const view = render(<EntityNetworkGraph documentId="a" documentName="a.pdf" onOpenDocument={() => {}} />);
    expect(screen.getByText('Loading entity graph...')).toBeTruthy();
    view.rerender(<EntityNetworkGraph documentId="b" documentName="b.pdf" onOpenDocument={() => {}} />);
    await act(flush);
    await act(async () => {
      late.resolve({ success: true, data: NETWORK });
      await flush();
    });
    expect(screen.queryByText('Current Document')).toBeNull();
    expect(screen.getByText('No entity connections found.')).toBeTruthy();
  });
});
