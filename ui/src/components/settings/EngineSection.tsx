import { Cpu, Loader2, Play, Square } from 'lucide-react';
import { cn } from '../../lib/utils';
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle } from '../ui';
import { Section } from './sectionParts';
import { usePage } from './settingsContext';

const IDLE_MINUTES = [5, 10, 20, 30];

export function EngineSection() {
  return (
    <Section title="AI Engine" description="Manage the local AI engine that powers document processing and chat.">
      <EngineStatusCard />
      <AutoIdleCard />
      <SaveSettings />
    </Section>
  );
}

function EngineStatusCard() {
  const engine = usePage((s) => s.engine);
  const engineError = usePage((s) => s.engineError);
  const startEngine = usePage((s) => s.startEngine);
  const stopEngine = usePage((s) => s.stopEngine);
  return (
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
  );
}

// Changes here stay in the local copy until "Save Settings".
function AutoIdleCard() {
  const settings = usePage((s) => s.settings);
  const editLocal = usePage((s) => s.editLocal);
  return (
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
  );
}

function SaveSettings() {
  const saving = usePage((s) => s.saving);
  const saveError = usePage((s) => s.saveError);
  const saveSettings = usePage((s) => s.saveSettings);
  return (
    <div className="flex items-center gap-3">
      <Button disabled={saving} onClick={saveSettings}>
        {saving && <Loader2 className="animate-spin" />}
        Save Settings
      </Button>
      {saveError && <p className="text-sm text-destructive dark:text-red-400">{saveError}</p>}
    </div>
  );
}
