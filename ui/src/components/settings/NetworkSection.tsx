import { CircleStop } from 'lucide-react';
import type { NetworkMode } from '../../lib/types';
import { cn } from '../../lib/utils';
import { Card, CardContent, CardHeader, CardTitle } from '../ui';
import { Section } from './sectionParts';
import { usePage } from './settingsContext';

const NETWORK_MODES: { mode: NetworkMode; label: string; description: string }[] = [
  { mode: 'offline', label: 'Offline', description: 'No network access. Complete privacy.' },
  { mode: 'security_updates', label: 'Security Updates Only', description: 'Only check for security updates.' },
  { mode: 'full', label: 'Full Access', description: 'Updates + model downloads enabled.' },
];

export function NetworkSection() {
  const networkMode = usePage((s) => s.settings?.network_mode);
  const networkError = usePage((s) => s.networkError);
  const chooseNetworkMode = usePage((s) => s.chooseNetworkMode);
  const stoppedDownload = usePage((s) => s.stoppedDownload);
  return (
    <Section title="Privacy & Network" description="Control how Quillmere connects to the internet.">
      <Card>
        <CardHeader>
          <CardTitle>Network Mode</CardTitle>
        </CardHeader>
        <CardContent className="space-y-2" role="radiogroup" aria-label="Network Mode">
          {NETWORK_MODES.map(({ mode, label, description }) => {
            const selected = networkMode === mode;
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
      {stoppedDownload && (
        <div role="status" data-download-stopped="" className="rounded-lg border border-blue-500/50 bg-blue-500/10 p-4">
          <div className="flex items-center gap-2 font-medium text-blue-700 dark:text-blue-400">
            <CircleStop className="h-4 w-4" /> Download Stopped
          </div>
          <p className="mt-1 text-sm text-muted-foreground">
            The download of {stoppedDownload} was stopped. Choose "Full Access" to download models again.
          </p>
        </div>
      )}
    </Section>
  );
}
