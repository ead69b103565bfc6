import { Check, ExternalLink, Eye, Loader2, MessageSquare, Sparkles, Trash2 } from 'lucide-react';
import { formatModelSize } from '../../lib/format';
import { openModelPage } from '../../lib/modelHub';
import type { Model } from '../../lib/types';
import { Button, Card, CardContent, CardHeader, CardTitle } from '../ui';
import { downloadedKind } from './models';
import { useModels } from './settingsContext';

export function DownloadedModelsCard({ downloaded }: { downloaded: Model[] }) {
  const deletingId = useModels((s) => s.deletingId);
  const deleteModel = useModels((s) => s.deleteModel);
  return (
    <Card>
      <CardHeader>
        <CardTitle className="flex items-center gap-2">
          <Check className="h-4 w-4 text-green-600" /> Downloaded Models
        </CardTitle>
      </CardHeader>
      <CardContent className="space-y-3">
        {downloaded.map((m) => {
          const KindIcon = m.capabilities.includes('vision')
            ? Eye
            : m.capabilities.includes('embeddings')
              ? Sparkles
              : MessageSquare;
          return (
            <div key={m.id} data-model-row={m.id} className="flex items-center justify-between gap-3 rounded-lg border p-3">
              <div className="flex min-w-0 items-center gap-3">
                <div className="rounded-md bg-green-500/10 p-2 text-green-600">
                  <KindIcon className="h-4 w-4" />
                </div>
                <div className="min-w-0">
                  <div className="truncate text-sm font-medium">{m.name}</div>
                  <div className="text-xs text-muted-foreground">
                    {formatModelSize(m.size_bytes)} • {downloadedKind(m)}
                  </div>
                </div>
              </div>
              <div className="flex shrink-0 items-center gap-1">
                <Button
                  variant="ghost"
                  size="icon"
                  title="View on HuggingFace"
                  aria-label="View on HuggingFace"
                  onClick={() => openModelPage(m.repo_id)}
                >
                  <ExternalLink />
                </Button>
                <Button
                  variant="ghost"
                  size="icon"
                  aria-label={`Delete ${m.name}`}
                  className="text-destructive hover:text-destructive dark:text-red-400 dark:hover:text-red-400"
                  disabled={deletingId === m.id}
                  onClick={() => deleteModel(m.id)}
                >
                  {deletingId === m.id ? <Loader2 className="animate-spin" /> : <Trash2 />}
                </Button>
              </div>
            </div>
          );
        })}
      </CardContent>
    </Card>
  );
}
