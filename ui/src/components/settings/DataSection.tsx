import { AlertTriangle, Loader2 } from 'lucide-react';
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle } from '../ui';
import { Section } from './sectionParts';
import { usePage } from './settingsContext';

export function DataSection() {
  const confirmingReset = usePage((s) => s.confirmingReset);
  const resetting = usePage((s) => s.resetting);
  const resetDone = usePage((s) => s.resetDone);
  const resetError = usePage((s) => s.resetError);
  const setConfirmingReset = usePage((s) => s.setConfirmingReset);
  const reset = usePage((s) => s.reset);
  return (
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
}
