import { ChevronDown, ChevronUp, FileText, Link2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { api } from '../../lib/api';
import { exceptionText } from '../../lib/failure';
import type { RelatedDocument } from '../../lib/types';
import { Button, Card, CardContent, Spinner } from '../ui';

export interface RelatedDocumentsProps {
  documentId: string;
  onOpenDocument: (id: string) => void;
  limit?: number;
}

export function sharedCountText(count: number): string {
  return `${count} shared ${count === 1 ? 'entity' : 'entities'}`;
}

export function RelatedDocuments({ documentId, onOpenDocument, limit = 5 }: RelatedDocumentsProps) {
  const [related, setRelated] = useState<RelatedDocument[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [openId, setOpenId] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setLoading(true);
    setError(null);
    setOpenId(null);
    api
      .getRelatedDocuments(documentId, limit)
      .then((list) => {
        if (!live) return;
        setRelated(list);
        setLoading(false);
      })
      .catch((e) => {
        if (!live) return;
        console.error('[RelatedDocuments] Failed to load related documents:', e);
        setError(exceptionText(e, 'Failed to load related documents'));
        setLoading(false);
      });
    return () => {
      live = false;
    };
  }, [documentId, limit]);

  let body;
  if (loading)
    body = (
      <div className="flex items-center gap-3 text-sm text-muted-foreground">
        <Spinner className="h-4 w-4" />
        Loading related documents...
      </div>
    );
  else if (error) body = <div className="text-sm text-rose-600 dark:text-rose-400">{error}</div>;
  else if (related.length === 0)
    body = (
      <div className="flex items-start gap-3">
        <Link2 className="mt-0.5 h-5 w-5 text-muted-foreground" />
        <div>
          <div className="font-semibold">Related Documents</div>
          <div className="text-xs text-muted-foreground">Shared entities across your library</div>
          <div className="mt-2 text-sm text-muted-foreground">
            No related documents yet. Documents sharing entities will appear here.
          </div>
        </div>
      </div>
    );
  else
    body = (
      <div className="space-y-3">
        <div className="flex items-center gap-3">
          <Link2 className="h-5 w-5 text-primary" />
          <div className="min-w-0 flex-1">
            <div className="font-semibold">Related Documents</div>
            <div className="text-xs text-muted-foreground">Documents connected by shared entities</div>
          </div>
          <span data-related-count="" className="rounded-full bg-secondary px-2 py-0.5 text-xs font-medium">
            {related.length}
          </span>
        </div>
        <ul className="divide-y rounded-lg border">
          {related.map((r) => {
            const open = openId === r.id;
            return (
              <li key={r.id} data-related-id={r.id} className="px-3 py-2">
                <div className="flex items-center gap-2">
                  <FileText className="h-4 w-4 shrink-0 text-muted-foreground" />
                  <button
                    type="button"
                    title={r.filename}
                    className="min-w-0 flex-1 truncate text-left text-sm font-medium hover:underline"
                    onClick={() => onOpenDocument(r.id)}
                  >
                    {r.filename}
                  </button>
                  <span className="shrink-0 rounded-full bg-muted px-2 py-0.5 text-xs text-muted-foreground">
                    {sharedCountText(r.sharedEntityCount)}
                  </span>
                  {r.sharedEntities.length > 0 && (
                    <Button
                      variant="ghost"
                      size="sm"
                      aria-expanded={open}
                      onClick={() => setOpenId(open ? null : r.id)}
                    >
                      {open ? <ChevronUp /> : <ChevronDown />}
                      {open ? 'Hide' : 'Show'}
                    </Button>
                  )}
                </div>
                {open && (
                  <div className="mt-2 flex flex-wrap gap-1.5 pl-6">
                    {r.sharedEntities.map((name, i) => (
                      <span key={`${i}-${name}`} className="rounded-md border bg-background px-1.5 py-0.5 text-xs">
                        {name}
                      </span>
                    ))}
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      </div>
    );

  return (
    <Card data-related-documents="">
      <CardContent className="pt-6">{body}</CardContent>
    </Card>
  );
}
