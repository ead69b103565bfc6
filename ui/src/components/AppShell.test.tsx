import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useDocumentStore } from '../stores/documentStore';
import { useFolderStore } from '../stores/folderStore';
import { useUiStore } from '../stores/uiStore';
import { emptyLibrary } from '../test/fixtures';
import { flush, installFakeBridge, type FakeBridge } from '../test/fakeBridge';
import { AppShell } from './AppShell';

const START = ['get_folders', 'get_documents', 'get_model_catalog', 'get_ai_status'];
let bridge: FakeBridge;

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  useFolderStore.setState({ folders: [], currentFolderId: null });
  useDocumentStore.setState({ documents: [], importQueue: [], searchQuery: '' });
  useUiStore.setState({ sidebarOpen: true, viewMode: 'grid', settingsPageOpen: false, detailPanelOpen: false });
  bridge = installFakeBridge(emptyLibrary);
});
afterEach(() => vi.restoreAllMocks());

// The shell's own start-up reads; the screens in its slots make their own.
const shellCalls = () => [...new Set(bridge.calls.map((c) => c.cmd).filter((c) => START.includes(c)))];

async function mount() {
  const view = render(<AppShell />);
  await act(flush);
  return view;
}

describe('AppShell', () => {
  it('starts folders, documents, catalogue and status at once, again on a folder change', async () => {
    await mount();
    expect(shellCalls().sort()).toEqual([...START].sort());
    bridge.calls.length = 0;
    await act(async () => {
      useFolderStore.getState().setCurrentFolder('f1');
      await flush();
    });
    expect(shellCalls().sort()).toEqual([...START].sort());
    expect(bridge.calls.find((c) => c.cmd === 'get_documents')!.args.folderId).toBe('f1');
  });

  it('subscribes once and handles events with the folder current when they arrive', async () => {
    await mount();
    await act(async () => {
      useFolderStore.getState().setCurrentFolder('f2');
      await flush();
    });
    expect(bridge.listenerCount('document:processing-completed')).toBe(1);
    bridge.calls.length = 0;
    await act(async () => {
      bridge.emit('document:processing-started', { document_id: 'd', progress: 0, stage: 'Starting import', filename: 'x.pdf' });
      bridge.emit('document:processing-progress', { document_id: 'd', progress: 55, stage: 'Generating AI insights' });
      await flush();
    });
    expect(useDocumentStore.getState().importQueue).toEqual([
      { documentId: 'd', stage: 'Generating AI insights', progress: 55, filename: 'x.pdf' },
    ]);
    for (const event of ['document:processing-completed', 'document:insights-completed', 'document:insights-skipped']) {
      useDocumentStore.setState({ importQueue: [{ documentId: 'd', stage: 's', progress: 1 }] });
      bridge.calls.length = 0;
      await act(async () => {
        bridge.emit(event, { document_id: 'd', status: 'ready' });
        await flush();
      });
      expect(useDocumentStore.getState().importQueue).toEqual([]);
      expect(bridge.calls).toEqual([
        { cmd: 'get_documents', args: { folderId: 'f2', limit: 50, offset: 0, sortBy: 'created_at', sortOrder: 'desc' } },
      ]);
    }
  });

  it('the first processing event sets stage "Starting AI analysis" at 0', async () => {
    await mount();
    await act(async () => {
      bridge.emit('document:processing-started', { document_id: 'd', progress: 0, stage: 'Starting import' });
      await flush();
    });
    expect(useDocumentStore.getState().importQueue).toEqual([{ documentId: 'd', stage: 'Starting AI analysis', progress: 0 }]);
  });

  it('drops its subscriptions when it unmounts', async () => {
    const view = await mount();
    view.unmount();
    await act(flush);
    expect(bridge.listenerCount('document:processing-progress')).toBe(0);
  });

  it('header controls change the stores', async () => {
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Toggle sidebar' }));
    expect(useUiStore.getState().sidebarOpen).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'List view' }));
    expect(useUiStore.getState().viewMode).toBe('list');
    fireEvent.change(screen.getByPlaceholderText('Search documents...'), { target: { value: 'tax' } });
    expect(useDocumentStore.getState().searchQuery).toBe('tax');
    fireEvent.click(within(document.querySelector('header')!).getByRole('button', { name: 'Settings' }));
    expect(useUiStore.getState().settingsPageOpen).toBe(true);
    expect(document.querySelector('[data-app-shell]')).toBeNull();
  });

  it('closing the settings page checks the catalogue and the engine again', async () => {
    useUiStore.setState({ settingsPageOpen: true });
    await mount();
    bridge.calls.length = 0;
    await act(async () => {
      useUiStore.getState().closeSettingsPage();
      await flush();
    });
    expect(shellCalls().sort()).toEqual(['get_ai_status', 'get_model_catalog']);
  });
});
