import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DocumentInsights, DocumentWithInsights } from '../../lib/types';
import { useDocumentStore } from '../../stores/documentStore';
import { useUiStore } from '../../stores/uiStore';
import { deferred, flush, installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { doc } from '../../test/fixtures';
import { DocumentDetails } from './DocumentDetails';

const INSIGHTS: DocumentInsights = {
  summary: 'Summary <img src=x onerror=alert(1)>',
  keyPoints: ['Point one'],
  actionItems: ['Do it'],
  documentType: 'Invoice',
  businessContext: 'Finance',
  priority: 'high',
  topics: [],
  entities: { people: ['Bob'], organizations: ['Acme'], dates: [], amounts: ['$5'] },
  sentiment: '',
  riskFactors: [],
  opportunities: [],
  confidence: 0.5,
};

const full = (id: string, over: Partial<DocumentWithInsights> = {}): DocumentWithInsights => ({
  ...doc(id),
  file_size: 2048,
  page_count: 3,
  processed_at: null,
  extracted_text: '',
  insights: INSIGHTS,
  entities: [],
  ...over,
});

let bridge: FakeBridge;
let handler: (cmd: string, args: Record<string, unknown>) => unknown;
const EMPTY_NETWORK = { success: true, data: { nodes: [], edges: [] } };

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  handler = (cmd, args) => {
    switch (cmd) {
      case 'get_entity_network':
        return EMPTY_NETWORK;
      case 'get_related_documents':
        return { success: true, data: [] };
      case 'get_chat_sessions':
        return [];
      case 'get_document':
        return full(args.id as string, { insights: { ...INSIGHTS, summary: `reloaded ${args.id as string}` } });
      default:
        return null;
    }
  };
  bridge = installFakeBridge((cmd, args) => handler(cmd, args));
  useDocumentStore.setState({ selectedDocument: null, documents: [], selectedIds: new Set() });
  useUiStore.setState({ detailPanelOpen: true });
});
afterEach(() => vi.restoreAllMocks());

async function show(d: DocumentWithInsights | null) {
  useDocumentStore.setState({ selectedDocument: d });
  const view = render(<DocumentDetails />);
  await act(flush);
  return view;
}

const calls = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd);

describe('DocumentDetails forms', () => {
  it('without a document: the title and the back button', async () => {
    await show(null);
    expect(screen.getByText('Document Details')).toBeTruthy();
    expect(screen.getByText('Select a document to view details')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Back'));
    expect(useUiStore.getState().detailPanelOpen).toBe(false);
  });

  it('while processing: the spinner and "Analyzing <file>"', async () => {
    await show(full('p', { status: 'processing' }));
    expect(screen.getByText('Processing document')).toBeTruthy();
    expect(screen.getByText('Details will be available once processing completes.')).toBeTruthy();
    expect(screen.getByText('Analyzing p.pdf')).toBeTruthy();
    expect(bridge.calls).toEqual([]);
  });

  it('ready: the nine blocks in order, with model text shown literally', async () => {
    await show(full('r'));
    expect(screen.getByText('Documents / r.pdf')).toBeTruthy();
    const blocks = Array.from(document.querySelectorAll('[data-block], [data-related-documents], [data-chat-panel]')).map(
      (e) => e.getAttribute('data-block') ?? (e.hasAttribute('data-chat-panel') ? 'chat' : 'related'),
    );
    expect(blocks).toEqual(['file', 'quality', 'analysis', 'key-points', 'action-items', 'entities', 'network', 'related', 'stats', 'chat']);
    expect(document.querySelector('[data-file-line]')!.textContent).toBe('PDF•2.0 KB•Completed');
    expect(screen.getByText('Good (50%)')).toBeTruthy();
    expect(screen.getByText('Coverage 60%')).toBeTruthy();
    expect(document.querySelector('[data-summary]')!.textContent).toBe('Summary <img src=x onerror=alert(1)>');
    expect(document.querySelector('img')).toBeNull();
    expect(Array.from(document.querySelectorAll('[data-entity-group]')).map((g) => g.getAttribute('data-entity-group'))).toEqual([
      'Organizations',
      'People',
      'Amounts',
    ]);
    expect(screen.getByText('Last Processed').nextElementSibling!.textContent).toBe('—');
    expect(calls('get_related_documents')[0]!.args).toEqual({ documentId: 'r', limit: 6 });
    expect(calls('get_entity_network')[0]!.args).toEqual({ documentId: 'r', limit: 10 });
  });

  it('falls back on the snake-case type and shows "N/A" pages, no quality card at confidence 0', async () => {
    const legacy = { ...INSIGHTS, documentType: '', confidence: 0, document_type: 'Contract' } as DocumentInsights;
    await show(full('l', { insights: legacy, page_count: 0 }));
    expect(screen.getByText('Document Type').nextElementSibling!.textContent).toBe('Contract');
    expect(document.querySelector('[data-type-chip]')!.textContent).toBe('Contract');
    expect(screen.getAllByText('N/A')).toHaveLength(2);
    expect(document.querySelector('[data-block="quality"]')).toBeNull();
  });

  it('without insights: the empty texts', async () => {
    await show(full('e', { insights: null }));
    expect(screen.getByText('No AI insights available yet')).toBeTruthy();
    expect(screen.getByText('No key points available.')).toBeTruthy();
    expect(screen.getByText('No action items available.')).toBeTruthy();
    expect(screen.getByText('Document Type').nextElementSibling!.textContent).toBe('Unknown');
  });
});

describe('DocumentDetails regeneration', () => {
  it.each([
    ['a refusal', () => ({ success: true, data: { success: false, insights: null, error: 'The AI engine is not running' } }), 'The AI engine is not running'],
    ['a refusal without text', () => ({ success: true, data: { success: false, insights: null, error: null } }), 'Failed to generate insights'],
    ['a failed call', () => Promise.reject(new Error('bridge gone')), 'bridge gone'],
    ['a failed call without an exception', () => Promise.reject({ code: 'X' }), 'Unknown error'],
  ])('%s keeps the old analysis with the error above the button', async (_, outcome, text) => {
    await show(full('r'));
    const base = handler;
    handler = (cmd, args) => (cmd === 'generate_document_insights' ? outcome() : base(cmd, args));
    fireEvent.click(screen.getByText('Regenerate Insights'));
    await act(flush);
    expect(screen.getByText(text)).toBeTruthy();
    expect(document.querySelector('[data-summary]')!.textContent).toContain('Summary');
    expect(calls('get_document')).toEqual([]);
  });

  it('reloads the document, its network and related list after success', async () => {
    await show(full('r'));
    const pending = deferred<unknown>();
    const base = handler;
    handler = (cmd, args) => (cmd === 'generate_document_insights' ? pending.promise : base(cmd, args));
    fireEvent.click(screen.getByText('Regenerate Insights'));
    expect(screen.getByText('Regenerating...').closest('button')!.disabled).toBe(true);
    await act(async () => {
      pending.resolve({ success: true, data: { success: true, insights: INSIGHTS, error: null } });
      await flush();
      await flush();
    });
    expect(calls('get_document').map((c) => c.args)).toEqual([{ id: 'r' }]);
    expect(document.querySelector('[data-summary]')!.textContent).toBe('reloaded r');
    expect(calls('get_entity_network')).toHaveLength(2);
    expect(calls('get_related_documents')).toHaveLength(2);
    expect(screen.getByText('Regenerate Insights')).toBeTruthy();
  });

  it('belongs to its document: another document open meanwhile is not reloaded nor marked', async () => {
    await show(full('a'));
    const pending = deferred<unknown>();
    const base = handler;
    handler = (cmd, args) => (cmd === 'generate_document_insights' ? pending.promise : base(cmd, args));
    fireEvent.click(screen.getByText('Regenerate Insights'));
    await act(async () => {
      useDocumentStore.setState({ selectedDocument: full('b') });
      await flush();
    });
    expect(screen.getByText('Regenerate Insights')).toBeTruthy();
    await act(async () => {
      pending.resolve({ success: true, data: { success: false, insights: null, error: 'late refusal' } });
      await flush();
    });
    expect(screen.queryByText('late refusal')).toBeNull();
    expect(calls('get_document')).toEqual([]);
  });
});

describe('DocumentDetails opening from the related list', () => {
  it('fetches the pressed document and keeps the panel open', async () => {
    const base = handler;
    handler = (cmd, args) =>
      cmd === 'get_related_documents' && args.documentId === 'a'
        ? { success: true, data: [{ id: 'b', filename: 'b.pdf', sharedEntityCount: 1, sharedEntities: ['Acme'] }] }
        : base(cmd, args);
    await show(full('a'));
    fireEvent.click(screen.getByText('b.pdf'));
    await act(flush);
    expect(calls('get_document').map((c) => c.args)).toEqual([{ id: 'b' }]);
    expect(screen.getByText('Documents / b.pdf')).toBeTruthy();
    expect(useUiStore.getState().detailPanelOpen).toBe(true);
  });
});
