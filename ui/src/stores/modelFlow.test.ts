import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Model, ModelAssignments, ModelDownloadProgress, ModelReadiness } from '../lib/types';
import { deferred, flush, installFakeBridge, type FakeBridge } from '../test/fakeBridge';
import { model } from '../test/settingsFixtures';
import { automaticTasks, createModelFlow, settingsPageRules, setupScreenRules, type ModelFlow } from './modelFlow';

describe('automaticTasks', () => {
  const none = { processing: null, chat: null, embeddings: null };
  it.each([
    ['vision+chat into empty assignments', ['vision', 'chat'], none, ['processing', 'chat']],
    ['embeddings model', ['embeddings'], none, ['embeddings']],
    ['chat+embeddings model', ['chat', 'embeddings'], none, ['chat', 'embeddings']],
    ['set tasks are left alone', ['vision', 'chat'], { processing: 'x', chat: null, embeddings: null }, ['chat']],
    ['everything set', ['vision', 'chat', 'embeddings'], { processing: 'x', chat: 'y', embeddings: 'z' }, []],
  ] as const)('%s', (_name, caps, assignments, want) => {
    expect(automaticTasks(model('m', [...caps], true), assignments)).toEqual(want);
  });
});

// A stand-in program whose readiness follows its assignments.
let catalog: Model[];
let assignments: ModelAssignments;
let bridge: FakeBridge;
let downloadReply: ReturnType<typeof deferred<unknown>>;

const readinessOf = (a: ModelAssignments): ModelReadiness => ({
  can_import: !!a.processing && !!a.chat,
  processing_ready: !!a.processing,
  chat_ready: !!a.chat,
  embeddings_ready: true,
  missing_assignments: a.processing ? [] : ['Document processing model not assigned'],
  recommendations: [],
});

const progressOf = (model_id: string, total_downloaded: number): ModelDownloadProgress => ({
  model_id, file_index: 0, total_files: 1, filename: `${model_id}.gguf`,
  bytes_downloaded: total_downloaded, file_bytes: 1000, total_bytes: 1000, total_downloaded,
});

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  catalog = [model('vc', ['vision', 'chat']), model('emb', ['embeddings'])];
  assignments = { processing: null, chat: null, embeddings: null };
  downloadReply = deferred<unknown>();
  bridge = installFakeBridge((cmd, args) => {
    switch (cmd) {
      case 'get_model_catalog':
        return JSON.parse(JSON.stringify(catalog));
      case 'get_model_assignments':
        return { ...assignments };
      case 'check_model_readiness':
        return readinessOf(assignments);
      case 'set_model_for_task':
        assignments = { ...assignments, [args.task as string]: args.modelId };
        return null;
      case 'download_model':
        return downloadReply.promise;
    }
    return null;
  });
});
afterEach(() => vi.restoreAllMocks());

const cmds = () => bridge.calls.map((c) => c.cmd);

// Each screen's instance, as the screen makes it on mount.
const screens: [string, (told: () => void) => ModelFlow][] = [
  ['set-up screen', (told) => createModelFlow(setupScreenRules(told))],
  ['settings page', (told) => createModelFlow(settingsPageRules(async () => told()))],
];

describe('model flow: a download with its progress and its end', () => {
  it.each(screens)('%s', async (name, make) => {
    const told = vi.fn();
    const flow = make(told);
    expect(flow.getState()).toMatchObject({ catalog: [], assignments: null, readiness: null, answered: false, downloadingId: null });
    const running = flow.getState().download('vc');
    expect(flow.getState().downloadingId).toBe('vc');
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'download_model', args: { modelId: 'vc' } });

    flow.getState().downloadProgressed(progressOf('vc', 250));
    expect(flow.getState().progress?.total_downloaded).toBe(250);
    // Another model's progress: the set-up screen follows only its own
    // download, the settings page shows whatever the program reports.
    flow.getState().downloadProgressed(progressOf('other', 900));
    expect(flow.getState().progress?.total_downloaded).toBe(name === 'settings page' ? 900 : 250);

    catalog[0].is_downloaded = true;
    bridge.calls.length = 0;
    await flow.getState().downloadEnded({ model_id: 'vc', success: true, error: null });
    downloadReply.resolve(null);
    await running;
    await flush();
    const s = flow.getState();
    expect([s.downloadingId, s.progress, s.error]).toEqual([null, null, null]);
    expect(s.catalog.find((m) => m.id === 'vc')?.is_downloaded).toBe(true);
    if (name === 'settings page') {
      // The downloaded model takes on the free tasks it can do, then the
      // screen reads assignments and readiness again.
      expect(bridge.calls.filter((c) => c.cmd === 'set_model_for_task').map((c) => c.args)).toEqual([
        { task: 'processing', modelId: 'vc' },
        { task: 'chat', modelId: 'vc' },
      ]);
      expect(s.assignments).toEqual({ processing: 'vc', chat: 'vc', embeddings: null });
      expect(s.readiness?.can_import).toBe(true);
      expect(told).toHaveBeenCalledTimes(1);
    } else {
      // The set-up screen reads everything again and leaves assigning to the user.
      expect(cmds().sort()).toEqual(['check_model_readiness', 'get_model_assignments', 'get_model_catalog']);
      expect(s.assignments).toEqual({ processing: null, chat: null, embeddings: null });
      expect(s.readiness?.can_import).toBe(false);
      expect(told).not.toHaveBeenCalled();
    }
  });
});

describe('model flow: each screen\'s failure rules', () => {
  it.each([
    ['set-up screen', null, '[ModelSetup] Failed to start download:'],
    ['settings page', 'Disk full', 'Download error:'],
  ])('a download that cannot start, on the %s', async (name, shown, logged) => {
    const flow = screens.find(([n]) => n === name)![1](() => {});
    downloadReply.reject({ code: 'IO', message: 'Disk full' });
    await flow.getState().download('vc');
    expect(flow.getState().downloadingId).toBeNull();
    expect(flow.getState().error).toBe(shown);
    expect(console.error).toHaveBeenCalledWith(logged, { code: 'IO', message: 'Disk full' });
  });

  it.each([
    // [screen, completion, error shown, reads again]
    ['set-up screen', { success: false, error: 'Hash mismatch' }, null, false],
    ['set-up screen', { success: false, error: null }, null, false],
    ['settings page', { success: false, error: 'Hash mismatch' }, 'Hash mismatch', false],
    ['settings page', { success: false, error: null }, null, true],
  ])('a download that ends badly, on the %s: %j', async (name, completion, shown, reads) => {
    const flow = screens.find(([n]) => n === name)![1](() => {});
    void flow.getState().download('emb');
    bridge.calls.length = 0;
    await flow.getState().downloadEnded({ model_id: 'emb', ...completion });
    expect(flow.getState().downloadingId).toBeNull();
    expect(flow.getState().error).toBe(shown);
    expect(cmds().includes('get_model_catalog')).toBe(reads);
    expect(cmds().includes('set_model_for_task')).toBe(false);
  });

  it('the set-up screen ignores the end of a download it did not start', async () => {
    const flow = createModelFlow(setupScreenRules(() => {}));
    void flow.getState().download('vc');
    await flow.getState().downloadEnded({ model_id: 'emb', success: true, error: null });
    expect(flow.getState().downloadingId).toBe('vc');
  });

  it('the opening reads of the set-up screen each stand alone; a failed one is logged', async () => {
    bridge.setHandler((cmd) => {
      if (cmd === 'get_model_assignments') throw { code: 'DATABASE_ERROR', message: 'locked' };
      return cmd === 'get_model_catalog' ? catalog : readinessOf(assignments);
    });
    const told = vi.fn();
    const flow = createModelFlow(setupScreenRules(told));
    await flow.getState().readAll();
    expect(flow.getState()).toMatchObject({ answered: true, assignments: null, catalog });
    expect(flow.getState().readiness).not.toBeNull();
    expect(console.error).toHaveBeenCalledWith('[ModelSetup] Failed to load assignments:', expect.anything());
    // Only a reading after a change tells the shell.
    expect(told).not.toHaveBeenCalled();
  });
});
