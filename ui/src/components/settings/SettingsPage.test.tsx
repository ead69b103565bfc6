import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AiStatus, AppSettings, Model, ModelAssignments } from '../../lib/types';
import { useDocumentStore } from '../../stores/documentStore';
import { useFolderStore } from '../../stores/folderStore';
import { useUiStore } from '../../stores/uiStore';
import { deferred, flush, installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { STOPPED } from '../../test/fixtures';
import { model, SETTINGS } from '../../test/settingsFixtures';
import { SettingsPage, UPDATE_INSTALLED } from './SettingsPage';

// A small stand-in program: what the page reads follows what it was told.
interface Program {
  settings: AppSettings;
  catalog: Model[];
  assignments: ModelAssignments;
  status: AiStatus;
}

let program: Program;
let bridge: FakeBridge;
let overrides: Record<string, (args: Record<string, unknown>) => unknown>;

const cmds = () => bridge.calls.map((c) => c.cmd);
const callsOf = (cmd: string) => bridge.calls.filter((c) => c.cmd === cmd);

// Replies cross the bridge as JSON: each one is a fresh value.
function base(cmd: string, args: Record<string, unknown>): unknown {
  const reply = answer(cmd, args);
  return reply === undefined || reply instanceof Promise ? reply : JSON.parse(JSON.stringify(reply));
}

function answer(cmd: string, args: Record<string, unknown>): unknown {
  if (overrides[cmd]) return overrides[cmd](args);
  const downloaded = program.catalog.filter((m) => m.is_downloaded);
  switch (cmd) {
    case 'get_app_info':
      return { name: 'Quillmere', version: '0.4.2', description: '' };
    case 'get_settings':
      return program.settings;
    case 'update_settings':
      program.settings = { ...program.settings, ...(args.settings as AppSettings) };
      return program.settings;
    case 'get_ai_status':
      return { success: true, data: { status: program.status } };
    case 'get_model_catalog':
    case 'refresh_model_catalog':
      return program.catalog;
    case 'get_model_assignments':
      return program.assignments;
    case 'set_model_for_task':
      program.assignments = { ...program.assignments, [args.task as string]: args.modelId };
      return null;
    case 'check_model_readiness': {
      const a = program.assignments;
      const missing = [!a.processing && 'Document processing model not assigned', !a.chat && 'Chat model not assigned'];
      const m = missing.filter(Boolean) as string[];
      return { can_import: m.length === 0 && downloaded.length > 0, processing_ready: !!a.processing, chat_ready: !!a.chat,
        embeddings_ready: true, missing_assignments: m, recommendations: [] };
    }
    case 'get_documents':
      return { items: [], total: 0, offset: 0, limit: 50, has_more: false };
    case 'get_folders':
      return [];
    default:
      return null;
  }
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  program = {
    settings: { ...SETTINGS },
    catalog: [model('vc', ['vision', 'chat']), model('txt', ['chat']), model('emb', ['embeddings'])],
    assignments: { processing: null, chat: null, embeddings: null },
    status: STOPPED,
  };
  overrides = {};
  bridge = installFakeBridge(base);
  useFolderStore.setState({ folders: [], currentFolderId: null });
  useDocumentStore.setState({ documents: [], importQueue: [] });
  useUiStore.setState({ settingsSection: 'models' });
});
afterEach(() => vi.restoreAllMocks());

// The page's flows chain several replies: let all of them arrive.
const settle = () =>
  act(async () => {
    for (let i = 0; i < 4; i++) await flush();
  });

async function mount(onClose = () => {}) {
  const view = render(<SettingsPage onClose={onClose} />);
  await settle();
  return view;
}

async function press(name: string | RegExp) {
  fireEvent.click(screen.getByRole('button', { name }));
  await settle();
}

async function openSection(label: string) {
  await press(label);
}

describe('SettingsPage: opening and layout', () => {
  it('asks the six opening queries together and shows version, badge and every section', async () => {
    program.catalog[0].is_downloaded = true;
    program.status = { ...STOPPED, running: true };
    const onClose = vi.fn();
    await mount(onClose);
    expect(cmds().sort()).toEqual(
      ['check_model_readiness', 'get_ai_status', 'get_app_info', 'get_model_assignments', 'get_model_catalog', 'get_settings'],
    );
    expect(screen.getByText('Quillmere v0.4.2')).toBeTruthy();
    const nav = screen.getByRole('navigation', { name: 'Settings sections' });
    expect(within(nav).getByRole('button', { name: /AI Models/ }).textContent).toBe('AI Models1');
    for (const [button, title] of [
      ['AI Engine', 'AI Engine'],
      ['Privacy & Network', 'Privacy & Network'],
      ['Software Updates', 'Software Updates'],
      ['General', 'General'],
      ['Data Management', 'Data Management'],
      ['AI Models', 'AI Models'],
    ]) {
      await press(new RegExp(`^${button}`));
      expect(screen.getByRole('heading', { level: 2 }).textContent).toBe(title);
    }
    await openSection('AI Engine');
    expect(screen.getByText('Active and ready')).toBeTruthy();
    await openSection('General');
    expect(screen.getByText('Version 0.4.2')).toBeTruthy();
    await press('Close settings');
    expect(onClose).toHaveBeenCalledOnce();
  });

  it.each([
    ['the section it was asked for', () => useUiStore.getState().openSettingsAt('network'), 'Privacy & Network'],
    ['"AI Models" when opened plainly after that', () => {
      useUiStore.getState().openSettingsAt('network');
      useUiStore.getState().openSettingsPage();
    }, 'AI Models'],
  ])('opens at %s', async (_name, open, section) => {
    open();
    await mount();
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe(section);
    const nav = screen.getByRole('navigation', { name: 'Settings sections' });
    expect(within(nav).getByRole('button', { current: 'page' }).textContent).toBe(section);
  });

  it('keeps its initial state when an opening query fails, and the settings controls do nothing', async () => {
    overrides.get_settings = () => {
      throw { code: 'DATABASE_ERROR', message: 'locked' };
    };
    await mount();
    expect(screen.queryByText(/Quillmere v/)).toBeNull();
    expect(screen.queryByText('Downloaded Models')).toBeNull();
    await openSection('AI Engine');
    expect(screen.getByText('Stopped')).toBeTruthy();
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-idle' }));
    await press('Save Settings');
    await openSection('Privacy & Network');
    fireEvent.click(screen.getByRole('radio', { name: /Full Access/ }));
    await settle();
    await openSection('General');
    expect(screen.getByText('Version Unknown')).toBeTruthy();
    expect(callsOf('update_settings')).toHaveLength(0);
  });
});

// The program's side of a download started from the page: a progress event
// of model vc, and the end with the download call's own reply.
async function emitProgress(p: { total_files: number; total_bytes: number; total_downloaded: number }) {
  await act(async () => {
    bridge.emit('model:download-progress', {
      model_id: 'vc', file_index: 0, filename: 'vc.gguf', bytes_downloaded: 1, file_bytes: 2, ...p,
    });
    await flush();
  });
}

async function endDownload(reply: { resolve: (v: unknown) => void }) {
  await act(async () => {
    bridge.emit('model:download-complete', { model_id: 'vc', success: true });
    reply.resolve(null);
    await flush();
    await flush();
  });
}

describe('SettingsPage: model downloads', () => {
  it('shows the progress box, then assigns a vision+chat model to processing and chat and reads the engine again', async () => {
    const reply = deferred<unknown>();
    overrides.download_model = () => reply.promise;
    await mount();
    fireEvent.click(within(screen.getByLabelText('Vision Models')).getByRole('button', { name: /Download/ }));
    await settle();
    for (const b of screen.getAllByRole('button', { name: /^Download$/ })) expect((b as HTMLButtonElement).disabled).toBe(true);
    await emitProgress({ total_files: 2, total_bytes: 2_000_000_000, total_downloaded: 500_000_000 });
    expect(screen.getByText('Downloading Model vc')).toBeTruthy();
    expect(screen.getByText('File 1 of 2: vc.gguf')).toBeTruthy();
    expect(screen.getByText('500 MB / 2.0 GB (25%)')).toBeTruthy();

    program.catalog[0].is_downloaded = true;
    program.status = { ...STOPPED, running: true };
    bridge.calls.length = 0;
    await endDownload(reply);
    expect(callsOf('set_model_for_task').map((c) => c.args)).toEqual([
      { task: 'processing', modelId: 'vc' },
      { task: 'chat', modelId: 'vc' },
    ]);
    expect(cmds()).toContain('get_ai_status');
    expect(screen.queryByText('Downloading Model vc')).toBeNull();
    expect(screen.getByText('Ready to Import Documents')).toBeTruthy();
    expect(screen.getByText('Downloaded Models')).toBeTruthy();
    expect(screen.queryByLabelText('Vision Models')).toBeNull();
    await openSection('AI Engine');
    expect(screen.getByText('Active and ready')).toBeTruthy();
  });

  it('a running download survives switching sections: progress, badge and the automatic assignment', async () => {
    const reply = deferred<unknown>();
    overrides.download_model = () => reply.promise;
    await mount();
    fireEvent.click(within(screen.getByLabelText('Vision Models')).getByRole('button', { name: /Download/ }));
    await settle();
    await openSection('AI Engine');
    // Events that arrive while another section is shown still count.
    await emitProgress({ total_files: 1, total_bytes: 2_000_000_000, total_downloaded: 1_000_000_000 });
    await openSection('General');
    await press(/^AI Models/);
    expect(screen.getByText('Downloading Model vc')).toBeTruthy();
    expect(screen.getByText('1.0 GB / 2.0 GB (50%)')).toBeTruthy();
    for (const b of screen.getAllByRole('button', { name: /^Download$/ })) expect((b as HTMLButtonElement).disabled).toBe(true);

    await openSection('Data Management');
    program.catalog[0].is_downloaded = true;
    await endDownload(reply);
    expect(callsOf('set_model_for_task').map((c) => c.args)).toEqual([
      { task: 'processing', modelId: 'vc' },
      { task: 'chat', modelId: 'vc' },
    ]);
    const nav = screen.getByRole('navigation', { name: 'Settings sections' });
    expect(within(nav).getByRole('button', { name: /AI Models/ }).textContent).toBe('AI Models1');
    await press(/^AI Models/);
    expect(screen.queryByText('Downloading Model vc')).toBeNull();
    expect(screen.getByText('Ready to Import Documents')).toBeTruthy();
    expect(bridge.listenerCount('model:download-progress')).toBe(0);
  });

  it.each([
    ['an error in the completion is shown', { success: false, error: 'Hash mismatch' }, 'Hash mismatch', false],
    ['a failure without an error reads the catalog again', { success: false }, null, true],
  ])('%s', async (_name, completion, shown, reread) => {
    overrides.download_model = () => new Promise(() => {});
    await mount();
    fireEvent.click(within(screen.getByLabelText('Embedding Models')).getByRole('button', { name: /Download/ }));
    await settle();
    bridge.calls.length = 0;
    await act(async () => {
      bridge.emit('model:download-complete', { model_id: 'emb', ...completion });
      await flush();
    });
    if (shown) expect(screen.getByRole('alert').textContent).toBe(shown);
    else expect(screen.queryByRole('alert')).toBeNull();
    expect(cmds().includes('get_model_catalog')).toBe(reread);
    expect(callsOf('set_model_for_task')).toHaveLength(0);
  });

  it.each([
    ['a text', 'Not enough disk space', 'Not enough disk space'],
    ['an error value', { code: 'NETWORK_ERROR', message: 'Host not allowed' }, 'Host not allowed'],
    ['an exception', new Error('boom'), 'boom'],
    ['anything else', { code: 'X' }, 'Failed to start download'],
  ])('a failed download call with %s shows its text', async (_name, failure, text) => {
    overrides.download_model = () => {
      throw failure;
    };
    await mount();
    fireEvent.click(within(screen.getByLabelText('Text Models')).getByRole('button', { name: /Download/ }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(console.error).toHaveBeenCalledWith('Download error:', failure);
    for (const b of screen.getAllByRole('button', { name: /^Download$/ })) expect((b as HTMLButtonElement).disabled).toBe(false);
  });

  it('a cancel the user asked for shows no error', async () => {
    const reply = deferred<unknown>();
    overrides.download_model = () => reply.promise;
    overrides.cancel_download = () => {
      bridge.emit('model:download-complete', { model_id: 'vc', success: false, error: 'Download cancelled' });
      return null;
    };
    await mount();
    fireEvent.click(within(screen.getByLabelText('Vision Models')).getByRole('button', { name: /Download/ }));
    await settle();
    await emitProgress({ total_files: 1, total_bytes: 2, total_downloaded: 1 });
    await press('Cancel');
    await act(async () => {
      reply.reject({ code: 'NETWORK_ERROR', message: 'Download cancelled' });
      await flush();
    });
    expect(callsOf('cancel_download')[0].args).toEqual({ modelId: 'vc' });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByText('Downloading Model vc')).toBeNull();
    expect(bridge.listenerCount('model:download-complete')).toBe(0);
  });
});

describe('SettingsPage: downloaded models and assignments', () => {
  beforeEach(() => {
    program.catalog = [model('vc', ['vision', 'chat'], true), model('emb', ['embeddings'], true), model('txt', ['chat'])];
    program.assignments = { processing: 'vc', chat: 'vc', embeddings: null };
  });

  it('"Not assigned" clears processing and the box turns amber', async () => {
    await mount();
    expect(screen.getByText('Ready to Import Documents')).toBeTruthy();
    const entity = screen.getByRole('combobox', { name: 'Entity Resolution' });
    expect(within(entity).getAllByRole('option').map((o) => o.textContent)).toEqual(
      ['Use main model', 'Model emb', 'Model vc (general)'],
    );
    fireEvent.change(screen.getByRole('combobox', { name: 'Document Processing' }), { target: { value: '' } });
    await settle();
    expect(callsOf('set_model_for_task')[0].args).toEqual({ task: 'processing', modelId: null });
    expect(screen.getByText('Setup Incomplete')).toBeTruthy();
    expect(
      screen.getByText('Document processing model not assigned. Assign models below to enable document import.'),
    ).toBeTruthy();
  });

  it.each([
    ['delete', 'Failed to delete model'],
    ['assign', 'Failed to assign model'],
    ['refresh', 'Failed to refresh catalog'],
  ])('a failed %s shows its text and leaves no spinner', async (action, text) => {
    overrides.delete_model = overrides.set_model_for_task = overrides.refresh_model_catalog = () => {
      throw { code: 'X', message: 'no' };
    };
    await mount();
    if (action === 'delete') fireEvent.click(screen.getByRole('button', { name: 'Delete Model vc' }));
    if (action === 'assign') fireEvent.change(screen.getByRole('combobox', { name: 'Chat & Q&A' }), { target: { value: '' } });
    if (action === 'refresh') fireEvent.click(screen.getByRole('button', { name: /Refresh Catalog/ }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect((screen.getByRole('button', { name: 'Delete Model vc' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('deletes at once and reads catalog, assignments and readiness again', async () => {
    await mount();
    overrides.delete_model = () => {
      program.catalog = program.catalog.filter((m) => m.id !== 'emb');
      return null;
    };
    bridge.calls.length = 0;
    await press('Delete Model emb');
    expect(cmds()).toEqual(['delete_model', 'get_model_catalog', 'get_model_assignments', 'check_model_readiness']);
    expect(screen.queryByText('Model emb')).toBeNull();
  });

  it('"View on HuggingFace" and "Details " open the hub address with the repo id', async () => {
    await mount();
    fireEvent.click(screen.getAllByRole('button', { name: 'View on HuggingFace' })[0]);
    fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    await settle();
    expect(callsOf('plugin:shell|open').map((c) => c.args.path)).toEqual([
      'https://huggingface.co/org/vc',
      'https://huggingface.co/org/txt',
    ]);
  });
});

describe('SettingsPage: network mode decides catalogues and updates', () => {
  it.each([
    ['offline', true, false],
    ['security_updates', false, false],
    ['full', false, true],
  ])('%s', async (mode, updatesDisabled, catalogues) => {
    program.settings.network_mode = mode;
    await mount();
    expect(!!screen.queryByText('Vision Models')).toBe(catalogues);
    expect(!!screen.queryByText('Network Access Required')).toBe(!catalogues);
    await openSection('Software Updates');
    expect(!!screen.queryByText('Updates Disabled')).toBe(updatesDisabled);
    expect(!!screen.queryByRole('button', { name: /Check for Updates/ })).toBe(!updatesDisabled);
  });

  it('"Go to Network Settings" selects the network section', async () => {
    program.settings.network_mode = 'offline';
    await mount();
    await press('Go to Network Settings');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Privacy & Network');
  });
});

describe('SettingsPage: leaving "Full Access" during a download', () => {
  const STOPPED_NOTE = 'The download of Model vc was stopped. Choose "Full Access" to download models again.';

  // A download of model vc under way, the page at Privacy & Network.
  async function downloading() {
    const reply = deferred<unknown>();
    overrides.download_model = () => reply.promise;
    await mount();
    fireEvent.click(within(screen.getByLabelText('Vision Models')).getByRole('button', { name: /Download/ }));
    await settle();
    await emitProgress({ total_files: 1, total_bytes: 2, total_downloaded: 1 });
    await openSection('Privacy & Network');
    return reply;
  }

  // How the program ends a download it stops: the completion event and the
  // download call's failure.
  function stopped(reply: { reject: (e: unknown) => void }) {
    bridge.emit('model:download-complete', { model_id: 'vc', success: false, error: 'Download cancelled' });
    reply.reject({ code: 'NETWORK_ERROR', message: 'Download cancelled' });
  }

  it.each([
    ['Offline', 'before the reply'],
    ['Security Updates Only', 'after the reply'],
  ])('choosing %s tells that the download stopped, its end arriving %s; "Full Access" clears the note', async (label, when) => {
    const reply = await downloading();
    // Once: the later switch back is the program's plain write.
    overrides.update_settings = (args) => {
      delete overrides.update_settings;
      if (when === 'before the reply') stopped(reply);
      return base('update_settings', args);
    };
    fireEvent.click(screen.getByRole('radio', { name: new RegExp(label) }));
    await settle();
    if (when === 'after the reply') {
      await act(async () => {
        stopped(reply);
        await flush();
      });
    }
    expect(screen.getByRole('status').textContent?.trim()).toBe('Download Stopped' + STOPPED_NOTE);
    await press(/^AI Models/);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByText('Downloading Model vc')).toBeNull();
    expect(screen.getByText('Network Access Required')).toBeTruthy();
    expect(bridge.listenerCount('model:download-complete')).toBe(0);

    await press('Go to Network Settings');
    fireEvent.click(screen.getByRole('radio', { name: /Full Access/ }));
    await settle();
    expect(screen.queryByRole('status')).toBeNull();
    await press(/^AI Models/);
    for (const b of screen.getAllByRole('button', { name: /^Download$/ })) expect((b as HTMLButtonElement).disabled).toBe(false);
  });

  it('a switch that fails stops nothing: the download goes on and its own failure is told', async () => {
    const reply = await downloading();
    overrides.update_settings = () => Promise.reject({ code: 'DATABASE_ERROR', message: 'disk full' });
    fireEvent.click(screen.getByRole('radio', { name: /Offline/ }));
    await settle();
    expect(screen.getByText('Failed to save settings')).toBeTruthy();
    expect(screen.queryByRole('status')).toBeNull();
    await press(/^AI Models/);
    expect(screen.getByText('Downloading Model vc')).toBeTruthy();
    await act(async () => {
      bridge.emit('model:download-complete', { model_id: 'vc', success: false, error: 'Hash mismatch' });
      reply.reject({ code: 'VALIDATION_ERROR', message: 'Hash mismatch' });
      await flush();
    });
    expect(screen.getByRole('alert').textContent).toBe('Hash mismatch');
  });

  it('a download that finished just before the switch is not said to be stopped', async () => {
    const reply = await downloading();
    overrides.update_settings = (args) => {
      delete overrides.update_settings;
      program.catalog[0].is_downloaded = true;
      return base('update_settings', args);
    };
    fireEvent.click(screen.getByRole('radio', { name: /Offline/ }));
    await settle();
    await act(async () => {
      reply.resolve(null);
      await flush();
    });
    expect(screen.queryByRole('status')).toBeNull();
    await press(/^AI Models/);
    expect(screen.getByText('Downloaded Models')).toBeTruthy();
  });
});

describe('SettingsPage: engine', () => {
  it('a start the engine does not complete leaves "Stopped" with its error', async () => {
    overrides.start_ai_engine = () => ({ success: true, data: { status: { ...STOPPED, error: 'Model file not found' } } });
    await mount();
    await openSection('AI Engine');
    await press('Start Engine');
    expect(screen.getByText('Stopped')).toBeTruthy();
    expect(screen.getByText('Model file not found')).toBeTruthy();
  });

  it('a start that runs shows "Active and ready"; a failed call shows the fixed text', async () => {
    const reply = deferred<unknown>();
    overrides.start_ai_engine = () => reply.promise;
    await mount();
    await openSection('AI Engine');
    await press('Start Engine');
    expect((screen.getByRole('button', { name: 'Starting...' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      reply.resolve({ success: true, data: { status: { ...STOPPED, running: true } } });
      await flush();
    });
    expect(screen.getByText('Active and ready')).toBeTruthy();
    overrides.stop_ai_engine = () => ({ success: true, data: { status: STOPPED } });
    await press('Stop Engine');
    expect(screen.getByText('Stopped')).toBeTruthy();
    overrides.start_ai_engine = () => {
      throw { code: 'X', message: 'not an exception' };
    };
    await press('Start Engine');
    expect(screen.getByText('Failed to start AI engine')).toBeTruthy();
  });

  it.each([
    [true, 'Active and ready'],
    [false, 'Stopped'],
  ])('a failed stop lets the status decide (running %s)', async (running, text) => {
    program.status = { ...STOPPED, running: true };
    overrides.stop_ai_engine = () => {
      program.status = { ...STOPPED, running };
      throw { code: 'X', message: 'no' };
    };
    await mount();
    await openSection('AI Engine');
    await press('Stop Engine');
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText('Failed to stop AI engine')).toBeTruthy();
  });
});

describe('SettingsPage: settings writes', () => {
  it('auto-idle changes take effect only through "Save Settings", sending the whole copy', async () => {
    await mount();
    await openSection('AI Engine');
    expect(screen.queryByText('Idle Timeout')).toBeNull();
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-idle' }));
    await settle();
    expect(screen.getByRole('button', { name: '10 min' }).getAttribute('aria-pressed')).toBe('true');
    await press('5 min');
    expect(screen.getByRole('button', { name: '5 min' }).getAttribute('aria-pressed')).toBe('true');
    expect(callsOf('update_settings')).toHaveLength(0);
    await press('Save Settings');
    expect(callsOf('update_settings').map((c) => c.args.settings)).toEqual([
      { ...SETTINGS, ai_idle_enabled: true, ai_idle_minutes: 5 },
    ]);
  });

  it('a network change sends the whole copy, unsaved idle changes included', async () => {
    await mount();
    await openSection('AI Engine');
    fireEvent.click(screen.getByRole('switch', { name: 'Auto-idle' }));
    await press('20 min');
    await openSection('Privacy & Network');
    fireEvent.click(screen.getByRole('radio', { name: /Offline/ }));
    await settle();
    expect(callsOf('update_settings').map((c) => c.args.settings)).toEqual([
      { ...SETTINGS, network_mode: 'offline', ai_idle_enabled: true, ai_idle_minutes: 20 },
    ]);
    expect(screen.getByRole('radio', { name: /Offline/ }).getAttribute('aria-checked')).toBe('true');
  });

  it('writes go out in order; a failed mode change shows its text and puts the stored mode back', async () => {
    const first = deferred<unknown>();
    const replies = [first.promise];
    overrides.update_settings = () => replies.shift() ?? Promise.reject({ code: 'X', message: 'disk full' });
    await mount();
    await openSection('Privacy & Network');
    fireEvent.click(screen.getByRole('radio', { name: /Offline/ }));
    fireEvent.click(screen.getByRole('radio', { name: /Security Updates Only/ }));
    await settle();
    // The second waits for the first.
    expect(callsOf('update_settings').map((c) => (c.args.settings as AppSettings).network_mode)).toEqual(['offline']);
    await act(async () => {
      first.resolve(SETTINGS);
      await flush();
      await flush();
    });
    expect(callsOf('update_settings').map((c) => (c.args.settings as AppSettings).network_mode)).toEqual(
      ['offline', 'security_updates'],
    );
    expect(screen.getByText('Failed to save settings')).toBeTruthy();
    expect(screen.getByRole('radio', { name: /Offline/ }).getAttribute('aria-checked')).toBe('true');
  });

  it('a failed "Save Settings" shows its text and ends saving', async () => {
    overrides.update_settings = () => {
      throw { code: 'X', message: 'disk full' };
    };
    await mount();
    await openSection('AI Engine');
    await press('Save Settings');
    expect(screen.getByText('Failed to save settings')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Save Settings' }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('SettingsPage: updates', () => {
  async function checkAvailable() {
    overrides.check_for_updates = () => ({
      available: true, current_version: '0.4.2', latest_version: '0.5.0', release_notes: '<b>Faster</b> import',
    });
    await mount();
    await openSection('Software Updates');
    await press(/Check for Updates/);
  }

  it('shows the notes as text; download then install ends with the installed line', async () => {
    await checkAvailable();
    expect(screen.getByText('Update Available: v0.5.0')).toBeTruthy();
    expect(screen.getByText('<b>Faster</b> import')).toBeTruthy();
    overrides.download_update = () => ({ downloaded_bytes: 10, total_bytes: 10, complete: true });
    await press(/Download Update/);
    await press(/Install & Restart/);
    expect(screen.getByText(UPDATE_INSTALLED)).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Install & Restart/ })).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();
  });

  it.each([
    ['download_update', /Download Update/, 'Failed to download update'],
    ['install_update', /Install & Restart/, 'Failed to install update'],
  ])('a failed %s shows its text and the button comes back', async (cmd, button, text) => {
    await checkAvailable();
    overrides.download_update = () => ({ downloaded_bytes: 10, total_bytes: 10, complete: true });
    if (cmd === 'install_update') await press(/Download Update/);
    overrides[cmd] = () => {
      throw { code: 'X', message: 'no' };
    };
    await press(button);
    expect(screen.getByText(text)).toBeTruthy();
    expect((screen.getByRole('button', { name: button }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    [() => ({ available: false, current_version: '0.4.2' }), "You're running the latest version"],
    [() => { throw { code: 'NETWORK_ERROR', message: 'refused' }; }, 'Failed to check for updates'],
  ])('a check replies %#', async (reply, text) => {
    overrides.check_for_updates = reply;
    await mount();
    await openSection('Software Updates');
    expect(screen.getByText('0.4.2')).toBeTruthy();
    await press(/Check for Updates/);
    expect(screen.getByText(text)).toBeTruthy();
  });
});

describe('SettingsPage: factory reset', () => {
  it.each([
    ['success', () => ({ success: true, message: 'Factory reset complete' }), 'Factory reset completed successfully.'],
    ['a refusal', () => ({ success: false, message: 'Reset failed: database is locked' }), 'Reset failed: database is locked'],
    ['a failed call', () => { throw { code: 'X', message: 'no' }; }, 'An error occurred'],
  ])('%s', async (name, reply, text) => {
    useFolderStore.setState({ currentFolderId: 'gone' });
    useDocumentStore.setState({ selectedIds: new Set(['d1']) });
    overrides.reset_to_factory = reply;
    await mount();
    await openSection('Data Management');
    await press('Reset to Factory Settings');
    expect(screen.getByText('Are you sure? This cannot be undone.')).toBeTruthy();
    bridge.calls.length = 0;
    await press('Yes, Delete Everything');
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText('Are you sure? This cannot be undone.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Yes, Delete Everything' }) as HTMLButtonElement).disabled).toBe(false);
    const ok = name === 'success';
    expect(!!screen.queryByText('Factory reset completed successfully.')).toBe(ok);
    if (ok) {
      expect(cmds().slice(1, 3)).toEqual(['get_documents', 'get_folders']);
      expect(callsOf('get_documents')[0].args.folderId).toBeUndefined();
      expect(useFolderStore.getState().currentFolderId).toBeNull();
      expect(useDocumentStore.getState().selectedIds.size).toBe(0);
    } else {
      expect(useFolderStore.getState().currentFolderId).toBe('gone');
    }
  });

  it('"Cancel" leaves the confirmation', async () => {
    await mount();
    await openSection('Data Management');
    await press('Reset to Factory Settings');
    await press('Cancel');
    expect(screen.queryByText('Are you sure? This cannot be undone.')).toBeNull();
    expect(callsOf('reset_to_factory')).toHaveLength(0);
  });
});
