import { AlertTriangle } from 'lucide-react';
import { exitApp } from '../../lib/exitApp';
import { Button } from '../ui/button';
import { Spinner } from '../ui/spinner';

export function TosLoading() {
  return (
    <div className="flex h-screen flex-col items-center justify-center gap-4 bg-background text-foreground">
      <Spinner />
      <p className="text-sm text-muted-foreground">Loading Terms of Service...</p>
    </div>
  );
}

export function TosLoadFailed({ error }: { error: string | null }) {
  return (
    <div className="flex h-screen flex-col items-center justify-center gap-4 bg-background p-8 text-center text-foreground">
      <AlertTriangle className="h-12 w-12 text-destructive-text" />
      <h1 className="text-xl font-semibold">Failed to Load Terms of Service</h1>
      <p className="max-w-md text-sm text-muted-foreground">
        {error || 'Unable to load the Terms of Service. Please restart the application.'}
      </p>
      <Button variant="destructive" onClick={exitApp}>
        Exit Application
      </Button>
    </div>
  );
}
