import { AlertTriangle, CheckCircle2, RefreshCw } from 'lucide-react';
import type { ModelDownloadProgress } from '../../lib/types';
import { Button, Progress } from '../ui';
import { DownloadedModelsCard } from './DownloadedModelsCard';
import { ModelAssignmentsCard } from './ModelAssignmentsCard';
import { ModelCatalogues } from './ModelCatalogues';
import { downloadLines } from './models';
import { NetworkAccessNotice } from './NetworkNotice';
import { Section } from './sectionParts';
import { useModelLists, useModels, usePage } from './settingsContext';

export function ModelsSection() {
  const lists = useModelLists();
  const readiness = useModels((s) => s.readiness);
  const modelError = useModels((s) => s.error);
  const downloadingId = useModels((s) => s.downloadingId);
  const progress = useModels((s) => s.progress);
  const catalog = useModels((s) => s.catalog);
  const refreshCatalog = useModels((s) => s.refreshCatalog);
  const cancelDownload = useModels((s) => s.cancelDownload);
  const full = usePage((s) => s.settings?.network_mode === 'full');
  const showSection = usePage((s) => s.showSection);
  const someDownloaded = lists.downloaded.length > 0;

  return (
    <Section
      title="AI Models"
      description="Download and manage open AI models for document processing. Vision models can read images and scanned PDFs directly."
      action={
        <Button variant="outline" size="sm" onClick={refreshCatalog}>
          <RefreshCw /> Refresh Catalog
        </Button>
      }
    >
      {readiness && someDownloaded && !readiness.can_import && (
        <div className="rounded-lg border border-amber-500/50 bg-amber-500/10 p-4 text-amber-700 dark:text-amber-400">
          <div className="flex items-center gap-2 font-medium">
            <AlertTriangle className="h-4 w-4" /> Setup Incomplete
          </div>
          <p className="mt-1 text-sm">
            {readiness.missing_assignments.join('. ')}. Assign models below to enable document import.
          </p>
        </div>
      )}
      {readiness && someDownloaded && readiness.can_import && (
        <div className="rounded-lg border border-green-500/50 bg-green-500/10 p-4 text-green-700 dark:text-green-400">
          <div className="flex items-center gap-2 font-medium">
            <CheckCircle2 className="h-4 w-4" /> Ready to Import Documents
          </div>
          <p className="mt-1 text-sm">All required models are downloaded and assigned.</p>
        </div>
      )}
      {modelError && (
        <div role="alert" className="rounded-lg border border-destructive/50 bg-destructive/10 p-4 text-sm text-destructive-text dark:border-red-500/40">
          {modelError}
        </div>
      )}
      {downloadingId && progress && (
        <DownloadBox
          name={catalog.find((m) => m.id === downloadingId)?.name ?? downloadingId}
          progress={progress}
          onCancel={cancelDownload}
        />
      )}
      {someDownloaded && <ModelAssignmentsCard downloaded={lists.downloaded} />}
      {someDownloaded && <DownloadedModelsCard downloaded={lists.downloaded} />}
      {full && <ModelCatalogues lists={lists} />}
      {!full && lists.notDownloaded.length > 0 && (
        <NetworkAccessNotice onGoToNetwork={() => showSection('network')} />
      )}
    </Section>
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
