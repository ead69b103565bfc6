import {
  AlertTriangle,
  Box,
  Check,
  CheckCircle2,
  ChevronDown,
  CloudOff,
  Cpu,
  Database,
  Download,
  ExternalLink,
  Eye,
  Globe,
  Loader2,
  MessageSquare,
  Play,
  RefreshCw,
  Settings,
  Shield,
  Sparkles,
  Square,
  Trash2,
  X,
} from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { api } from '../../lib/api';
import { exceptionText, rejectionText } from '../../lib/failure';
import { openModelPage } from '../../lib/modelHub';
import type {
  AppInfo,
  AppSettings,
  Model,
  ModelAssignments,
  ModelDownloadProgress,
  ModelReadiness,
  ModelTask,
  NetworkMode,
  UpdateInfo,
} from '../../lib/types';
import { formatModelSize } from '../../lib/format';
import { cn } from '../../lib/utils';
import { useDocumentStore } from '../../stores/documentStore';
import { useFolderStore } from '../../stores/folderStore';
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle, Progress } from '../ui';
import { automaticTasks } from '../../stores/modelFlow';
import { assignmentRows, classifyModels, downloadedKind, downloadLines } from './models';

export interface SettingsPageProps {
  onClose: () => void;
}

export type SectionId = 'models' | 'ai-engine' | 'network' | 'updates' | 'general' | 'data';
type EngineState = 'running' | 'starting' | 'stopping' | 'stopped';

const SECTIONS: { id: SectionId; label: string; icon: typeof Box }[] = [
  { id: 'models', label: 'AI Models', icon: Box },
  { id: 'ai-engine', label: 'AI Engine', icon: Cpu },
  { id: 'network', label: 'Privacy & Network', icon: Shield },
  { id: 'updates', label: 'Software Updates', icon: Download },
  { id: 'general', label: 'General', icon: Settings },
  { id: 'data', label: 'Data Management', icon: Database },
];

const NETWORK_MODES: { mode: NetworkMode; label: string; description: string }[] = [
  { mode: 'offline', label: 'Offline', description: 'No network access. Complete privacy.' },
  { mode: 'security_updates', label: 'Security Updates Only', description: 'Only check for security updates.' },
  { mode: 'full', label: 'Full Access', description: 'Updates + model downloads enabled.' },
];

const IDLE_MINUTES = [5, 10, 20, 30];
const SAVE_FAILED = 'Failed to save settings';
export const UPDATE_INSTALLED = 'Update installed. Restart Quillmere to use the new version.';

const engineOf = (running: boolean): EngineState => (running ? 'running' : 'stopped');

export function SettingsPage({ onClose }: SettingsPageProps) {
  const [section, setSection] = useState<SectionId>('models');
  const [appInfo, setAppInfo] = useState<AppInfo | null>(null);
  const [settings, setSettingsState] = useState<AppSettings | null>(null);
  const settingsRef = useRef<AppSettings | null>(null);
  const setSettings = useCallback((next: AppSettings | null) => {
    settingsRef.current = next;
    setSettingsState(next);
  }, []);

  const [engine, setEngine] = useState<EngineState>('stopped');
  const [engineError, setEngineError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [networkError, setNetworkError] = useState<string | null>(null);

  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [downloadingUpdate, setDownloadingUpdate] = useState(false);
  const [updateDownloaded, setUpdateDownloaded] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [installed, setInstalled] = useState(false);
  const [updateError, setUpdateError] = useState<string | null>(null);

  const [confirmingReset, setConfirmingReset] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [resetDone, setResetDone] = useState(false);
  const [resetError, setResetError] = useState<string | null>(null);

  const [catalog, setCatalog] = useState<Model[]>([]);
  const [assignments, setAssignments] = useState<ModelAssignments | null>(null);
  const [readiness, setReadiness] = useState<ModelReadiness | null>(null);
  const [downloadingId, setDownloadingId] = useState<string | null>(null);
  const [progress, setProgress] = useState<ModelDownloadProgress | null>(null);
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const [modelError, setModelError] = useState<string | null>(null);

  // Downloads the user cancelled: their failure is the user's own doing.
  const cancelled = useRef(new Set<string>());
  // Settings writes go out one after another, in the order they were made.
  const writes = useRef<Promise<unknown>>(Promise.resolve());

  const lists = useMemo(() => classifyModels(catalog), [catalog]);
  const offline = settings?.network_mode === 'offline';
  const full = settings?.network_mode === 'full';

  useEffect(() => {
    Promise.all([
      api.getAppInfo(),
      api.getSettings(),
      api.getAiStatus(),
      api.getModelCatalog(),
      api.getModelAssignments(),
      api.checkModelReadiness(),
    ])
      .then(([info, s, status, models, a, r]) => {
        setAppInfo(info);
        setSettings(s);
        setEngine(engineOf(status.running));
        setCatalog(models);
        setAssignments(a);
        setReadiness(r);
      })
      .catch((e) => console.error('Failed to load settings:', e));
  }, [setSettings]);

  // The page shows the engine as it is after whatever may have started it.
  const readEngine = useCallback(async () => {
    try {
      const status = await api.getAiStatus();
      setEngine((s) => (s === 'starting' || s === 'stopping' ? s : engineOf(status.running)));
    } catch (e) {
      console.error('Failed to read AI status:', e);
    }
  }, []);

  const readAssignmentsAndReadiness = useCallback(async () => {
    const [a, r] = await Promise.all([api.getModelAssignments(), api.checkModelReadiness()]);
    setAssignments(a);
    setReadiness(r);
    await readEngine();
  }, [readEngine]);

  // ---- Model actions ----

  const finishDownload = useCallback(
    async (modelId: string) => {
      const [models, a] = await Promise.all([api.getModelCatalog(), api.getModelAssignments()]);
      setCatalog(models);
      setAssignments(a);
      const model = models.find((m) => m.id === modelId);
      if (model?.is_downloaded) {
        for (const task of automaticTasks(model, a)) await api.setModelForTask(task, model.id);
      }
      await readAssignmentsAndReadiness();
    },
    [readAssignmentsAndReadiness],
  );

  useEffect(() => {
    if (!downloadingId) return;
    const modelId = downloadingId;
    const subscriptions = [
      api.onModelDownloadProgress((p) => setProgress(p)),
      api.onModelDownloadComplete((c) => {
        setDownloadingId(null);
        setProgress(null);
        if (!c.success && c.error) {
          if (!cancelled.current.has(c.model_id)) setModelError(c.error);
          return;
        }
        finishDownload(c.model_id || modelId).catch((e) => console.error('Failed to finish download:', e));
      }),
    ];
    return () => {
      for (const s of subscriptions) s.then((stop) => stop()).catch(() => {});
    };
  }, [downloadingId, finishDownload]);

  const download = async (model: Model) => {
    setModelError(null);
    cancelled.current.delete(model.id);
    setDownloadingId(model.id);
    try {
      await api.downloadModel(model.id);
    } catch (e) {
      console.error('Download error:', e);
      setDownloadingId((id) => (id === model.id ? null : id));
      setProgress(null);
      if (!cancelled.current.has(model.id)) setModelError(rejectionText(e, 'Failed to start download'));
    }
  };

  const cancelModelDownload = async () => {
    const modelId = downloadingId;
    if (!modelId) return;
    cancelled.current.add(modelId);
    try {
      await api.cancelDownload(modelId);
    } catch (e) {
      console.error('Failed to cancel download:', e);
    }
    setDownloadingId(null);
    setProgress(null);
  };

  const deleteModel = async (model: Model) => {
    setModelError(null);
    setDeletingId(model.id);
    try {
      await api.deleteModel(model.id);
      const [models, a, r] = await Promise.all([
        api.getModelCatalog(),
        api.getModelAssignments(),
        api.checkModelReadiness(),
      ]);
      setCatalog(models);
      setAssignments(a);
      setReadiness(r);
    } catch (e) {
      console.error('Failed to delete model:', e);
      setModelError('Failed to delete model');
    } finally {
      setDeletingId(null);
    }
  };

  const assign = async (task: ModelTask, modelId: string | null) => {
    setModelError(null);
    try {
      await api.setModelForTask(task, modelId);
      await readAssignmentsAndReadiness();
    } catch (e) {
      console.error('Failed to assign model:', e);
      setModelError('Failed to assign model');
    }
  };

  const refreshCatalog = async () => {
    setModelError(null);
    try {
      setCatalog(await api.refreshModelCatalog());
    } catch (e) {
      console.error('Failed to refresh catalog:', e);
      setModelError('Failed to refresh catalog');
    }
  };

  // ---- Engine ----

  const startEngine = async () => {
    setEngine('starting');
    setEngineError(null);
    try {
      const status = await api.startAiEngine();
      if (status.running) setEngine('running');
      else {
        setEngineError(status.error || 'Failed to start AI engine');
        setEngine('stopped');
      }
    } catch (e) {
      setEngineError(exceptionText(e, 'Failed to start AI engine'));
      setEngine('stopped');
    }
  };

  const stopEngine = async () => {
    setEngine('stopping');
    setEngineError(null);
    try {
      await api.stopAiEngine();
      setEngine('stopped');
    } catch (e) {
      console.error('Failed to stop AI engine:', e);
      setEngineError('Failed to stop AI engine');
      try {
        setEngine(engineOf((await api.getAiStatus()).running));
      } catch (e2) {
        console.error('Failed to read AI status:', e2);
        setEngine('stopped');
      }
    }
  };

  // ---- Settings writes ----

  const writeSettings = (copy: AppSettings): Promise<void> => {
    const next = writes.current.then(() => api.updateSettings(copy));
    writes.current = next.catch(() => {});
    return next.then(() => {});
  };

  const editLocal = (change: Partial<AppSettings>) => {
    const current = settingsRef.current;
    if (current) setSettings({ ...current, ...change });
  };

  const saveSettings = async () => {
    const copy = settingsRef.current;
    if (!copy) return;
    setSaving(true);
    setSaveError(null);
    try {
      await writeSettings(copy);
    } catch (e) {
      console.error('Failed to save settings:', e);
      setSaveError(SAVE_FAILED);
    } finally {
      setSaving(false);
    }
  };

  const chooseNetworkMode = async (mode: NetworkMode) => {
    const current = settingsRef.current;
    if (!current) return;
    const previous = current.network_mode;
    const copy = { ...current, network_mode: mode };
    setSettings(copy);
    setNetworkError(null);
    try {
      await writeSettings(copy);
    } catch (e) {
      console.error('Failed to save settings:', e);
      setNetworkError(SAVE_FAILED);
      // Put the stored mode back unless the user has chosen another one since.
      const now = settingsRef.current;
      if (now && now.network_mode === mode) setSettings({ ...now, network_mode: previous });
    }
  };

  // ---- Updates ----

  const checkUpdates = async () => {
    setChecking(true);
    setUpdateError(null);
    try {
      setUpdateInfo(await api.checkForUpdates());
    } catch (e) {
      console.error('Failed to check for updates:', e);
      setUpdateError('Failed to check for updates');
    } finally {
      setChecking(false);
    }
  };

  const downloadUpdate = async () => {
    setDownloadingUpdate(true);
    setUpdateError(null);
    try {
      await api.downloadUpdate();
      setUpdateDownloaded(true);
    } catch (e) {
      console.error('Failed to download update:', e);
      setUpdateError('Failed to download update');
    } finally {
      setDownloadingUpdate(false);
    }
  };

  const installUpdate = async () => {
    setInstalling(true);
    try {
      await api.installUpdate();
      setInstalled(true);
    } catch (e) {
      console.error('Failed to install update:', e);
      setUpdateError('Failed to install update');
    } finally {
      setInstalling(false);
    }
  };

  // ---- Factory reset ----

  const reset = async () => {
    setResetting(true);
    setResetError(null);
    try {
      const result = await api.resetToFactory();
      if (result.success) {
        setResetDone(true);
        // The reset deleted every folder, the current one with them.
        useFolderStore.getState().setCurrentFolder(null);
        await useDocumentStore.getState().fetchDocuments();
        await useFolderStore.getState().fetchFolders();
        useDocumentStore.getState().clearSelection();
        await readEngine();
      } else {
        setResetError(result.message);
      }
    } catch (e) {
      console.error('Factory reset failed:', e);
      setResetError('An error occurred');
    } finally {
      setResetting(false);
    }
  };

  const goToNetwork = () => setSection('network');
  const version = appInfo?.version;

  // ---- Sections ----

  const modelsSection = (
    <Section
      title="AI Models"
      description="Download and manage open AI models for document processing. Vision models can read images and scanned PDFs directly."
      action={
        <Button variant="outline" size="sm" onClick={refreshCatalog}>
          <RefreshCw /> Refresh Catalog
        </Button>
      }
    >
      {readiness && lists.downloaded.length > 0 && !readiness.can_import && (
        <div className="rounded-lg border border-amber-500/50 bg-amber-500/10 p-4 text-amber-700 dark:text-amber-400">
          <div className="flex items-center gap-2 font-medium">
            <AlertTriangle className="h-4 w-4" /> Setup Incomplete
          </div>
          <p className="mt-1 text-sm">
            {readiness.missing_assignments.join('. ')}. Assign models below to enable document import.
          </p>
        </div>
      )}
      {readiness && lists.downloaded.length > 0 && readiness.can_import && (
        <div className="rounded-lg border border-green-500/50 bg-green-500/10 p-4 text-green-700 dark:text-green-400">
          <div className="flex items-center gap-2 font-medium">
            <CheckCircle2 className="h-4 w-4" /> Ready to Import Documents
          </div>
          <p className="mt-1 text-sm">All required models are downloaded and assigned.</p>
        </div>
      )}
      {modelError && (
        <div role="alert" className="rounded-lg border border-destructive/50 bg-destructive/10 p-4 text-sm text-destructive dark:border-red-500/40 dark:text-red-400">
          {modelError}
        </div>
      )}
      {downloadingId && progress && (
        <DownloadBox
          name={catalog.find((m) => m.id === downloadingId)?.name ?? downloadingId}
          progress={progress}
          onCancel={cancelModelDownload}
        />
      )}
      {lists.downloaded.length > 0 && (
        <Card>
          <CardHeader>
            <CardTitle>Active Model Assignments</CardTitle>
          </CardHeader>
          <CardContent className="space-y-4">
            {assignmentRows(lists.downloaded).map((row) => {
              const RowIcon = row.task === 'processing' ? Eye : row.task === 'chat' ? MessageSquare : Sparkles;
              return (
                <div key={row.task} className="flex items-center justify-between gap-4">
                  <div className="flex items-center gap-3">
                    <RowIcon className="h-5 w-5 text-muted-foreground" />
                    <div>
                      <div className="text-sm font-medium">{row.title}</div>
                      <div className="text-xs text-muted-foreground">{row.subtitle}</div>
                    </div>
                  </div>
                  {/* Drawn by the page, not the toolkit: the native list ignores the dark scheme. */}
                  <div className="relative shrink-0">
                    <select
                      aria-label={row.title}
                      className="h-9 appearance-none truncate rounded-md border border-input bg-background pl-3 pr-9 text-sm text-foreground focus-visible:outline-none focus-visible:ring-1 focus-visible:ring-ring"
                      style={{ width: 280 }}
                      value={assignments?.[row.task] ?? ''}
                      onChange={(e) => assign(row.task, e.target.value || null)}
                    >
                      <option value="">{row.empty}</option>
                      {row.choices.map((c) => (
                        <option key={c.id} value={c.id}>
                          {c.label}
                        </option>
                      ))}
                    </select>
                    <ChevronDown className="pointer-events-none absolute right-3 top-1/2 h-4 w-4 -translate-y-1/2 text-muted-foreground" />
                  </div>
                </div>
              );
            })}
          </CardContent>
        </Card>
      )}
      {lists.downloaded.length > 0 && (
        <Card>
          <CardHeader>
            <CardTitle className="flex items-center gap-2">
              <Check className="h-4 w-4 text-green-600" /> Downloaded Models
            </CardTitle>
          </CardHeader>
          <CardContent className="space-y-3">
            {lists.downloaded.map((m) => {
              const KindIcon = m.capabilities.includes('vision')
                ? Eye
                : m.capabilities.includes('embeddings')
                  ? Sparkles
                  : MessageSquare;
              return (
                <div key={m.id} data-model-row={m.id} className="flex items-center justify-between gap-3 rounded-lg border p-3">
                  <div className="flex min-w-0 items-center gap-3">
                    <div className="rounded-md bg-green-500/10 p-2 text-green-600">
                      <KindIcon className="h-4 w-4" />
                    </div>
                    <div className="min-w-0">
                      <div className="truncate text-sm font-medium">{m.name}</div>
                      <div className="text-xs text-muted-foreground">
                        {formatModelSize(m.size_bytes)} • {downloadedKind(m)}
                      </div>
                    </div>
                  </div>
                  <div className="flex shrink-0 items-center gap-1">
                    <Button
                      variant="ghost"
                      size="icon"
                      title="View on HuggingFace"
                      aria-label="View on HuggingFace"
                      onClick={() => openModelPage(m.repo_id)}
                    >
                      <ExternalLink />
                    </Button>
                    <Button
                      variant="ghost"
                      size="icon"
                      aria-label={`Delete ${m.name}`}
                      className="text-destructive hover:text-destructive dark:text-red-400 dark:hover:text-red-400"
                      disabled={deletingId === m.id}
                      onClick={() => deleteModel(m)}
                    >
                      {deletingId === m.id ? <Loader2 className="animate-spin" /> : <Trash2 />}
                    </Button>
                  </div>
                </div>
              );
            })}
          </CardContent>
        </Card>
      )}
      {full && (
        <>
          <Catalogue
            title="Vision Models"
            note="(Can read images & scanned docs)"
            subtitle="Required for document processing without OCR"
            models={lists.vision}
            withDescription
            busy={downloadingId !== null}
            onDownload={download}
          />
          <Catalogue
            title="Text Models"
            note="(Chat only, no vision)"
            subtitle="For conversations and text-based Q&A"
            models={lists.text}
            busy={downloadingId !== null}
            onDownload={download}
          />
          <Catalogue
            title="Embedding Models"
            note="(Optimized for semantic search)"
            subtitle="Specialized models for entity resolution and document similarity"
            models={lists.embedding}
            withDescription
            embedding
            busy={downloadingId !== null}
            onDownload={download}
          />
        </>
      )}
      {!full && lists.notDownloaded.length > 0 && (
        <DashedBox
          icon={<Globe className="h-8 w-8 text-muted-foreground" />}
          title="Network Access Required"
          line='Enable "Full Access" in Privacy & Network to download models.'
          onGo={goToNetwork}
        />
      )}
    </Section>
  );

  const engineSection = (
    <Section title="AI Engine" description="Manage the local AI engine that powers document processing and chat.">
      <Card>
        <CardHeader>
          <CardTitle>Engine Status</CardTitle>
        </CardHeader>
        <CardContent className="space-y-3">
          <div className="flex items-center justify-between gap-4">
            <div className="flex items-center gap-3">
              <div className={cn('rounded-md p-2', engine === 'running' ? 'bg-green-500/10 text-green-600' : 'bg-muted text-muted-foreground')}>
                <Cpu className="h-5 w-5" />
              </div>
              <span className={cn('text-sm font-medium', engine === 'running' && 'text-green-600')} data-engine-state={engine}>
                {engine === 'running'
                  ? 'Active and ready'
                  : engine === 'starting'
                    ? 'Starting...'
                    : engine === 'stopping'
                      ? 'Stopping...'
                      : 'Stopped'}
              </span>
            </div>
            {engine === 'running' || engine === 'stopping' ? (
              <Button variant="outline" disabled={engine === 'stopping'} onClick={stopEngine}>
                {engine === 'stopping' ? <Loader2 className="animate-spin" /> : <Square />}
                {engine === 'stopping' ? 'Stopping...' : 'Stop Engine'}
              </Button>
            ) : (
              <Button disabled={engine === 'starting'} onClick={startEngine}>
                {engine === 'starting' ? <Loader2 className="animate-spin" /> : <Play />}
                {engine === 'starting' ? 'Starting...' : 'Start Engine'}
              </Button>
            )}
          </div>
          {engineError && <p className="text-sm text-destructive dark:text-red-400">{engineError}</p>}
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <div className="flex items-center justify-between gap-4">
            <div className="space-y-1.5">
              <CardTitle>Auto-idle</CardTitle>
              <CardDescription>Automatically stop the engine when inactive to save resources.</CardDescription>
            </div>
            <button
              type="button"
              role="switch"
              aria-label="Auto-idle"
              aria-checked={settings?.ai_idle_enabled ?? false}
              onClick={() => settings && editLocal({ ai_idle_enabled: !settings.ai_idle_enabled })}
              className={cn(
                'relative inline-flex shrink-0 items-center rounded-full transition-colors',
                settings?.ai_idle_enabled ? 'bg-primary' : 'bg-input',
              )}
              style={{ width: 44, height: 24 }}
            >
              <span
                className="absolute rounded-full bg-background shadow transition-transform"
                style={{ width: 20, height: 20, left: 2, transform: settings?.ai_idle_enabled ? 'translateX(20px)' : 'none' }}
              />
            </button>
          </div>
        </CardHeader>
        {settings?.ai_idle_enabled && (
          <CardContent>
            <div className="mb-2 text-sm font-medium">Idle Timeout</div>
            <div className="flex gap-2">
              {IDLE_MINUTES.map((n) => (
                <Button
                  key={n}
                  size="sm"
                  variant={settings.ai_idle_minutes === n ? 'default' : 'outline'}
                  aria-pressed={settings.ai_idle_minutes === n}
                  onClick={() => editLocal({ ai_idle_minutes: n })}
                >
                  {n} min
                </Button>
              ))}
            </div>
          </CardContent>
        )}
      </Card>
      <div className="flex items-center gap-3">
        <Button disabled={saving} onClick={saveSettings}>
          {saving && <Loader2 className="animate-spin" />}
          Save Settings
        </Button>
        {saveError && <p className="text-sm text-destructive dark:text-red-400">{saveError}</p>}
      </div>
    </Section>
  );

  const networkSection = (
    <Section title="Privacy & Network" description="Control how Quillmere connects to the internet.">
      <Card>
        <CardHeader>
          <CardTitle>Network Mode</CardTitle>
        </CardHeader>
        <CardContent className="space-y-2" role="radiogroup" aria-label="Network Mode">
          {NETWORK_MODES.map(({ mode, label, description }) => {
            const selected = settings?.network_mode === mode;
            return (
              <button
                key={mode}
                type="button"
                role="radio"
                aria-checked={selected}
                onClick={() => chooseNetworkMode(mode)}
                className={cn(
                  'flex w-full items-center gap-3 rounded-lg border p-3 text-left transition-colors hover:bg-accent',
                  selected && 'border-primary',
                )}
              >
                <span
                  className={cn(
                    'flex h-4 w-4 shrink-0 items-center justify-center rounded-full border',
                    selected ? 'border-primary' : 'border-input',
                  )}
                >
                  {selected && <span className="h-2 w-2 rounded-full bg-primary" />}
                </span>
                <span>
                  <span className="block text-sm font-medium">{label}</span>
                  <span className="block text-xs text-muted-foreground">{description}</span>
                </span>
              </button>
            );
          })}
          {networkError && <p className="text-sm text-destructive dark:text-red-400">{networkError}</p>}
        </CardContent>
      </Card>
    </Section>
  );

  const updatesSection = (
    <Section title="Software Updates" description="Check for and install new versions of Quillmere.">
      {offline ? (
        <DashedBox
          icon={<CloudOff className="h-8 w-8 text-muted-foreground" />}
          title="Updates Disabled"
          line="Enable network access to check for updates."
          onGo={goToNetwork}
        />
      ) : (
        <Card>
          <CardContent className="space-y-4 pt-6">
            <div className="flex items-center justify-between gap-4">
              <div>
                <div className="text-sm font-medium">Current Version</div>
                <div className="text-sm text-muted-foreground">{version ?? 'Unknown'}</div>
              </div>
              <Button variant="outline" disabled={checking} onClick={checkUpdates}>
                {checking ? <Loader2 className="animate-spin" /> : <RefreshCw />}
                Check for Updates
              </Button>
            </div>
            {updateInfo && !updateInfo.available && (
              <div className="flex items-center gap-2 text-sm text-green-600">
                <CheckCircle2 className="h-4 w-4" /> You're running the latest version
              </div>
            )}
            {updateInfo?.available && (
              <div className="space-y-3 rounded-lg border border-blue-500/50 bg-blue-500/10 p-4">
                <div className="font-medium text-blue-700 dark:text-blue-400">
                  Update Available: v{updateInfo.latest_version}
                </div>
                {updateInfo.release_notes && (
                  <p className="whitespace-pre-wrap text-sm" data-release-notes="">
                    {updateInfo.release_notes}
                  </p>
                )}
                {installed ? (
                  <p className="text-sm font-medium text-green-600">{UPDATE_INSTALLED}</p>
                ) : !updateDownloaded ? (
                  <Button disabled={downloadingUpdate} onClick={downloadUpdate}>
                    {downloadingUpdate ? <Loader2 className="animate-spin" /> : <Download />}
                    Download Update
                  </Button>
                ) : (
                  <Button disabled={installing} onClick={installUpdate}>
                    {installing ? <Loader2 className="animate-spin" /> : <Sparkles />}
                    Install & Restart
                  </Button>
                )}
              </div>
            )}
            {updateError && <p className="text-sm text-destructive dark:text-red-400">{updateError}</p>}
          </CardContent>
        </Card>
      )}
    </Section>
  );

  const generalSection = (
    <Section title="General" description="Application information and general settings.">
      <Card>
        <CardContent className="flex items-center gap-3 pt-6">
          <div className="rounded-md bg-primary/10 p-2 text-primary">
            <Sparkles className="h-5 w-5" />
          </div>
          <div>
            <div className="font-medium">Quillmere</div>
            <div className="text-sm text-muted-foreground">Version {version ?? 'Unknown'}</div>
          </div>
        </CardContent>
      </Card>
    </Section>
  );

  const dataSection = (
    <Section title="Data Management" description="Manage your local data and reset options.">
      <Card className="border-destructive/50 dark:border-red-500/40">
        <CardHeader>
          <CardTitle className="flex items-center gap-2 text-destructive dark:text-red-400">
            <AlertTriangle className="h-4 w-4" /> Factory Reset
          </CardTitle>
          <CardDescription>
            Delete all local documents, insights, chat history, and settings. Downloaded models will be preserved.
          </CardDescription>
        </CardHeader>
        <CardContent className="space-y-3">
          {!confirmingReset ? (
            <Button variant="destructive" onClick={() => setConfirmingReset(true)}>
              Reset to Factory Settings
            </Button>
          ) : (
            <div className="space-y-3">
              <p className="text-sm font-medium">Are you sure? This cannot be undone.</p>
              <div className="flex gap-2">
                <Button variant="destructive" disabled={resetting} onClick={reset}>
                  {resetting && <Loader2 className="animate-spin" />}
                  Yes, Delete Everything
                </Button>
                <Button variant="outline" onClick={() => setConfirmingReset(false)}>
                  Cancel
                </Button>
              </div>
            </div>
          )}
          {resetDone && <p className="text-sm text-green-600">Factory reset completed successfully.</p>}
          {resetError && <p className="text-sm text-destructive dark:text-red-400">{resetError}</p>}
        </CardContent>
      </Card>
    </Section>
  );

  const shown: Record<SectionId, ReactNode> = {
    models: modelsSection,
    'ai-engine': engineSection,
    network: networkSection,
    updates: updatesSection,
    general: generalSection,
    data: dataSection,
  };

  return (
    <div className="flex h-screen bg-background text-foreground" data-settings-page="">
      <nav aria-label="Settings sections" className="flex shrink-0 flex-col border-r bg-muted/40 p-4" style={{ width: 256 }}>
        <div className="mb-1 flex items-center justify-between">
          <h1 className="text-lg font-semibold">Settings</h1>
          <Button variant="ghost" size="icon" aria-label="Close settings" onClick={onClose}>
            <X />
          </Button>
        </div>
        {version && <p className="mb-4 text-xs text-muted-foreground">Quillmere v{version}</p>}
        <div className="mt-2 space-y-1">
          {SECTIONS.map(({ id, label, icon: Icon }) => (
            <button
              key={id}
              type="button"
              aria-current={section === id ? 'page' : undefined}
              onClick={() => setSection(id)}
              className={cn(
                'flex w-full items-center gap-3 rounded-md px-3 py-2 text-left text-sm transition-colors',
                section === id ? 'bg-primary text-primary-foreground' : 'hover:bg-accent hover:text-accent-foreground',
              )}
            >
              <Icon className="h-4 w-4" />
              <span className="flex-1">{label}</span>
              {id === 'models' && lists.downloaded.length > 0 && (
                <span
                  data-badge=""
                  className={cn(
                    'rounded-full px-2 text-xs',
                    section === id ? 'bg-primary-foreground/20' : 'bg-primary/10 text-primary',
                  )}
                >
                  {lists.downloaded.length}
                </span>
              )}
            </button>
          ))}
        </div>
      </nav>
      <main className="min-w-0 flex-1 overflow-y-auto">
        <div className="mx-auto max-w-[48rem]" style={{ padding: 32 }}>
          {shown[section]}
        </div>
      </main>
    </div>
  );
}

function Section({
  title,
  description,
  action,
  children,
}: {
  title: string;
  description: string;
  action?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section aria-label={title} className="space-y-6">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h2 className="text-2xl font-semibold">{title}</h2>
          <p className="mt-1 text-sm text-muted-foreground">{description}</p>
        </div>
        {action}
      </div>
      {children}
    </section>
  );
}

function DashedBox({ icon, title, line, onGo }: { icon: ReactNode; title: string; line: string; onGo: () => void }) {
  return (
    <div className="flex flex-col items-center gap-2 rounded-lg border-2 border-dashed p-8 text-center">
      {icon}
      <div className="font-medium">{title}</div>
      <p className="text-sm text-muted-foreground">{line}</p>
      <Button variant="outline" size="sm" className="mt-2" onClick={onGo}>
        Go to Network Settings
      </Button>
    </div>
  );
}

function DownloadBox({
  name,
  progress,
  onCancel,
}: {
  name: string;
  progress: ModelDownloadProgress;
  onCancel: () => void;
}) {
  const lines = downloadLines(progress);
  return (
    <div data-download-box="" className="space-y-2 rounded-lg border border-blue-500/50 bg-blue-500/10 p-4">
      <div className="flex items-center justify-between gap-4">
        <div className="min-w-0">
          <div className="font-medium text-blue-700 dark:text-blue-400">Downloading {name}</div>
          <div className="truncate text-xs text-muted-foreground">{lines.file}</div>
        </div>
        <Button variant="ghost" size="sm" onClick={onCancel}>
          Cancel
        </Button>
      </div>
      <Progress value={lines.percent} />
      <div className="text-xs text-muted-foreground">{lines.sizes}</div>
    </div>
  );
}

function Catalogue({
  title,
  note,
  subtitle,
  models,
  withDescription = false,
  embedding = false,
  busy,
  onDownload,
}: {
  title: string;
  note: string;
  subtitle: string;
  models: Model[];
  withDescription?: boolean;
  embedding?: boolean;
  busy: boolean;
  onDownload: (m: Model) => void;
}) {
  if (models.length === 0) return null;
  return (
    <Card aria-label={title}>
      <CardHeader>
        <CardTitle>
          {title} <span className="text-sm font-normal text-muted-foreground">{note}</span>
        </CardTitle>
        <CardDescription>{subtitle}</CardDescription>
      </CardHeader>
      <CardContent className="space-y-3">
        {models.map((m) => (
          <div key={m.id} data-catalog-row={m.id} className="flex items-center justify-between gap-3 rounded-lg border p-3">
            <div className="flex min-w-0 items-center gap-3">
              <Eye className="h-5 w-5 shrink-0 text-muted-foreground" />
              <div className="min-w-0">
                <div className="text-sm font-medium">{m.name}</div>
                {withDescription && m.description && (
                  <div className="truncate text-xs text-muted-foreground">{m.description}</div>
                )}
                <div className="flex flex-wrap items-center gap-1 text-xs text-muted-foreground">
                  <span>{formatModelSize(m.size_bytes)}</span>
                  <span>•</span>
                  <span>{m.min_ram_gb}GB+ RAM</span>
                  {embedding && (
                    <>
                      <span>•</span>
                      <span>768-dim</span>
                    </>
                  )}
                  <span>•</span>
                  <button
                    type="button"
                    className="inline-flex items-center gap-1 text-primary hover:underline"
                    onClick={() => openModelPage(m.repo_id)}
                  >
                    Details <ExternalLink className="h-3 w-3" />
                  </button>
                </div>
              </div>
            </div>
            <Button variant="outline" size="sm" disabled={busy} onClick={() => onDownload(m)}>
              <Download /> Download
            </Button>
          </div>
        ))}
      </CardContent>
    </Card>
  );
}
