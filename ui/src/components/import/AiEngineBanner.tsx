import { AlertTriangle, Play, Settings } from 'lucide-react';
import { useState } from 'react';
import { api } from '../../lib/api';
import { useUiStore } from '../../stores/uiStore';
import { Button } from '../ui/button';
import { Spinner } from '../ui/spinner';

export interface AiEngineBannerProps {
  // Called once the engine runs; the shell then reads the status again.
  onStart: () => void;
}

export function AiEngineBanner({ onStart }: AiEngineBannerProps) {
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const start = async () => {
    setError(null);
    setStarting(true);
    try {
      const status = await api.startAiEngine();
      if (status.running) onStart();
      else setError(status.error || 'Failed to start AI engine');
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : 'Failed to start AI engine');
    } finally {
      setStarting(false);
    }
  };

  return (
    <div
      className="flex shrink-0 items-center gap-3 border-b border-amber-500/30 bg-gradient-to-r from-amber-500/15 to-orange-500/15 px-6 py-3"
      role="alert"
      data-engine-banner=""
    >
      <AlertTriangle className="h-5 w-5 shrink-0 text-amber-600 dark:text-amber-400" />
      <div className="min-w-0 flex-1">
        <div className="text-sm font-semibold text-amber-900 dark:text-amber-200">AI Engine Stopped</div>
        <div className="truncate text-xs text-amber-800 dark:text-amber-200/80">
          {error ?? 'Document import and AI features are disabled. Start the engine to continue.'}
        </div>
      </div>
      <Button size="sm" variant="outline" onClick={() => useUiStore.getState().openSettingsPage()}>
        <Settings />
        Settings
      </Button>
      <Button size="sm" onClick={start} disabled={starting}>
        {starting ? <Spinner className="h-4 w-4 border-primary-foreground border-t-transparent" /> : <Play />}
        {starting ? 'Starting...' : 'Start Engine'}
      </Button>
    </div>
  );
}
