import { Check, Loader2, LogOut } from 'lucide-react';
import { exitApp } from '../../lib/exitApp';
import { cn } from '../../lib/utils';
import { Button } from '../ui/button';

// The footer: the failure of the last try, the box (open once the end was
// seen), Decline & Exit and I Accept.
export function TosAcceptance({
  error,
  endSeen,
  agreed,
  setAgreed,
  accepting,
  accept,
}: {
  error: string | null;
  endSeen: boolean;
  agreed: boolean;
  setAgreed: (agreed: boolean) => void;
  accepting: boolean;
  accept: () => Promise<void>;
}) {
  const canAccept = endSeen && agreed && !accepting;
  return (
    <footer className="border-t px-6 py-4">
      <div className="mx-auto max-w-3xl space-y-4">
        {error && (
          <div
            role="alert"
            className="rounded-md border border-destructive bg-destructive/10 px-3 py-2 text-sm text-destructive-text"
          >
            {error}
          </div>
        )}
        <label className={cn('flex items-start gap-3', !endSeen && 'opacity-60')}>
          <input
            type="checkbox"
            className="mt-0.5 h-4 w-4 accent-primary"
            checked={agreed}
            disabled={!endSeen}
            onChange={(e) => setAgreed(e.target.checked)}
          />
          <span className="space-y-1">
            <span className="block text-sm font-medium">I have read, understood, and agree to the Terms of Service</span>
            <span className="block text-xs text-muted-foreground">
              I acknowledge that this is beta software with AI limitations, and I accept full responsibility for backing up
              my data.
            </span>
          </span>
        </label>
        <div className="flex items-center justify-between">
          <Button variant="ghost" onClick={exitApp}>
            <LogOut />
            Decline &amp; Exit
          </Button>
          <Button disabled={!canAccept} onClick={accept}>
            {accepting ? (
              <>
                <Loader2 className="animate-spin" />
                Accepting...
              </>
            ) : (
              <>
                <Check />
                I Accept
              </>
            )}
          </Button>
        </div>
      </div>
    </footer>
  );
}
