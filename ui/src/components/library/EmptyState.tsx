import { AlertTriangle, FileText, Upload } from 'lucide-react';
import { useEffect, useState } from 'react';
import { api } from '../../lib/api';
import type { AiStatus } from '../../lib/types';
import { useDocumentStore } from '../../stores/documentStore';
import { Button } from '../ui/button';
import { chooseAndImport } from '../import/importDialog';

export function EmptyState() {
  const busy = useDocumentStore((s) => s.importQueue.length > 0 || s.importBusy);
  const [status, setStatus] = useState<AiStatus | null>(null);

  useEffect(() => {
    let live = true;
    api
      .getAiStatus()
      .then((s) => live && setStatus(s))
      .catch((e) => console.error('[EmptyState] Failed to check AI status:', e));
    return () => {
      live = false;
    };
  }, []);

  const running = status?.running ?? true;
  return (
    <div
      className="flex flex-col items-center justify-center rounded-xl border-2 border-dashed px-6 py-16 text-center"
      data-empty-state=""
    >
      <div className="flex h-20 w-20 items-center justify-center rounded-full bg-muted">
        <FileText className="h-10 w-10 text-muted-foreground" />
      </div>
      <h2 className="mt-4 text-lg font-semibold">No documents yet</h2>
      <p className="mt-1 text-sm text-muted-foreground">Import a PDF to get started</p>
      {!running && (
        <p className="mt-3 flex items-center gap-1.5 text-sm text-amber-600 dark:text-amber-400">
          <AlertTriangle className="h-4 w-4" />
          AI Engine is stopped
        </p>
      )}
      <span className="mt-5 inline-flex" title={!running ? 'Start the AI engine in Settings first' : undefined}>
        <Button disabled={busy || !running} onClick={() => chooseAndImport()}>
          <Upload />
          {busy ? 'Processing…' : 'Import PDF'}
        </Button>
      </span>
      <p className="mt-3 text-xs text-muted-foreground">Supports PDF only</p>
    </div>
  );
}
