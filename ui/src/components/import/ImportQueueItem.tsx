import { FileText } from 'lucide-react';
import type { ImportQueueEntry } from '../../stores/documentStore';
import { Progress } from '../ui/progress';
import { Spinner } from '../ui/spinner';
import { stageLabel } from './stageLabels';

export interface ImportQueueItemProps {
  entry: ImportQueueEntry;
  filename?: string;
}

export function ImportQueueItem({ entry, filename }: ImportQueueItemProps) {
  const name = filename || `${entry.documentId.slice(0, 8)}...`;
  return (
    <div className="flex items-center gap-3 rounded-md bg-background/60 px-3 py-2" data-queue-item={entry.documentId}>
      {entry.progress >= 100 ? (
        <FileText className="h-4 w-4 shrink-0 text-primary" aria-label="Done" />
      ) : (
        <Spinner className="h-4 w-4 shrink-0" />
      )}
      <div className="min-w-0 flex-1">
        <div className="flex items-center justify-between gap-2 text-sm">
          <span className="truncate font-medium">{name}</span>
          <span className="shrink-0 tabular-nums text-muted-foreground">{entry.progress}%</span>
        </div>
        <Progress value={entry.progress} className="mt-1 h-1.5" />
        <div className="mt-1 text-xs text-muted-foreground" data-stage-label="">
          {stageLabel(entry.stage)}
        </div>
        {!filename && <div className="text-xs text-muted-foreground/60">Preparing filename...</div>}
      </div>
    </div>
  );
}
