// The road from the model catalog to a library that can import: the catalog,
// the task assignments, the readiness, one download with its progress, and
// assigning. The set-up screen and the settings page walk it with their own
// rules; each creates its own instance when it is shown and drops it when it
// goes, so nothing of one screen's download reaches the other.

import { useEffect } from 'react';
import { createStore, useStore, type StoreApi } from 'zustand';
import { api } from '../lib/api';
import { rejectionText } from '../lib/failure';
import type {
  Model,
  ModelAssignments,
  ModelDownloadComplete,
  ModelDownloadProgress,
  ModelReadiness,
  ModelTask,
} from '../lib/types';

// The steps whose failure a screen may tell or log.
export type ModelStep =
  | 'catalog'
  | 'assignments'
  | 'readiness'
  | 'download'
  | 'downloadEnded'
  | 'finish'
  | 'cancel'
  | 'delete'
  | 'assign'
  | 'refresh';

export interface ModelFlowRules {
  // Logs a failed step; gives the text the screen shows for it, or null.
  failed: (step: ModelStep, failure: unknown) => string | null;
  // Whether a download event belongs to the download this screen runs.
  ownsEvent: (eventModelId: string, downloadingId: string) => boolean;
  // Whether a completion ends the download without reading anything again.
  endedInFailure: (c: ModelDownloadComplete) => boolean;
  // A finished download takes on the tasks nobody holds.
  assignsDownloaded: boolean;
  // Runs after assignments and readiness were read again following a change.
  afterReadiness: (readiness: ModelReadiness) => void | Promise<void>;
}

export interface ModelFlowState {
  catalog: Model[];
  assignments: ModelAssignments | null;
  readiness: ModelReadiness | null;
  // The catalog, assignments and readiness have each answered once.
  answered: boolean;
  downloadingId: string | null;
  progress: ModelDownloadProgress | null;
  deletingId: string | null;
  error: string | null;
  // Downloads the user cancelled: their failure is the user's own doing.
  cancelledIds: ReadonlySet<string>;

  // What the opening queries brought, taken all at once.
  take: (catalog: Model[], assignments: ModelAssignments, readiness: ModelReadiness) => void;
  // Catalog, assignments and readiness asked together, each failure apart.
  readAll: (afterChange?: boolean) => Promise<void>;
  download: (modelId: string) => Promise<void>;
  downloadProgressed: (p: ModelDownloadProgress) => void;
  downloadEnded: (c: ModelDownloadComplete) => Promise<void>;
  cancelDownload: () => Promise<void>;
  // Runs `switchMode`, a switch away from the full network mode, which stops
  // the running download: meanwhile its failure is the user's own doing, as a
  // cancel's is, and once switched the download is forgotten. The model it
  // stopped, or null when none ran; a failed switch leaves the download be.
  stopDownloadBy: (switchMode: () => Promise<void>) => Promise<string | null>;
  deleteModel: (modelId: string) => Promise<void>;
  assign: (task: ModelTask, modelId: string | null) => Promise<void>;
  refreshCatalog: () => Promise<void>;
}

export type ModelFlow = StoreApi<ModelFlowState>;

const has = (m: Model, c: string) => (m.capabilities as string[]).includes(c);

// The tasks a freshly downloaded model takes on by itself: only those nobody
// holds yet, in the order processing, chat, embeddings.
export function automaticTasks(model: Model, assignments: ModelAssignments): ModelTask[] {
  const tasks: ModelTask[] = [];
  if (has(model, 'vision') && !assignments.processing) tasks.push('processing');
  if (has(model, 'chat') && !assignments.chat) tasks.push('chat');
  if (has(model, 'embeddings') && !assignments.embeddings) tasks.push('embeddings');
  return tasks;
}

export function createModelFlow(rules: ModelFlowRules): ModelFlow {
  return createStore<ModelFlowState>()((set, get) => {
    const failed = (step: ModelStep, e: unknown, modelId?: string) => {
      const text = rules.failed(step, e);
      if (text !== null && !(modelId && get().cancelledIds.has(modelId))) set({ error: text });
    };

    const readReadiness = async (afterChange: boolean) => {
      try {
        const readiness = await api.checkModelReadiness();
        set({ readiness });
        if (afterChange) await rules.afterReadiness(readiness);
      } catch (e) {
        failed('readiness', e);
      }
    };

    const readAssignmentsAndReadiness = async () => {
      const [assignments, readiness] = await Promise.all([api.getModelAssignments(), api.checkModelReadiness()]);
      set({ assignments, readiness });
      await rules.afterReadiness(readiness);
    };

    // Read everything again; where the screen wants it, the model takes on
    // the tasks nobody holds, judged on the assignments just read.
    const finishDownload = async (modelId: string) => {
      if (!rules.assignsDownloaded) return get().readAll(true);
      try {
        const [catalog, assignments] = await Promise.all([api.getModelCatalog(), api.getModelAssignments()]);
        set({ catalog, assignments });
        const model = catalog.find((m) => m.id === modelId);
        if (model?.is_downloaded) {
          for (const task of automaticTasks(model, assignments)) await api.setModelForTask(task, model.id);
        }
        await readAssignmentsAndReadiness();
      } catch (e) {
        failed('finish', e);
      }
    };

    return {
      catalog: [],
      assignments: null,
      readiness: null,
      answered: false,
      downloadingId: null,
      progress: null,
      deletingId: null,
      error: null,
      cancelledIds: new Set<string>(),

      take: (catalog, assignments, readiness) => set({ catalog, assignments, readiness, answered: true }),

      readAll: async (afterChange = false) => {
        await Promise.all([
          api.getModelCatalog().then((catalog) => set({ catalog }), (e) => failed('catalog', e)),
          api.getModelAssignments().then((assignments) => set({ assignments }), (e) => failed('assignments', e)),
          readReadiness(afterChange),
        ]);
        set({ answered: true });
      },

      download: async (modelId) => {
        set((s) => {
          const cancelledIds = new Set(s.cancelledIds);
          cancelledIds.delete(modelId);
          return { error: null, cancelledIds, downloadingId: modelId, progress: null };
        });
        try {
          await api.downloadModel(modelId);
        } catch (e) {
          set((s) => (s.downloadingId === modelId ? { downloadingId: null, progress: null } : { progress: null }));
          failed('download', e, modelId);
        }
      },

      downloadProgressed: (p) => {
        const downloading = get().downloadingId;
        if (downloading && rules.ownsEvent(p.model_id, downloading)) set({ progress: p });
      },

      downloadEnded: async (c) => {
        const downloading = get().downloadingId;
        if (!downloading || !rules.ownsEvent(c.model_id, downloading)) return;
        set({ downloadingId: null, progress: null });
        if (rules.endedInFailure(c)) {
          failed('downloadEnded', c.error, c.model_id);
          return;
        }
        await finishDownload(c.model_id || downloading);
      },

      cancelDownload: async () => {
        const modelId = get().downloadingId;
        if (!modelId) return;
        set((s) => ({ cancelledIds: new Set(s.cancelledIds).add(modelId) }));
        try {
          await api.cancelDownload(modelId);
        } catch (e) {
          failed('cancel', e);
        }
        set({ downloadingId: null, progress: null });
      },

      stopDownloadBy: async (switchMode) => {
        const modelId = get().downloadingId;
        if (!modelId) {
          await switchMode();
          return null;
        }
        const wasCancelled = get().cancelledIds.has(modelId);
        set((s) => ({ cancelledIds: new Set(s.cancelledIds).add(modelId) }));
        try {
          await switchMode();
        } catch (e) {
          if (!wasCancelled) {
            set((s) => {
              const cancelledIds = new Set(s.cancelledIds);
              cancelledIds.delete(modelId);
              return { cancelledIds };
            });
          }
          throw e;
        }
        set((s) => (s.downloadingId === modelId ? { downloadingId: null, progress: null } : {}));
        return modelId;
      },

      deleteModel: async (modelId) => {
        set({ error: null, deletingId: modelId });
        try {
          await api.deleteModel(modelId);
          const [catalog, assignments, readiness] = await Promise.all([
            api.getModelCatalog(),
            api.getModelAssignments(),
            api.checkModelReadiness(),
          ]);
          set({ catalog, assignments, readiness });
        } catch (e) {
          failed('delete', e);
        } finally {
          set({ deletingId: null });
        }
      },

      assign: async (task, modelId) => {
        set({ error: null });
        try {
          await api.setModelForTask(task, modelId);
          await readAssignmentsAndReadiness();
        } catch (e) {
          failed('assign', e);
        }
      },

      refreshCatalog: async () => {
        set({ error: null });
        try {
          set({ catalog: await api.refreshModelCatalog() });
        } catch (e) {
          failed('refresh', e);
        }
      },
    };
  });
}

// The set-up screen: failures are only logged, progress and completion are
// those of the model it started, a failed download only ends the download,
// and a downloaded model waits for the user to assign it.
export function setupScreenRules(onReady: () => void): ModelFlowRules {
  // The screen offers no cancel, delete or refresh.
  const logs: Partial<Record<ModelStep, string>> = {
    catalog: '[ModelSetup] Failed to load catalog:',
    assignments: '[ModelSetup] Failed to load assignments:',
    readiness: '[ModelSetup] Failed to check model readiness:',
    download: '[ModelSetup] Failed to start download:',
    downloadEnded: '[ModelSetup] Download failed:',
    assign: 'Failed to assign model:',
  };
  return {
    failed: (step, e) => {
      console.error(logs[step] ?? `[ModelSetup] ${step} failed:`, e);
      return null;
    },
    ownsEvent: (eventModelId, downloadingId) => eventModelId === downloadingId,
    endedInFailure: (c) => !c.success,
    assignsDownloaded: false,
    afterReadiness: (r) => {
      if (r.can_import) onReady();
    },
  };
}

// The settings page: every failure is told in the model error, every download
// event counts while its download runs, a completion without a reason reads
// everything again, and a downloaded model takes on the free tasks.
export function settingsPageRules(afterReadiness: () => Promise<void>): ModelFlowRules {
  const told: Record<ModelStep, [log: string | null, text: (e: unknown) => string | null]> = {
    catalog: ['Failed to load model catalog:', () => null],
    assignments: ['Failed to load model assignments:', () => null],
    readiness: ['Failed to check model readiness:', () => null],
    download: ['Download error:', (e) => rejectionText(e, 'Failed to start download')],
    downloadEnded: [null, (e) => String(e)],
    finish: ['Failed to finish download:', () => null],
    cancel: ['Failed to cancel download:', () => null],
    delete: ['Failed to delete model:', () => 'Failed to delete model'],
    assign: ['Failed to assign model:', () => 'Failed to assign model'],
    refresh: ['Failed to refresh catalog:', () => 'Failed to refresh catalog'],
  };
  return {
    failed: (step, e) => {
      const [log, text] = told[step];
      if (log) console.error(log, e);
      return text(e);
    },
    ownsEvent: () => true,
    endedInFailure: (c) => !c.success && !!c.error,
    assignsDownloaded: true,
    afterReadiness,
  };
}

// Listens to the download events while the flow's download runs.
export function useDownloadEvents(flow: ModelFlow): void {
  const downloading = useStore(flow, (s) => s.downloadingId);
  useEffect(() => {
    if (!downloading) return;
    const subscriptions = [
      api.onModelDownloadProgress((p) => flow.getState().downloadProgressed(p)),
      // Its failures are the flow's own to tell: it does not reject.
      api.onModelDownloadComplete((c) => void flow.getState().downloadEnded(c)),
    ];
    return () => {
      for (const s of subscriptions) s.then((stop) => stop()).catch(() => {});
    };
  }, [flow, downloading]);
}
