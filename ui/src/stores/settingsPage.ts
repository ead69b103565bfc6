// The settings page's own state, one instance per opening of the page: the
// section shown, the local copy of the settings with its writes, the engine,
// the update and the factory reset. The sections come and go as the user
// switches between them; what they show lives here and in the page's model
// flow, so nothing is lost on the way.

import { createStore, type StoreApi } from 'zustand';
import { api } from '../lib/api';
import { exceptionText } from '../lib/failure';
import type { AppInfo, AppSettings, NetworkMode, UpdateInfo } from '../lib/types';
import { useDocumentStore } from './documentStore';
import { useFolderStore } from './folderStore';
import { createModelFlow, settingsPageRules, type ModelFlow } from './modelFlow';

export type SectionId = 'models' | 'ai-engine' | 'network' | 'updates' | 'general' | 'data';
export type EngineState = 'running' | 'starting' | 'stopping' | 'stopped';

const SAVE_FAILED = 'Failed to save settings';

export interface SettingsPageState {
  section: SectionId;
  appInfo: AppInfo | null;
  // The local copy, sent whole with every write.
  settings: AppSettings | null;
  engine: EngineState;
  engineError: string | null;
  saving: boolean;
  saveError: string | null;
  networkError: string | null;
  // The name of the model whose download the last switch away from the full
  // network mode stopped.
  stoppedDownload: string | null;
  updateInfo: UpdateInfo | null;
  checking: boolean;
  downloadingUpdate: boolean;
  updateDownloaded: boolean;
  installing: boolean;
  installed: boolean;
  updateError: string | null;
  confirmingReset: boolean;
  resetting: boolean;
  resetDone: boolean;
  resetError: string | null;

  showSection: (section: SectionId) => void;
  // The opening queries: all of them taken, or none.
  open: () => Promise<void>;
  readEngine: () => Promise<void>;
  startEngine: () => Promise<void>;
  stopEngine: () => Promise<void>;
  editLocal: (change: Partial<AppSettings>) => void;
  saveSettings: () => Promise<void>;
  chooseNetworkMode: (mode: NetworkMode) => Promise<void>;
  checkUpdates: () => Promise<void>;
  downloadUpdate: () => Promise<void>;
  installUpdate: () => Promise<void>;
  setConfirmingReset: (confirming: boolean) => void;
  reset: () => Promise<void>;
}

export type SettingsPageStore = StoreApi<SettingsPageState>;

const engineOf = (running: boolean): EngineState => (running ? 'running' : 'stopped');

export function createSettingsPage(models: ModelFlow, section: SectionId = 'models'): SettingsPageStore {
  // Settings writes go out one after another, in the order they were made.
  let writes: Promise<unknown> = Promise.resolve();
  const writeSettings = (copy: AppSettings): Promise<void> => {
    const next = writes.then(() => api.updateSettings(copy));
    writes = next.catch(() => {});
    return next.then(() => {});
  };

  return createStore<SettingsPageState>()((set, get) => ({
    section,
    appInfo: null,
    settings: null,
    engine: 'stopped',
    engineError: null,
    saving: false,
    saveError: null,
    networkError: null,
    stoppedDownload: null,
    updateInfo: null,
    checking: false,
    downloadingUpdate: false,
    updateDownloaded: false,
    installing: false,
    installed: false,
    updateError: null,
    confirmingReset: false,
    resetting: false,
    resetDone: false,
    resetError: null,

    showSection: (section) => set({ section }),

    open: async () => {
      try {
        const [appInfo, settings, status, catalog, assignments, readiness] = await Promise.all([
          api.getAppInfo(),
          api.getSettings(),
          api.getAiStatus(),
          api.getModelCatalog(),
          api.getModelAssignments(),
          api.checkModelReadiness(),
        ]);
        set({ appInfo, settings, engine: engineOf(status.running) });
        models.getState().take(catalog, assignments, readiness);
      } catch (e) {
        console.error('Failed to load settings:', e);
      }
    },

    // The page shows the engine as it is after whatever may have started it.
    readEngine: async () => {
      try {
        const status = await api.getAiStatus();
        set((s) => ({ engine: s.engine === 'starting' || s.engine === 'stopping' ? s.engine : engineOf(status.running) }));
      } catch (e) {
        console.error('Failed to read AI status:', e);
      }
    },

    startEngine: async () => {
      set({ engine: 'starting', engineError: null });
      try {
        const status = await api.startAiEngine();
        if (status.running) set({ engine: 'running' });
        else set({ engineError: status.error || 'Failed to start AI engine', engine: 'stopped' });
      } catch (e) {
        set({ engineError: exceptionText(e, 'Failed to start AI engine'), engine: 'stopped' });
      }
    },

    stopEngine: async () => {
      set({ engine: 'stopping', engineError: null });
      try {
        await api.stopAiEngine();
        set({ engine: 'stopped' });
      } catch (e) {
        console.error('Failed to stop AI engine:', e);
        set({ engineError: 'Failed to stop AI engine' });
        try {
          set({ engine: engineOf((await api.getAiStatus()).running) });
        } catch (e2) {
          console.error('Failed to read AI status:', e2);
          set({ engine: 'stopped' });
        }
      }
    },

    editLocal: (change) => {
      const current = get().settings;
      if (current) set({ settings: { ...current, ...change } });
    },

    saveSettings: async () => {
      const copy = get().settings;
      if (!copy) return;
      set({ saving: true, saveError: null });
      try {
        await writeSettings(copy);
      } catch (e) {
        console.error('Failed to save settings:', e);
        set({ saveError: SAVE_FAILED });
      } finally {
        set({ saving: false });
      }
    },

    chooseNetworkMode: async (mode) => {
      const current = get().settings;
      if (!current) return;
      const previous = current.network_mode;
      const copy = { ...current, network_mode: mode };
      set({ settings: copy, networkError: null, stoppedDownload: null });
      try {
        if (mode === 'full') {
          await writeSettings(copy);
          return;
        }
        // The program stops a running download when the mode leaves "full".
        const stopped = await models.getState().stopDownloadBy(() => writeSettings(copy));
        if (!stopped) return;
        // Unless it had finished just before the switch.
        await models.getState().readAll();
        const model = models.getState().catalog.find((m) => m.id === stopped);
        if (!model?.is_downloaded) set({ stoppedDownload: model?.name ?? stopped });
      } catch (e) {
        console.error('Failed to save settings:', e);
        set({ networkError: SAVE_FAILED });
        // Put the stored mode back unless the user has chosen another one since.
        const now = get().settings;
        if (now && now.network_mode === mode) set({ settings: { ...now, network_mode: previous } });
      }
    },

    checkUpdates: async () => {
      set({ checking: true, updateError: null });
      try {
        set({ updateInfo: await api.checkForUpdates() });
      } catch (e) {
        console.error('Failed to check for updates:', e);
        set({ updateError: 'Failed to check for updates' });
      } finally {
        set({ checking: false });
      }
    },

    downloadUpdate: async () => {
      set({ downloadingUpdate: true, updateError: null });
      try {
        await api.downloadUpdate();
        set({ updateDownloaded: true });
      } catch (e) {
        console.error('Failed to download update:', e);
        set({ updateError: 'Failed to download update' });
      } finally {
        set({ downloadingUpdate: false });
      }
    },

    installUpdate: async () => {
      set({ installing: true });
      try {
        await api.installUpdate();
        set({ installed: true });
      } catch (e) {
        console.error('Failed to install update:', e);
        set({ updateError: 'Failed to install update' });
      } finally {
        set({ installing: false });
      }
    },

    setConfirmingReset: (confirming) => set({ confirmingReset: confirming }),

    reset: async () => {
      set({ resetting: true, resetError: null });
      try {
        const result = await api.resetToFactory();
        if (result.success) {
          set({ resetDone: true });
          // The reset deleted every folder, the current one with them.
          useFolderStore.getState().setCurrentFolder(null);
          await useDocumentStore.getState().fetchDocuments();
          await useFolderStore.getState().fetchFolders();
          useDocumentStore.getState().clearSelection();
          await get().readEngine();
        } else {
          set({ resetError: result.message });
        }
      } catch (e) {
        console.error('Factory reset failed:', e);
        set({ resetError: 'An error occurred' });
      } finally {
        set({ resetting: false });
      }
    },
  }));
}

export interface SettingsPageStores {
  page: SettingsPageStore;
  models: ModelFlow;
}

// The page with its own model flow, opened at `section`; the flow reads the
// engine again after each change of the assignments, which may have restarted it.
export function createSettingsPageStores(section: SectionId = 'models'): SettingsPageStores {
  const stores = {} as SettingsPageStores;
  stores.models = createModelFlow(settingsPageRules(() => stores.page.getState().readEngine()));
  stores.page = createSettingsPage(stores.models, section);
  return stores;
}
