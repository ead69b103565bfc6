import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Model, ModelCapability, ModelReadiness, NetworkMode } from '../../lib/types';
import { useUiStore } from '../../stores/uiStore';
import { STOPPED } from '../../test/fixtures';
import { flush, installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { SETTINGS } from '../../test/settingsFixtures';
import { AiEngineBanner } from './AiEngineBanner';
import { ModelSetup } from './ModelSetup';

const model = (id: string, caps: ModelCapability[], size: number, is_downloaded = false): Model => ({
  id,
  name: `${id} model`,
  provider: 'p',
  repo_id: 'r',
  version: '1',
  size_bytes: size,
  capabilities: caps,
  min_ram_gb: 1,
  recommended_ram_gb: 2,
  is_downloaded,
  catalog_updated_at: '',
  files: [],
});
const NOT_READY: ModelReadiness = {
  can_import: false,
  processing_ready: false,
  chat_ready: false,
  embeddings_ready: false,
  missing_assignments: ['Assign a model for document processing'],
  recommendations: [],
};

let bridge: FakeBridge;
let catalog: Model[];
let readiness: ModelReadiness;
let mode: NetworkMode | 'unreadable';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  useUiStore.setState({ settingsPageOpen: false });
  catalog = [model('embed', ['embeddings'], 548_000_000), model('vision', ['vision', 'chat'], 4_370_000_000)];
  readiness = NOT_READY;
  mode = 'full';
  bridge = installFakeBridge((cmd) => {
    switch (cmd) {
      case 'get_settings':
        if (mode === 'unreadable') throw { code: 'DATABASE_ERROR', message: 'Database error: locked' };
        return { ...SETTINGS, network_mode: mode };
      case 'get_model_catalog':
        return catalog;
      case 'get_model_assignments':
        return { processing: null, chat: null, embeddings: null };
      case 'check_model_readiness':
        return readiness;
    }
    return null;
  });
});

async function mount(variant: 'full' | 'banner', onReady?: () => void) {
  const view = render(<ModelSetup variant={variant} onReady={onReady} />);
  await act(flush);
  return view;
}

describe('ModelSetup', () => {
  it('asks the four queries together and shows nothing once import is possible', async () => {
    readiness = { ...NOT_READY, can_import: true };
    const { container } = await mount('full');
    expect(bridge.calls.map((c) => c.cmd).sort()).toEqual(
      ['check_model_readiness', 'get_model_assignments', 'get_model_catalog', 'get_settings'],
    );
    expect(container.innerHTML).toBe('');
  });

  it('the download step: embeddings first, then the outlined vision row', async () => {
    await mount('full');
    expect(screen.getByText('Welcome to Quillmere')).toBeTruthy();
    expect(screen.getByText('Download AI Models')).toBeTruthy();
    const rows = [...document.querySelectorAll('[data-model-row]')].map((r) => r.getAttribute('data-model-row'));
    expect(rows).toEqual(['embed', 'vision']);
    expect(screen.getByText('Download First')).toBeTruthy();
    expect(screen.getByText('548 MB • Entity matching')).toBeTruthy();
    expect(screen.getByText('4.4 GB • Document processing')).toBeTruthy();
    expect(screen.getByRole('listitem', { current: 'step' }).textContent).toContain('Download');
  });

  it.each([
    ['offline', true],
    ['security_updates', true],
    ['unreadable', true],
    ['full', false],
  ] as const)('the download step in the %s mode: the notice in place of the rows: %s', async (m, notice) => {
    mode = m;
    await mount('full');
    expect(screen.getByText('Download AI Models')).toBeTruthy();
    expect(!!screen.queryByText('Network Access Required')).toBe(notice);
    expect(!!screen.queryByText('Enable "Full Access" in Privacy & Network to download models.')).toBe(notice);
    expect(document.querySelectorAll('[data-model-row]').length).toBe(notice ? 0 : 2);
    expect(screen.queryAllByRole('button', { name: 'Download' }).length).toBe(notice ? 0 : 2);
    if (!notice) return;
    useUiStore.setState({ settingsSection: 'models' });
    fireEvent.click(screen.getByRole('button', { name: 'Go to Network Settings' }));
    expect(useUiStore.getState()).toMatchObject({ settingsPageOpen: true, settingsSection: 'network' });
  });

  it('shows nothing until the settings have answered', async () => {
    let answer: (s: unknown) => void = () => {};
    bridge.setHandler((cmd) => {
      if (cmd === 'get_settings') return new Promise((ok) => (answer = ok));
      if (cmd === 'get_model_catalog') return catalog;
      if (cmd === 'check_model_readiness') return readiness;
      return { processing: null, chat: null, embeddings: null };
    });
    const { container } = await mount('full');
    expect(container.innerHTML).toBe('');
    await act(async () => {
      answer({ ...SETTINGS, network_mode: 'offline' });
      await flush();
    });
    expect(screen.getByText('Network Access Required')).toBeTruthy();
  });

  it('a download from the setup screen shows its progress and reloads on success', async () => {
    catalog[0].is_downloaded = true;
    await mount('full');
    expect(document.querySelector('[data-model-row="embed"]')).toBeNull();
    fireEvent.click(within(document.querySelector('[data-model-row="vision"]') as HTMLElement).getByRole('button', { name: 'Download' }));
    await act(flush);
    expect(bridge.calls.find((c) => c.cmd === 'download_model')!.args).toEqual({ modelId: 'vision' });
    await act(async () => {
      bridge.emit('model:download-progress', {
        model_id: 'vision', file_index: 0, total_files: 1, filename: 'v.gguf',
        bytes_downloaded: 1_000_000_000, file_bytes: 4_000_000_000, total_bytes: 4_000_000_000, total_downloaded: 1_000_000_000,
      });
      await flush();
    });
    expect(screen.getByText('Downloading vision model')).toBeTruthy();
    expect(screen.getByText('1.0 GB / 4.0 GB')).toBeTruthy();
    expect(screen.getByText('25%')).toBeTruthy();
    catalog[1].is_downloaded = true;
    bridge.calls.length = 0;
    await act(async () => {
      bridge.emit('model:download-complete', { model_id: 'vision', success: true });
      await flush();
    });
    expect(bridge.calls.map((c) => c.cmd).sort()).toEqual(['check_model_readiness', 'get_model_assignments', 'get_model_catalog']);
    expect(bridge.calls.some((c) => c.cmd === 'set_model_for_task')).toBe(false);
    expect(screen.getByText('Assign Models to Tasks')).toBeTruthy();
    expect(bridge.listenerCount('model:download-progress')).toBe(0);
  });

  it('the assign step: offered models, assigning reads readiness and tells the shell when ready', async () => {
    catalog[1].is_downloaded = true;
    const onReady = vi.fn();
    await mount('full', onReady);
    const processing = screen.getByRole('combobox', { name: 'Document Processing' }) as HTMLSelectElement;
    expect([...processing.options].map((o) => o.text)).toEqual(['Select model...', 'vision model']);
    const embeddings = screen.getByRole('combobox', { name: 'Entity Resolution' }) as HTMLSelectElement;
    expect([...embeddings.options].map((o) => o.text)).toEqual(['Use processing model']);
    expect(screen.getByText('Nomic Embed')).toBeTruthy();
    readiness = { ...NOT_READY, can_import: true, processing_ready: true };
    await act(async () => {
      fireEvent.change(processing, { target: { value: 'vision' } });
      await flush();
    });
    expect(bridge.calls.find((c) => c.cmd === 'set_model_for_task')!.args).toEqual({ task: 'processing', modelId: 'vision' });
    expect(onReady).toHaveBeenCalledTimes(1);
  });

  it.each([
    [false, 'Download AI models to start processing documents', 'Get Started'],
    [true, 'Assign models to complete setup', 'Complete Setup'],
  ])('banner (vision downloaded: %s)', async (vision, title, action) => {
    catalog[1].is_downloaded = vision;
    await mount('banner');
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText('Assign a model for document processing')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: action }));
    expect(useUiStore.getState().settingsPageOpen).toBe(true);
  });
});

describe('AiEngineBanner', () => {
  it.each([
    { name: 'starts', reply: { ...STOPPED, running: true }, started: 1, text: null },
    { name: 'status error', reply: { ...STOPPED, error: 'Model file missing' }, started: 0, text: 'Model file missing' },
    { name: 'no error text', reply: STOPPED, started: 0, text: 'Failed to start AI engine' },
  ])('$name', async ({ reply, started, text }) => {
    installFakeBridge(() => ({ success: true, data: { status: reply } }));
    const onStart = vi.fn();
    render(<AiEngineBanner onStart={onStart} />);
    expect(screen.getByText('AI Engine Stopped')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Start Engine' }));
    expect(screen.getByRole('button', { name: /Starting\.\.\./ })).toHaveProperty('disabled', true);
    await act(flush);
    expect(onStart).toHaveBeenCalledTimes(started);
    if (text) expect(screen.getByText(text)).toBeTruthy();
  });
});
