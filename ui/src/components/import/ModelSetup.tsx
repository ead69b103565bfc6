import { Check, Download, Eye, FileText, MessageSquare, Network, Sparkles } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { api } from '../../lib/api';
import { formatModelSize } from '../../lib/format';
import type { Model, ModelAssignments, ModelCapability, ModelDownloadProgress, ModelReadiness, ModelTask } from '../../lib/types';
import { createModelFlow, setupScreenRules, useDownloadEvents } from '../../stores/modelFlow';
import { cn } from '../../lib/utils';
import { useUiStore } from '../../stores/uiStore';
import { NetworkAccessNotice } from '../settings/NetworkNotice';
import { Button } from '../ui/button';
import { ChoiceList } from '../ui/choice-list';
import { Card, CardContent } from '../ui/card';
import { Progress } from '../ui/progress';

export interface ModelSetupProps {
  variant: 'full' | 'banner';
  // Called when a fresh reading says the library can import: the shell then
  // checks models and engine again.
  onReady?: () => void;
}

const openSettings = () => useUiStore.getState().openSettingsPage();
const openNetworkSettings = () => useUiStore.getState().openSettingsAt('network');
const has = (m: Model, c: ModelCapability) => m.capabilities.includes(c);

// Whether the screen may offer downloads: only in the full network mode.
// Null until the settings have answered; a failed read counts as the
// default mode, offline.
function useDownloadsAllowed(): boolean | null {
  const [allowed, setAllowed] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    api
      .getSettings()
      .then((s) => s.network_mode === 'full')
      .catch((e) => {
        console.error('[ModelSetup] Failed to load settings:', e);
        return false;
      })
      .then((full) => live && setAllowed(full));
    return () => {
      live = false;
    };
  }, []);
  return allowed;
}

export function ModelSetup({ variant, onReady }: ModelSetupProps) {
  const onReadyRef = useRef(onReady);
  onReadyRef.current = onReady;
  const [flow] = useState(() => createModelFlow(setupScreenRules(() => onReadyRef.current?.())));
  useEffect(() => {
    flow.getState().readAll();
  }, [flow]);
  useDownloadEvents(flow);
  const downloadsAllowed = useDownloadsAllowed();
  const models = useStore(flow, (s) => s.catalog);
  const assignments = useStore(flow, (s) => s.assignments);
  const readiness = useStore(flow, (s) => s.readiness);
  const answered = useStore(flow, (s) => s.answered);
  const downloading = useStore(flow, (s) => s.downloadingId);
  const progress = useStore(flow, (s) => s.progress);
  const { download, assign } = flow.getState();

  if (!answered || readiness?.can_import === true) return null;
  const step = models.some((m) => m.is_downloaded && has(m, 'vision')) ? 'assign' : 'download';
  const missing = readiness?.missing_assignments[0];

  if (variant === 'banner')
    return (
      <div
        className="flex shrink-0 items-center gap-3 border-b border-violet-500/20 bg-gradient-to-r from-violet-500/10 to-blue-500/10 px-6 py-3"
        data-setup-banner=""
      >
        <Eye className="h-5 w-5 shrink-0 text-violet-600 dark:text-violet-400" />
        <div className="min-w-0 flex-1">
          <div className="text-sm font-semibold">
            {step === 'download' ? 'Download AI models to start processing documents' : 'Assign models to complete setup'}
          </div>
          <div className="truncate text-xs text-muted-foreground">{missing ?? 'Complete setup to enable document import'}</div>
        </div>
        <Button size="sm" onClick={openSettings}>
          <Download />
          {step === 'download' ? 'Get Started' : 'Complete Setup'}
        </Button>
      </div>
    );

  if (downloadsAllowed === null) return null;
  const visionDownloaded = step === 'assign';
  const embeddingsDownloaded = models.some((m) => m.is_downloaded && has(m, 'embeddings'));
  const steps = ['Download', 'Assign', 'Ready'];
  const current = step === 'download' ? 0 : 1;

  return (
    <div className="flex-1 overflow-auto" data-model-setup="">
      <div className="mx-auto flex max-w-[42rem] flex-col items-center px-6 py-10">
        <div className="flex h-16 w-16 items-center justify-center rounded-2xl bg-gradient-to-br from-violet-500 to-blue-500 text-white shadow-lg">
          <Sparkles className="h-8 w-8" />
        </div>
        <h1 className="mt-4 text-2xl font-bold">Welcome to Quillmere</h1>
        <p className="mt-2 text-center text-muted-foreground">
          Your private AI document assistant. Everything runs locally on your device.
        </p>

        <ol className="mt-8 flex items-center gap-3" aria-label="Setup steps">
          {steps.map((label, i) => (
            <li key={label} className="flex items-center gap-3" aria-current={i === current ? 'step' : undefined}>
              {i > 0 && <span className="h-px w-8 bg-border" />}
              <span
                className={cn(
                  'flex h-7 w-7 items-center justify-center rounded-full text-xs font-semibold',
                  i === 0 && visionDownloaded
                    ? 'bg-green-600 text-white'
                    : i === current
                      ? 'bg-primary text-primary-foreground'
                      : 'bg-muted text-muted-foreground',
                )}
              >
                {i === 0 && visionDownloaded ? <Check className="h-4 w-4" aria-label="Done" /> : i + 1}
              </span>
              <span className={cn('text-sm font-medium', i === current ? 'text-primary' : 'text-muted-foreground')}>
                {label}
              </span>
            </li>
          ))}
        </ol>

        <Card className="mt-6 w-full">
          <CardContent className="pt-6">
            {step === 'download' ? (
              <DownloadStep
                models={models}
                embeddingsDownloaded={embeddingsDownloaded}
                downloading={downloading}
                progress={progress}
                downloadsAllowed={downloadsAllowed}
                onDownload={download}
              />
            ) : (
              <AssignStep
                models={models}
                assignments={assignments}
                readiness={readiness}
                embeddingsDownloaded={embeddingsDownloaded}
                onAssign={assign}
              />
            )}
          </CardContent>
        </Card>

        <p className="mt-6 text-sm text-muted-foreground">
          You can manage models anytime in{' '}
          <button type="button" className="text-primary underline-offset-4 hover:underline" onClick={openSettings}>
            Settings
          </button>
          .
        </p>
      </div>
    </div>
  );
}

interface DownloadStepProps {
  models: Model[];
  embeddingsDownloaded: boolean;
  downloading: string | null;
  progress: ModelDownloadProgress | null;
  // Outside the full network mode the rows give way to the notice.
  downloadsAllowed: boolean;
  onDownload: (id: string) => void;
}

function DownloadStep({ models, embeddingsDownloaded, downloading, progress, downloadsAllowed, onDownload }: DownloadStepProps) {
  const embeddings = models.find((m) => has(m, 'embeddings') && !m.is_downloaded);
  const vision = models.find((m) => has(m, 'vision') && !m.is_downloaded);
  const active = downloading ? models.find((m) => m.id === downloading) : undefined;
  const percent = progress && progress.total_bytes > 0 ? (progress.total_downloaded / progress.total_bytes) * 100 : 0;

  return (
    <div>
      <div className="flex items-center gap-2">
        <Download className="h-5 w-5 text-primary" />
        <h2 className="text-lg font-semibold">Download AI Models</h2>
      </div>
      <p className="mt-1 text-sm text-muted-foreground">
        Download the required models for document processing. Start with the embeddings model (smaller, faster) then get
        the vision model.
      </p>
      {downloading ? (
        progress && (
          <div className="mt-4 space-y-2" data-download-progress="">
            <div className="text-sm font-medium">Downloading {active?.name ?? progress.model_id}</div>
            <Progress value={percent} />
            <div className="flex justify-between text-xs text-muted-foreground">
              <span>
                {formatModelSize(progress.total_downloaded)} / {formatModelSize(progress.total_bytes)}
              </span>
              <span>{Math.round(percent)}%</span>
            </div>
          </div>
        )
      ) : (
        <div className="mt-4 space-y-3">
          {!downloadsAllowed && ((embeddings && !embeddingsDownloaded) || vision) && (
            <NetworkAccessNotice onGoToNetwork={openNetworkSettings} />
          )}
          {downloadsAllowed && embeddings && !embeddingsDownloaded && (
            <div
              className="flex items-center gap-3 rounded-lg border border-amber-500/40 bg-amber-500/10 p-3"
              data-model-row={embeddings.id}
            >
              <Network className="h-5 w-5 shrink-0 text-amber-600 dark:text-amber-400" />
              <div className="min-w-0 flex-1">
                <div className="flex items-center gap-2">
                  <span className="truncate text-sm font-medium">{embeddings.name}</span>
                  <span className="rounded bg-amber-500/20 px-1.5 py-0.5 text-[10px] font-semibold uppercase text-amber-800 dark:text-amber-300">
                    Download First
                  </span>
                </div>
                <div className="text-xs text-muted-foreground">{formatModelSize(embeddings.size_bytes)} • Entity matching</div>
              </div>
              <Button size="sm" onClick={() => onDownload(embeddings.id)}>
                Download
              </Button>
            </div>
          )}
          {downloadsAllowed && vision && (
            <div className="flex items-center gap-3 rounded-lg border p-3" data-model-row={vision.id}>
              <Eye className="h-5 w-5 shrink-0 text-violet-600 dark:text-violet-400" />
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm font-medium">{vision.name}</div>
                <div className="text-xs text-muted-foreground">{formatModelSize(vision.size_bytes)} • Document processing</div>
              </div>
              <Button size="sm" variant={embeddingsDownloaded ? 'default' : 'outline'} onClick={() => onDownload(vision.id)}>
                Download
              </Button>
            </div>
          )}
          <p className="text-xs text-muted-foreground">
            Need more options?{' '}
            <button type="button" className="text-primary underline-offset-4 hover:underline" onClick={openSettings}>
              View all models in Settings
            </button>
          </p>
        </div>
      )}
    </div>
  );
}

interface AssignStepProps {
  models: Model[];
  assignments: ModelAssignments | null;
  readiness: ModelReadiness | null;
  embeddingsDownloaded: boolean;
  onAssign: (task: ModelTask, modelId: string | null) => void;
}

function StatusMark({ ready, amberUntilReady }: { ready: boolean; amberUntilReady: boolean }) {
  if (ready) return <Check className="h-4 w-4 text-green-600" aria-label="Ready" />;
  if (amberUntilReady) return <span className="h-2 w-2 rounded-full bg-amber-500" aria-label="Not ready" />;
  return null;
}

function AssignStep({ models, assignments, readiness, embeddingsDownloaded, onAssign }: AssignStepProps) {
  const downloaded = models.filter((m) => m.is_downloaded);
  const rows: {
    task: ModelTask;
    title: string;
    subtitle: string;
    empty: string;
    icon: typeof FileText;
    ready: boolean;
    amber: boolean;
    offered: Model[];
  }[] = [
    {
      task: 'processing',
      title: 'Document Processing',
      subtitle: 'OCR & text extraction',
      empty: 'Select model...',
      icon: FileText,
      ready: !!readiness?.processing_ready,
      amber: true,
      offered: downloaded.filter((m) => has(m, 'vision') || has(m, 'document_processing')),
    },
    {
      task: 'chat',
      title: 'Chat & Q&A',
      subtitle: 'Document conversations',
      empty: 'Use processing model',
      icon: MessageSquare,
      ready: !!readiness?.chat_ready,
      amber: false,
      offered: downloaded.filter((m) => has(m, 'chat')),
    },
    {
      task: 'embeddings',
      title: 'Entity Resolution',
      subtitle: 'Semantic entity matching',
      empty: 'Use processing model',
      icon: Network,
      ready: !!readiness?.embeddings_ready,
      amber: true,
      offered: downloaded.filter((m) => has(m, 'embeddings')),
    },
  ];

  return (
    <div>
      <div className="flex items-center gap-2">
        <FileText className="h-5 w-5 text-primary" />
        <h2 className="text-lg font-semibold">Assign Models to Tasks</h2>
      </div>
      <p className="mt-1 text-sm text-muted-foreground">Tell Quillmere which model to use for each task.</p>
      <div className="mt-4 space-y-3">
        {rows.map((r) => (
          <div key={r.task} className="flex items-center gap-3 rounded-lg border p-3" data-assign-row={r.task}>
            <r.icon className="h-5 w-5 shrink-0 text-muted-foreground" />
            <div className="min-w-0 flex-1">
              <div className="flex items-center gap-2">
                <span className="text-sm font-medium">{r.title}</span>
                <StatusMark ready={r.ready} amberUntilReady={r.amber} />
              </div>
              <div className="text-xs text-muted-foreground">{r.subtitle}</div>
            </div>
            <ChoiceList
              label={r.title}
              className="h-8 w-56"
              value={assignments?.[r.task] ?? ''}
              empty={r.empty}
              choices={r.offered.map((m) => ({ id: m.id, label: m.name }))}
              onChoose={(id) => onAssign(r.task, id)}
            />
          </div>
        ))}
      </div>
      {!embeddingsDownloaded && (
        <p className="mt-4 text-xs text-muted-foreground">
          <strong>Tip:</strong> Download{' '}
          <button type="button" className="text-primary underline-offset-4 hover:underline" onClick={openSettings}>
            Nomic Embed
          </button>{' '}
          (only 548 MB) for better entity matching.
        </p>
      )}
    </div>
  );
}
