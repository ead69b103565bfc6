import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { ModelReadiness } from '../../lib/types';
import { useDocumentStore } from '../../stores/documentStore';
import { useFolderStore } from '../../stores/folderStore';
import { useToastStore } from '../../stores/toastStore';
import { useUiStore } from '../../stores/uiStore';
import { STOPPED } from '../../test/fixtures';
import { deferred, flush, installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { EmptyState } from '../library/EmptyState';
import { ImportButton } from './ImportButton';

const READY: ModelReadiness = {
  can_import: true,
  processing_ready: true,
  chat_ready: true,
  embeddings_ready: true,
  missing_assignments: [],
  recommendations: [],
};
const NOT_READY = { ...READY, can_import: false, missing_assignments: ['Assign a processing model', 'Assign an embeddings model'] };

let bridge: FakeBridge;
let readiness: unknown;
let chosen: unknown;

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  useToastStore.setState({ toasts: [] });
  useDocumentStore.setState({ documents: [], importQueue: [], importBusy: false });
  useFolderStore.setState({ currentFolderId: 'f1', folders: [] });
  useUiStore.setState({ settingsPageOpen: false });
  readiness = READY;
  chosen = ['/d/a.pdf'];
  bridge = installFakeBridge((cmd) => {
    switch (cmd) {
      case 'check_model_readiness':
        if (readiness instanceof Error) throw readiness;
        return readiness;
      case 'get_ai_status':
        return { success: true, data: { status: { ...STOPPED, running: true } } };
      case 'plugin:dialog|open':
        return chosen;
      case 'import_documents_batch':
        return { queued: 1, failed: [] };
      case 'get_documents':
        return { items: [], total: 0, offset: 0, limit: 50, has_more: false };
    }
    return null;
  });
});

const button = () => screen.getByRole('button') as HTMLButtonElement;
const wrapperTitle = () => (document.querySelector('[data-import-button]') as HTMLElement).title;

describe('ImportButton', () => {
  it.each([
    { name: 'ready', running: true, r: READY, disabled: false, title: '' },
    { name: 'engine stopped', running: false, r: READY, disabled: true, title: 'AI engine is stopped. Start it in Settings.' },
    { name: 'setup incomplete', running: true, r: NOT_READY, disabled: true, title: 'Assign a processing model' },
    { name: 'incomplete, no text', running: true, r: { ...NOT_READY, missing_assignments: [] }, disabled: true, title: 'Complete model setup first' },
    { name: 'readiness fails', running: true, r: new Error('x'), disabled: true, title: 'Failed to check model status' },
  ])('$name', async ({ running, r, disabled, title }) => {
    readiness = r;
    render(<ImportButton aiEngineRunning={running} />);
    await act(flush);
    expect(button().disabled).toBe(disabled);
    expect(wrapperTitle()).toBe(title);
    expect(bridge.calls.some((c) => c.cmd === 'get_ai_status')).toBe(false);
  });

  it('a press before readiness is known warns and opens the settings page', async () => {
    const pending = deferred<ModelReadiness>();
    readiness = undefined;
    bridge.setHandler((cmd) => (cmd === 'check_model_readiness' ? pending.promise : null));
    render(<ImportButton aiEngineRunning />);
    expect(button().disabled).toBe(false);
    fireEvent.click(button());
    expect(useToastStore.getState().toasts.map((t) => [t.title, t.description, t.variant])).toEqual([
      ['Setup Incomplete', 'Model setup required. Complete setup in Settings.', 'warning'],
    ]);
    expect(useUiStore.getState().settingsPageOpen).toBe(true);
    expect(bridge.calls.some((c) => c.cmd === 'plugin:dialog|open')).toBe(false);
  });

  it('a press opens the chooser, imports into the current folder and calls both callbacks', async () => {
    const order: string[] = [];
    render(<ImportButton aiEngineRunning onImportStart={() => order.push('start')} onImportComplete={() => order.push('done')} />);
    await act(flush);
    await act(async () => {
      fireEvent.click(button());
      await flush();
      await flush();
    });
    const dialog = bridge.calls.find((c) => c.cmd === 'plugin:dialog|open')!;
    expect(dialog.args).toEqual({ options: { multiple: true, filters: [{ name: 'PDF Documents', extensions: ['pdf'] }] } });
    expect(bridge.calls.find((c) => c.cmd === 'import_documents_batch')!.args).toEqual({
      request: { source_paths: ['/d/a.pdf'], folder_id: 'f1' },
    });
    expect(order).toEqual(['start', 'done']);
  });

  it('a cancelled chooser does nothing', async () => {
    chosen = null;
    const start = vi.fn();
    render(<ImportButton aiEngineRunning onImportStart={start} />);
    await act(flush);
    await act(async () => {
      fireEvent.click(button());
      await flush();
    });
    expect(start).not.toHaveBeenCalled();
    expect(bridge.calls.some((c) => c.cmd === 'import_documents_batch')).toBe(false);
    expect(button().disabled).toBe(false);
  });

  it('from the press until the import ends every import button is busy', async () => {
    const dialog = deferred<string[]>();
    bridge.setHandler((cmd) => (cmd === 'plugin:dialog|open' ? dialog.promise : cmd === 'check_model_readiness' ? READY : null));
    render(
      <>
        <ImportButton aiEngineRunning />
        <ImportButton aiEngineRunning />
      </>,
    );
    await act(flush);
    const [first, second] = screen.getAllByRole('button') as HTMLButtonElement[];
    await act(async () => {
      fireEvent.click(first);
      await flush();
    });
    expect(second.disabled).toBe(true);
    expect(second.textContent).toBe('Processing…');
    await act(async () => {
      dialog.resolve([]);
      await flush();
    });
    expect(second.disabled).toBe(false);
    expect(second.textContent).toBe('Import PDF');
  });

  it('without aiEngineRunning it asks the status itself', async () => {
    render(<ImportButton />);
    await act(flush);
    expect(bridge.calls.map((c) => c.cmd).sort()).toEqual(['check_model_readiness', 'get_ai_status']);
    expect(button().disabled).toBe(false);
  });
});

describe('EmptyState', () => {
  it('engine stopped: warning line, disabled button with its tooltip', async () => {
    bridge.setHandler((cmd) => (cmd === 'get_ai_status' ? { success: true, data: { status: STOPPED } } : null));
    render(<EmptyState />);
    expect(button().disabled).toBe(false);
    await act(flush);
    expect(screen.getByText('AI Engine is stopped')).toBeTruthy();
    expect(button().disabled).toBe(true);
    expect((button().parentElement as HTMLElement).title).toBe('Start the AI engine in Settings first');
  });

  it('imports without the readiness check; a refusal is told', async () => {
    bridge.setHandler((cmd) => {
      if (cmd === 'get_ai_status') return { success: true, data: { status: { ...STOPPED, running: true } } };
      if (cmd === 'plugin:dialog|open') return '/d/one.pdf';
      if (cmd === 'import_documents_batch') throw { code: 'MODELS_NOT_READY', message: 'No document processing model is assigned' };
      return { items: [], total: 0, offset: 0, limit: 50, has_more: false };
    });
    render(<EmptyState />);
    await act(flush);
    await act(async () => {
      fireEvent.click(button());
      await flush();
      await flush();
    });
    expect(bridge.calls.some((c) => c.cmd === 'check_model_readiness')).toBe(false);
    expect(bridge.calls.find((c) => c.cmd === 'import_documents_batch')!.args).toEqual({
      request: { source_paths: ['/d/one.pdf'], folder_id: 'f1' },
    });
    expect(useToastStore.getState().toasts.map((t) => [t.title, t.description])).toEqual([
      ['Failed to import files', 'No document processing model is assigned'],
    ]);
  });
});
