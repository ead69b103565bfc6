import { useDocumentStore } from '../../stores/documentStore';
import { Progress } from '../ui/progress';
import { Spinner } from '../ui/spinner';
import { ImportQueueItem } from './ImportQueueItem';

export function ImportProgressPanel() {
  const queue = useDocumentStore((s) => s.importQueue);
  const documents = useDocumentStore((s) => s.documents);
  if (queue.length === 0) return null;

  const nameOf = (id: string, given?: string) => given || documents.find((d) => d.id === id)?.filename;
  const title =
    queue.length === 1
      ? `Processing ${nameOf(queue[0].documentId, queue[0].filename) ?? '1 file'}`
      : `Processing ${queue.length} files`;
  const average = Math.round(queue.reduce((sum, e) => sum + e.progress, 0) / queue.length);
  const shown = queue.length > 3 ? queue.slice(0, 2) : queue;

  return (
    <section className="shrink-0 border-b bg-muted/50 px-6 py-4" aria-label="Import progress" data-import-panel="">
      <div className="flex items-center justify-between gap-4">
        <div className="flex min-w-0 items-center gap-2">
          <Spinner className="h-4 w-4 shrink-0" />
          <h2 className="truncate text-sm font-semibold" data-panel-title="">
            {title}
          </h2>
        </div>
        <span className="shrink-0 text-sm tabular-nums text-muted-foreground" data-panel-average="">
          {average}% complete
        </span>
      </div>
      <p className="mt-1 text-xs text-muted-foreground">
        Document details are locked during processing to keep the app responsive.
      </p>
      <Progress value={average} className="mt-3" />
      <div className="mt-3 space-y-2">
        {shown.map((e) => (
          <ImportQueueItem key={e.documentId} entry={e} filename={nameOf(e.documentId, e.filename)} />
        ))}
        {queue.length > 3 && (
          <p className="px-3 text-xs text-muted-foreground">And {queue.length - 2} more...</p>
        )}
      </div>
    </section>
  );
}
