import { Upload } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { api } from '../../lib/api';
import type { AiStatus, ModelReadiness } from '../../lib/types';
import { useDocumentStore } from '../../stores/documentStore';
import { useToastStore } from '../../stores/toastStore';
import { useUiStore } from '../../stores/uiStore';
import { Button, type ButtonSize, type ButtonVariant } from '../ui/button';
import { chooseAndImport } from './importDialog';

export interface ImportButtonProps {
  aiEngineRunning?: boolean;
  onImportStart?: () => void;
  onImportComplete?: () => void;
  children?: ReactNode;
  size?: ButtonSize;
  variant?: ButtonVariant;
}

export const READINESS_UNAVAILABLE: ModelReadiness = {
  can_import: false,
  processing_ready: false,
  chat_ready: false,
  embeddings_ready: false,
  missing_assignments: ['Failed to check model status'],
  recommendations: [],
};

export function ImportButton({ aiEngineRunning, onImportStart, onImportComplete, children, size, variant }: ImportButtonProps) {
  const queueBusy = useDocumentStore((s) => s.importQueue.length > 0 || s.importBusy);
  const [readiness, setReadiness] = useState<ModelReadiness | null>(null);
  const [status, setStatus] = useState<AiStatus | null>(null);

  useEffect(() => {
    let live = true;
    api
      .checkModelReadiness()
      .then((r) => live && setReadiness(r))
      .catch((e) => {
        console.error('[ImportButton] Failed to check model readiness:', e);
        if (live) setReadiness(READINESS_UNAVAILABLE);
      });
    if (aiEngineRunning === undefined)
      api
        .getAiStatus()
        .then((s) => live && setStatus(s))
        .catch((e) => {
          console.error('[ImportButton] Failed to check AI status:', e);
          if (live) setStatus(null);
        });
    return () => {
      live = false;
    };
  }, [aiEngineRunning]);

  const running = aiEngineRunning ?? status?.running ?? true;
  const disabled = queueBusy || readiness?.can_import === false || !running;
  let tooltip: string | undefined;
  if (!running) tooltip = 'AI engine is stopped. Start it in Settings.';
  else if (readiness?.can_import === false) tooltip = readiness.missing_assignments[0] ?? 'Complete model setup first';

  const press = async () => {
    if (!readiness || readiness.can_import !== true) {
      const missing = readiness?.missing_assignments.length ? readiness.missing_assignments.join(', ') : 'Model setup required';
      useToastStore.getState().pushToast({
        title: 'Setup Incomplete',
        description: `${missing}. Complete setup in Settings.`,
        variant: 'warning',
      });
      useUiStore.getState().openSettingsPage();
      return;
    }
    await chooseAndImport(onImportStart, onImportComplete);
  };

  // A disabled button takes no pointer events: the tooltip sits on a wrapper.
  return (
    <span className="inline-flex" title={tooltip} data-import-button="">
      <Button size={size} variant={variant} disabled={disabled} onClick={press}>
        {children ?? (
          <>
            <Upload />
            {queueBusy ? 'Processing…' : 'Import PDF'}
          </>
        )}
      </Button>
    </span>
  );
}
