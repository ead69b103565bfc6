import { AlertTriangle, FileText } from 'lucide-react';
import type { TosContent } from '../../lib/types';

// The title with the terms' version, and the bar that asks again after the terms changed.
export function TosHeader({ content, reaccept }: { content: TosContent; reaccept: boolean }) {
  return (
    <>
      <header className="border-b px-6 py-4">
        <div className="mx-auto flex max-w-3xl items-center gap-3">
          <FileText className="h-6 w-6 text-primary" />
          <div>
            <h1 className="text-lg font-semibold">Terms of Service</h1>
            <p className="text-xs text-muted-foreground">
              {'Quillmere Desktop Beta v' + content.version + ' · Last updated:' + ' ' + content.last_updated}
            </p>
          </div>
        </div>
      </header>

      {reaccept && (
        <div
          role="alert"
          className="border-b border-amber-500/30 bg-amber-500/10 px-6 py-2 text-sm text-amber-700 dark:text-amber-300"
        >
          <div className="mx-auto flex max-w-3xl items-center gap-2">
            <AlertTriangle className="h-4 w-4 shrink-0" />
            <span>Our Terms of Service have been updated. Please review and accept the new terms to continue.</span>
          </div>
        </div>
      )}
    </>
  );
}
