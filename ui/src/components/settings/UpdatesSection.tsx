import { CheckCircle2, CloudOff, Download, Loader2, RefreshCw, Sparkles } from 'lucide-react';
import { Button, Card, CardContent } from '../ui';
import { DashedBox, Section } from './sectionParts';
import { usePage } from './settingsContext';

export const UPDATE_INSTALLED = 'Update installed. Restart Quillmere to use the new version.';

export function UpdatesSection() {
  const offline = usePage((s) => s.settings?.network_mode === 'offline');
  return (
    <Section title="Software Updates" description="Check for and install new versions of Quillmere.">
      {offline ? (
        <DashedBox
          icon={<CloudOff className="h-8 w-8 text-muted-foreground" />}
          title="Updates Disabled"
          line="Enable network access to check for updates."
        />
      ) : (
        <UpdateCard />
      )}
    </Section>
  );
}

function UpdateCard() {
  const version = usePage((s) => s.appInfo?.version);
  const checking = usePage((s) => s.checking);
  const updateInfo = usePage((s) => s.updateInfo);
  const updateError = usePage((s) => s.updateError);
  const checkUpdates = usePage((s) => s.checkUpdates);
  return (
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
            <UpdateAction />
          </div>
        )}
        {updateError && <p className="text-sm text-destructive dark:text-red-400">{updateError}</p>}
      </CardContent>
    </Card>
  );
}

// Download until the update is downloaded, then install.
function UpdateAction() {
  const downloadingUpdate = usePage((s) => s.downloadingUpdate);
  const updateDownloaded = usePage((s) => s.updateDownloaded);
  const installing = usePage((s) => s.installing);
  const installed = usePage((s) => s.installed);
  const downloadUpdate = usePage((s) => s.downloadUpdate);
  const installUpdate = usePage((s) => s.installUpdate);
  if (installed) return <p className="text-sm font-medium text-green-600">{UPDATE_INSTALLED}</p>;
  if (!updateDownloaded)
    return (
      <Button disabled={downloadingUpdate} onClick={downloadUpdate}>
        {downloadingUpdate ? <Loader2 className="animate-spin" /> : <Download />}
        Download Update
      </Button>
    );
  return (
    <Button disabled={installing} onClick={installUpdate}>
      {installing ? <Loader2 className="animate-spin" /> : <Sparkles />}
      Install & Restart
    </Button>
  );
}
