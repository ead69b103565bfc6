import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Document } from '../../lib/types';
import { buildFolderTree, useFolderStore } from '../../stores/folderStore';
import { SEARCH_DELAY_MS, useDocumentStore } from '../../stores/documentStore';
import { useToastStore } from '../../stores/toastStore';
import { useUiStore } from '../../stores/uiStore';
import { doc } from '../../test/fixtures';
import { flush, installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { DocumentList } from './DocumentList';

let bridge: FakeBridge;
const five = () => ['a', 'b', 'c', 'd', 'e'].map((id) => doc(id));

function setup(documents: Document[], opts: { viewMode?: 'grid' | 'list'; folder?: string | null; width?: number } = {}) {
  useDocumentStore.setState({
    documents,
    totalDocuments: documents.length,
    listTotal: documents.length,
    selectedIds: new Set(),
    importQueue: [],
    searchQuery: '',
    listQuery: '',
    hasMore: false,
  });
  useFolderStore.setState({
    currentFolderId: opts.folder ?? null,
    folders: buildFolderTree([
      { id: 'f1', name: 'Taxes', created_at: '' },
      { id: 'f2', name: 'Inner', parent_id: 'f1', created_at: '' },
    ]),
  });
  useUiStore.setState({ viewMode: opts.viewMode ?? 'grid', detailPanelOpen: false });
  render(<DocumentList aiEngineRunning />);
  const area = document.querySelector('[data-document-list]') as HTMLElement;
  if (opts.width !== undefined) Object.defineProperty(area, 'clientWidth', { value: opts.width, configurable: true });
  return area;
}

const focusIndex = () => {
  const item = document.querySelector('[data-focused]');
  return item ? Number(item.closest('[data-index]')!.getAttribute('data-index')) : -1;
};
const selected = () => [...useDocumentStore.getState().selectedIds].sort();
const deletes = () => bridge.calls.filter((c) => c.cmd === 'delete_document').map((c) => c.args.id);
const key = (el: Element, k: string, extra: object = {}) => fireEvent.keyDown(el, { key: k, ...extra });

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  useToastStore.setState({ toasts: [] });
  bridge = installFakeBridge((cmd) => {
    if (cmd === 'get_documents') return { items: useDocumentStore.getState().documents, total: 0, offset: 0, limit: 50, has_more: false };
    if (cmd === 'check_model_readiness') return { can_import: true, processing_ready: true, chat_ready: true, embeddings_ready: true, missing_assignments: [], recommendations: [] };
    return null;
  });
});

describe('DocumentList keys', () => {
  it('focus on entry picks the first; a 900 px grid moves down by 4; arrows clamp', () => {
    const area = setup([...five(), doc('f'), doc('g')], { width: 900 });
    fireEvent.focus(area);
    expect(focusIndex()).toBe(0);
    key(area, 'ArrowDown');
    expect(focusIndex()).toBe(4);
    key(area, 'ArrowDown');
    expect(focusIndex()).toBe(6);
    key(area, 'ArrowRight');
    expect(focusIndex()).toBe(6);
    key(area, 'ArrowUp');
    expect(focusIndex()).toBe(2);
    key(area, 'Escape');
    expect(focusIndex()).toBe(-1);
  });

  it('before layout the grid moves by 4; the list moves by 1', () => {
    let area = setup(five());
    fireEvent.focus(area);
    key(area, 'ArrowDown');
    expect(focusIndex()).toBe(4);
    document.body.innerHTML = '';
    area = setup(five(), { viewMode: 'list', width: 900 });
    fireEvent.focus(area);
    key(area, 'ArrowDown');
    expect(focusIndex()).toBe(1);
  });

  it('Space, Shift+Space, Ctrl+A toggling, Enter opens a ready document', async () => {
    const area = setup(five());
    fireEvent.focus(area);
    key(area, ' ');
    expect(selected()).toEqual(['a']);
    key(area, 'ArrowRight');
    key(area, ' ', { shiftKey: true });
    expect(selected()).toEqual(['a', 'b']);
    key(area, 'a', { ctrlKey: true });
    expect(selected()).toEqual(['c', 'd', 'e']);
    await act(async () => {
      key(area, 'Enter');
      await flush();
    });
    expect(bridge.calls.filter((c) => c.cmd === 'get_document').map((c) => c.args.id)).toEqual(['b']);
    expect(useUiStore.getState().detailPanelOpen).toBe(true);
  });

  it('Delete removes the three selected at once, without asking', async () => {
    const area = setup(five());
    useDocumentStore.setState({ selectedIds: new Set(['a', 'c', 'e']) });
    await act(async () => {
      key(area, 'Delete');
      await flush();
    });
    expect(deletes().sort()).toEqual(['a', 'c', 'e']);
    expect(useDocumentStore.getState().documents.map((d) => d.id)).toEqual(['b', 'd']);
  });

  it('after a deletion a focus past the end deletes and opens nothing', async () => {
    const area = setup(five());
    fireEvent.focus(area);
    for (let i = 0; i < 4; i++) key(area, 'ArrowRight');
    await act(async () => {
      key(area, 'Backspace');
      await flush();
    });
    expect(deletes()).toEqual(['e']);
    await act(async () => {
      key(area, 'Backspace');
      key(area, 'Enter');
      key(area, ' ');
      await flush();
    });
    expect(deletes()).toEqual(['e']);
    expect(selected()).toEqual([]);
    expect(bridge.calls.some((c) => c.cmd === 'get_document')).toBe(false);
  });

  it('Backspace typed in the move dialog or on a button deletes nothing', async () => {
    const area = setup(five());
    useDocumentStore.setState({ selectedIds: new Set(['a']) });
    key(screen.getAllByRole('button', { name: 'Document actions' })[1], 'Backspace');
    // The dialog lives in a portal; React still passes its events to the list.
    await act(async () => {
      fireEvent.keyDown(screen.getAllByRole('button', { name: 'Document actions' })[1], { key: 'Enter' });
      await flush();
    });
    const menu = screen.getByRole('menu');
    key(menu, 'Backspace');
    fireEvent.click(within(menu).getByText('Move to Folder'));
    await act(flush);
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('Move to Folder')).toBeTruthy();
    key(dialog, 'Backspace');
    await act(flush);
    expect(deletes()).toEqual([]);
    expect(area).toBeTruthy();
  });

  // The page's focus on a control inside the list (a failed item's Reprocess,
  // a menu's button, the import button) is that control's own mark: no
  // document is marked besides it, and the list goes on where it was once the
  // focus comes back to it.
  it.each(['grid', 'list'] as const)('%s: a document is marked only while the list area itself has the focus', async (viewMode) => {
    const area = setup([doc('a'), { ...doc('b'), status: 'error' }, doc('c')], { viewMode });
    act(() => area.focus());
    expect(focusIndex()).toBe(0);
    key(area, 'ArrowRight');
    expect(focusIndex()).toBe(1);
    const reprocess = document.querySelector<HTMLElement>('[data-document-id="b"] [data-reprocess]')!;
    const actions = screen.getAllByRole('button', { name: 'Document actions' })[0]!;
    for (const control of [reprocess, actions]) {
      act(() => control.focus());
      expect(document.activeElement).toBe(control);
      expect(focusIndex()).toBe(-1);
      act(() => area.focus());
      expect(focusIndex()).toBe(1);
    }
    act(() => area.blur());
    expect(focusIndex()).toBe(-1);
    act(() => area.focus());
    expect(focusIndex()).toBe(1);
    key(area, 'ArrowLeft');
    expect(focusIndex()).toBe(0);
  });
});

describe('pressing documents', () => {
  it('a plain press on a ready document selects and opens it; Shift adds without opening', async () => {
    setup(five());
    await act(async () => {
      fireEvent.click(document.querySelector('[data-document-id="b"]')!);
      await flush();
    });
    expect(selected()).toEqual(['b']);
    expect(useUiStore.getState().detailPanelOpen).toBe(true);
    useUiStore.setState({ detailPanelOpen: false });
    fireEvent.click(document.querySelector('[data-document-id="c"]')!, { shiftKey: true });
    expect(selected()).toEqual(['b', 'c']);
    expect(useUiStore.getState().detailPanelOpen).toBe(false);
  });

  it('a failed document is not locked: it selects but never opens; a processing one is dimmed', () => {
    setup([{ ...doc('bad'), status: 'error' }, { ...doc('busy'), status: 'processing' }]);
    const bad = document.querySelector('[data-document-id="bad"]') as HTMLElement;
    expect(bad.className).not.toContain('opacity-60');
    expect(bad.textContent).toContain('Processing failed');
    fireEvent.click(bad);
    expect(selected()).toEqual(['bad']);
    expect(useUiStore.getState().detailPanelOpen).toBe(false);
    const busy = document.querySelector('[data-document-id="busy"]') as HTMLElement;
    expect(busy.className).toContain('pointer-events-none');
    expect(busy.textContent).toContain('Processing...');
    expect(busy.parentElement!.title).toBe('Document details are unavailable while processing completes.');
  });

  it('while the queue is busy: selection cleared, notice shown, a press gives the busy toast', () => {
    setup(five());
    useDocumentStore.setState({ selectedIds: new Set(['a']) });
    act(() => useDocumentStore.setState({ importQueue: [{ documentId: 'x', stage: 'queued', progress: 0 }] }));
    expect(selected()).toEqual([]);
    expect(screen.getByText('Document list is disabled while processing completes.')).toBeTruthy();
    fireEvent.click(document.querySelector('[data-document-id="a"]')!);
    expect(selected()).toEqual([]);
    expect(useToastStore.getState().toasts.map((t) => [t.title, t.variant])).toEqual([
      ['Details unavailable during processing', 'warning'],
    ]);
  });
});

describe('header, filter and list mode', () => {
  it('filter texts, counts of the reply and the selection pruned to what is shown', async () => {
    vi.useFakeTimers();
    const folder = [doc('Tax-2024'), doc('notes'), doc('taxes')];
    bridge.setHandler((cmd, args) => {
      if (cmd !== 'get_documents') return null;
      const q = args.filenameContains === undefined ? '' : String(args.filenameContains).toLowerCase();
      const items = folder.filter((d) => d.filename.toLowerCase().includes(q)).slice(0, Number(args.limit));
      // The program counts beyond the three loaded here.
      return { items, total: items.length + (q ? 40 : 100), offset: 0, limit: args.limit, has_more: true };
    });
    const count = () => document.querySelector('[data-list-count]')!.textContent;
    const type = async (q: string) => {
      act(() => useDocumentStore.getState().setSearchQuery(q));
      await act(() => vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS));
    };
    try {
      setup(folder, { folder: 'f1' });
      expect(document.querySelector('[data-list-title]')!.textContent).toBe('Taxes');
      useDocumentStore.setState({ selectedIds: new Set(['notes', 'taxes']) });
      await type('TAX');
      expect(count()).toBe('· 1 selected');
      expect(selected()).toEqual(['taxes']);
      expect(screen.getByText('(filtered)')).toBeTruthy();
      act(() => useDocumentStore.getState().clearSelection());
      expect(count()).toBe('· 42 documents');
      await type('');
      expect(count()).toBe('· 103 documents');
      expect(screen.queryByText('(filtered)')).toBeNull();
      bridge.setHandler((cmd, args) => (cmd === 'get_documents' ? { items: [], total: args.limit ? 0 : 103, offset: 0, limit: args.limit, has_more: false } : null));
      await type('zzz');
      expect(screen.getByText('No documents found')).toBeTruthy();
      expect(screen.getByText('No documents match "zzz"')).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('the Folder column only under All Documents', () => {
    setup([doc('a', 'f2'), doc('b')], { viewMode: 'list' });
    expect(screen.getByText('Folder')).toBeTruthy();
    expect(screen.getByText('Inner')).toBeTruthy();
    expect(screen.getByText('—')).toBeTruthy();
    document.body.innerHTML = '';
    setup([doc('a', 'f2')], { viewMode: 'list', folder: 'f2' });
    expect(screen.queryByText('Folder')).toBeNull();
  });
});

describe('the move dialog', () => {
  async function openMoveFor(index: number) {
    await act(async () => {
      fireEvent.keyDown(screen.getAllByRole('button', { name: 'Document actions' })[index], { key: 'Enter' });
      await flush();
    });
    fireEvent.click(within(screen.getByRole('menu')).getByText('Move to Folder'));
    await act(flush);
    return screen.getByRole('dialog');
  }
  const moves = () => bridge.calls.filter((c) => c.cmd === 'move_document').map((c) => [c.args.id, c.args.folderId]);

  it.each([
    // selected ids, item whose menu is used (index among unselected triggers), title, moved
    { selected: [] as string[], index: 1, title: 'Move to Folder', moved: ['b'] },
    { selected: ['c', 'd'], index: 0, title: 'Move to Folder', moved: ['a'] },
  ])('selected $selected: $title moves $moved', async ({ selected: ids, index, title, moved }) => {
    setup(five());
    useDocumentStore.setState({ selectedIds: new Set(ids) });
    const dialog = await openMoveFor(index);
    expect(within(dialog).getByRole('heading').textContent).toBe(title);
    await act(async () => {
      fireEvent.click(within(dialog).getByText('Taxes'));
      await flush();
    });
    expect(moves()).toEqual(moved.map((id) => [id, 'f1']));
    expect(bridge.calls.some((c) => c.cmd === 'get_documents')).toBe(true);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a selected document moves the whole selection, to the root as ""', async () => {
    useUiStore.setState({ viewMode: 'list' });
    setup(five(), { viewMode: 'list' });
    useDocumentStore.setState({ selectedIds: new Set(['a', 'b', 'c']) });
    // In list mode every row keeps its menu, selected or not.
    const dialog = await openMoveFor(0);
    expect(within(dialog).getByRole('heading').textContent).toBe('Move to Folder (3 documents)');
    expect(within(dialog).getByText('Inner')).toBeTruthy();
    await act(async () => {
      fireEvent.click(within(dialog).getByText('No Folder (Root)'));
      await flush();
    });
    expect(moves().sort()).toEqual([
      ['a', ''],
      ['b', ''],
      ['c', ''],
    ]);
  });
});

describe('virtual rows', () => {
  function scrollable() {
    const viewport = document.querySelector('[data-radix-scroll-area-viewport]') as HTMLElement;
    let top = 0;
    Object.defineProperty(viewport, 'scrollTop', { get: () => top, set: (v: number) => (top = v), configurable: true });
    // No layout here: the viewport is as high as the virtualiser assumes, the content as high as it says.
    Object.defineProperty(viewport, 'clientHeight', { value: 768, configurable: true });
    Object.defineProperty(viewport, 'scrollHeight', {
      get: () => parseFloat((document.querySelector('[data-virtual-rows]') as HTMLElement).style.height),
      configurable: true,
    });
    viewport.scrollTo = ((opts: ScrollToOptions) => {
      top = opts.top ?? top;
      fireEvent.scroll(viewport);
    }) as typeof viewport.scrollTo;
    return viewport;
  }
  const rendered = () => document.querySelectorAll('[data-document-id]').length;
  const many = (n: number) => Array.from({ length: n }, (_, i) => doc(`d${i}`));

  it.each(['list', 'grid'] as const)('%s: only rows near the viewport are in the page; keys scroll the focused one in', (viewMode) => {
    const area = setup(many(300), { viewMode, width: 900 });
    scrollable();
    expect(rendered()).toBeGreaterThan(10);
    expect(rendered()).toBeLessThan(100);
    fireEvent.focus(area);
    for (let i = 0; i < 30; i++) key(area, 'ArrowDown');
    const expected = viewMode === 'list' ? 30 : 120;
    expect(focusIndex()).toBe(expected);
    expect(document.querySelector(`[data-document-id="d${expected}"]`)!.hasAttribute('data-focused')).toBe(true);
    expect(document.querySelector('[data-document-id="d0"]')).toBeNull();
    expect(rendered()).toBeLessThan(100);
    key(area, ' ');
    expect(selected()).toEqual([`d${expected}`]);
  });

  it('scrolling near the end asks for the next page while there is more; its arrival leaves the scroll alone', async () => {
    bridge = installFakeBridge((cmd, args) => {
      if (cmd !== 'get_documents') return null;
      const items = many(100).slice(Number(args.offset), Number(args.offset) + 50);
      return { items, total: 100, offset: args.offset, limit: 50, has_more: false };
    });
    const area = setup(many(50), { viewMode: 'list' });
    const viewport = scrollable();
    const pages = () => bridge.calls.filter((c) => c.cmd === 'get_documents').map((c) => c.args.offset);
    act(() => useDocumentStore.setState({ hasMore: true }));
    fireEvent.focus(area);
    expect(focusIndex()).toBe(0);
    await act(flush);
    expect(pages()).toEqual([]);
    await act(async () => {
      viewport.scrollTo({ top: 1200 });
      await flush();
    });
    expect(pages()).toEqual([50]);
    expect(useDocumentStore.getState().documents).toHaveLength(100);
    expect(viewport.scrollTop).toBe(1200);
  });
});
