import { act, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useDocumentStore, type ImportQueueEntry } from '../../stores/documentStore';
import { useFolderStore } from '../../stores/folderStore';
import { useUiStore } from '../../stores/uiStore';
import { doc, emptyLibrary } from '../../test/fixtures';
import { flush, installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { AppShell } from '../AppShell';
import { ImportProgressPanel } from './ImportProgressPanel';

const entry = (id: string, progress: number, filename?: string, stage = 'Extracting text'): ImportQueueEntry =>
  filename ? { documentId: id, stage, progress, filename } : { documentId: id, stage, progress };

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  useDocumentStore.setState({ documents: [], importQueue: [] });
});

const text = (sel: string) => document.querySelector(sel)?.textContent;

describe('ImportProgressPanel', () => {
  it('shows nothing while the queue is empty', () => {
    const { container } = render(<ImportProgressPanel />);
    expect(container.innerHTML).toBe('');
  });

  it.each([
    {
      queue: [entry('abcdef123456', 40, 'report.pdf')],
      title: 'Processing report.pdf',
      average: '40% complete',
      items: 1,
      more: null,
    },
    { queue: [entry('known-id-99', 10)], title: 'Processing from-list.pdf', average: '10% complete', items: 1, more: null },
    { queue: [entry('unknown-id-1', 10)], title: 'Processing 1 file', average: '10% complete', items: 1, more: null },
    {
      queue: [entry('a', 10, 'a.pdf'), entry('b', 20, 'b.pdf'), entry('c', 31, 'c.pdf')],
      title: 'Processing 3 files',
      average: '20% complete',
      items: 3,
      more: null,
    },
    {
      queue: [entry('a', 10, 'a.pdf'), entry('b', 20, 'b.pdf'), entry('c', 30, 'c.pdf'), entry('d', 41, 'd.pdf')],
      title: 'Processing 4 files',
      average: '25% complete',
      items: 2,
      more: 'And 2 more...',
    },
  ])('$title with $items items', ({ queue, title, average, items, more }) => {
    useDocumentStore.setState({ importQueue: queue, documents: [{ ...doc('known-id-99'), filename: 'from-list.pdf' }] });
    render(<ImportProgressPanel />);
    expect(text('[data-panel-title]')).toBe(title);
    expect(text('[data-panel-average]')).toBe(average);
    expect(screen.getByText('Document details are locked during processing to keep the app responsive.')).toBeTruthy();
    expect(document.querySelectorAll('[data-queue-item]')).toHaveLength(items);
    if (more) expect(screen.getByText(more)).toBeTruthy();
    else expect(screen.queryByText(/more\.\.\.$/)).toBeNull();
  });

  it('an entry without a file name shows its id and the waiting line; mapped label and bar', () => {
    useDocumentStore.setState({ importQueue: [entry('0123456789abcdef', 33, undefined, 'Running VLM OCR')] });
    render(<ImportProgressPanel />);
    const item = document.querySelector('[data-queue-item]')!;
    expect(item.textContent).toContain('01234567...');
    expect(item.textContent).toContain('33%');
    expect(item.textContent).toContain('Analyzing image');
    expect(item.textContent).toContain('Preparing filename...');
  });
});

describe('the events of one import', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    useFolderStore.setState({ folders: [], currentFolderId: null });
    useUiStore.setState({ settingsPageOpen: false, detailPanelOpen: false, viewMode: 'grid' });
    bridge = installFakeBridge((cmd) =>
      cmd === 'get_documents' ? { items: [doc('d1')], total: 1, offset: 0, limit: 50, has_more: false } : emptyLibrary(cmd),
    );
  });

  it('insights-completed, progress 100 "Complete", processing-completed', async () => {
    render(<AppShell />);
    await act(flush);
    const reloads = () => bridge.calls.filter((c) => c.cmd === 'get_documents').length;
    await act(async () => {
      bridge.emit('document:processing-progress', { document_id: 'd1', progress: 60, stage: 'Generating AI insights', filename: 'x.pdf' });
      await flush();
    });
    expect(document.querySelector('[data-import-panel]')).not.toBeNull();
    const before = reloads();

    await act(async () => {
      bridge.emit('document:insights-completed', { document_id: 'd1', status: 'ready' });
      await flush();
    });
    expect(document.querySelector('[data-import-panel]')).toBeNull();
    expect(reloads()).toBe(before + 1);

    await act(async () => {
      bridge.emit('document:processing-progress', { document_id: 'd1', progress: 100, stage: 'Complete' });
      await flush();
    });
    const item = document.querySelector('[data-queue-item]')!;
    expect(item.querySelector('[aria-label="Done"]')).not.toBeNull();
    expect(item.querySelector('[role="status"]')).toBeNull();
    expect(item.querySelector('[data-stage-label]')!.textContent).toBe('Complete');
    expect(reloads()).toBe(before + 1);

    await act(async () => {
      bridge.emit('document:processing-completed', { document_id: 'd1' });
      await flush();
    });
    expect(document.querySelector('[data-import-panel]')).toBeNull();
    expect(reloads()).toBe(before + 2);
  });
});
