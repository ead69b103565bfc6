import { Download, ExternalLink, Eye } from 'lucide-react';
import { formatModelSize } from '../../lib/format';
import { openModelPage } from '../../lib/modelHub';
import type { Model } from '../../lib/types';
import { Button, Card, CardContent, CardHeader, CardTitle, CardDescription } from '../ui';
import type { ModelLists } from './models';
import { useModels } from './settingsContext';

// The models that can be downloaded, by kind; one download at a time.
export function ModelCatalogues({ lists }: { lists: ModelLists }) {
  const busy = useModels((s) => s.downloadingId !== null);
  const download = useModels((s) => s.download);
  const onDownload = (m: Model) => download(m.id);
  return (
    <>
      <Catalogue
        title="Vision Models"
        note="(Can read images & scanned docs)"
        subtitle="Required for document processing without OCR"
        models={lists.vision}
        withDescription
        busy={busy}
        onDownload={onDownload}
      />
      <Catalogue
        title="Text Models"
        note="(Chat only, no vision)"
        subtitle="For conversations and text-based Q&A"
        models={lists.text}
        busy={busy}
        onDownload={onDownload}
      />
      <Catalogue
        title="Embedding Models"
        note="(Optimized for semantic search)"
        subtitle="Specialized models for entity resolution and document similarity"
        models={lists.embedding}
        withDescription
        embedding
        busy={busy}
        onDownload={onDownload}
      />
    </>
  );
}

function Catalogue({
  title,
  note,
  subtitle,
  models,
  withDescription = false,
  embedding = false,
  busy,
  onDownload,
}: {
  title: string;
  note: string;
  subtitle: string;
  models: Model[];
  withDescription?: boolean;
  embedding?: boolean;
  busy: boolean;
  onDownload: (m: Model) => void;
}) {
  if (models.length === 0) return null;
  return (
    <Card aria-label={title}>
      <CardHeader>
        <CardTitle>
          {title} <span className="text-sm font-normal text-muted-foreground">{note}</span>
        </CardTitle>
        <CardDescription>{subtitle}</CardDescription>
      </CardHeader>
      <CardContent className="space-y-3">
        {models.map((m) => (
          <div key={m.id} data-catalog-row={m.id} className="flex items-center justify-between gap-3 rounded-lg border p-3">
            <div className="flex min-w-0 items-center gap-3">
              <Eye className="h-5 w-5 shrink-0 text-muted-foreground" />
              <div className="min-w-0">
                <div className="text-sm font-medium">{m.name}</div>
                {withDescription && m.description && (
                  <div className="truncate text-xs text-muted-foreground">{m.description}</div>
                )}
                <div className="flex flex-wrap items-center gap-1 text-xs text-muted-foreground">
                  <span>{formatModelSize(m.size_bytes)}</span>
                  <span>•</span>
                  <span>{m.min_ram_gb}GB+ RAM</span>
                  {embedding && (
                    <>
                      <span>•</span>
                      <span>768-dim</span>
                    </>
                  )}
                  <span>•</span>
                  <button
                    type="button"
                    className="inline-flex items-center gap-1 text-primary hover:underline"
                    onClick={() => openModelPage(m.repo_id)}
                  >
                    Details <ExternalLink className="h-3 w-3" />
                  </button>
                </div>
              </div>
            </div>
            <Button variant="outline" size="sm" disabled={busy} onClick={() => onDownload(m)}>
              <Download /> Download
            </Button>
          </div>
        ))}
      </CardContent>
    </Card>
  );
}
