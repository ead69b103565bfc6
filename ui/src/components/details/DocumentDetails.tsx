import {
  AlertCircle,
  ArrowLeft,
  Briefcase,
  CheckCircle2,
  FileText,
  Image,
  Lightbulb,
  Network,
  RefreshCw,
  Sparkles,
  TrendingUp,
} from 'lucide-react';
import { useCallback, useRef, useState, type ReactNode } from 'react';
import { api } from '../../lib/api';
import { exceptionText } from '../../lib/failure';
import type { DocumentWithInsights } from '../../lib/types';
import { formatFileSize } from '../../lib/format';
import { cn } from '../../lib/utils';
import { useDocumentStore } from '../../stores/documentStore';
import { useUiStore } from '../../stores/uiStore';
import { ChatPanel } from '../chat/ChatPanel';
import { Button, Card, CardContent, CardHeader, CardTitle, ScrollArea, Spinner } from '../ui';
import { documentTypeOf, fileTypeLabel, formatDate, isPdfType, qualityFigures } from './detailsLogic';
import { EntityBadge } from './EntityBadge';
import { EntityNetworkGraph } from './EntityNetworkGraph';
import { RelatedDocuments } from './RelatedDocuments';

function Header({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <div className="flex items-center gap-3 border-b px-6 py-4">
      <Button
        variant="ghost"
        size="icon"
        aria-label="Back"
        onClick={() => useUiStore.getState().closeDetailPanel()}
      >
        <ArrowLeft />
      </Button>
      <div className="min-w-0">
        <h1 className="truncate text-lg font-semibold" title={title}>
          {title}
        </h1>
        <p className="truncate text-sm text-muted-foreground">{subtitle}</p>
      </div>
    </div>
  );
}

function Fact({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div>
      <div className="text-xs text-muted-foreground">{label}</div>
      <div className="text-sm font-medium">{value}</div>
    </div>
  );
}

function BlockTitle({ icon, children }: { icon: ReactNode; children: ReactNode }) {
  return (
    <CardTitle className="flex items-center gap-2 text-base">
      {icon}
      {children}
    </CardTitle>
  );
}

function openDocument(id: string) {
  void useDocumentStore.getState().fetchDocument(id);
}

function ReadyDetails({ doc }: { doc: DocumentWithInsights }) {
  const insights = doc.insights;
  const type = documentTypeOf(insights);
  const quality = qualityFigures(insights);
  const isPdf = isPdfType(doc.file_type);
  const uploaded = formatDate(doc.created_at) ?? '—';

  // A regeneration belongs to the document it was started on: its result and
  // its error show only while that document is the one on screen.
  const [regenerating, setRegenerating] = useState<string | null>(null);
  const [regenError, setRegenError] = useState<{ id: string; text: string } | null>(null);
  const [reloads, setReloads] = useState(0);
  const shown = useRef(doc.id);
  shown.current = doc.id;

  const regenerate = useCallback(async () => {
    const id = doc.id;
    setRegenError(null);
    setRegenerating(id);
    try {
      const result = await api.generateDocumentInsights(id);
      if (result.success) {
        if (shown.current === id) {
          await useDocumentStore.getState().fetchDocument(id);
          // The analysis reruns entity resolution: the network and the
          // related list would otherwise show the old entities.
          setReloads((n) => n + 1);
        }
      } else {
        setRegenError({ id, text: result.error || 'Failed to generate insights' });
      }
    } catch (e) {
      console.error('[DocumentDetails] Failed to generate insights:', e);
      setRegenError({ id, text: exceptionText(e, 'Unknown error') });
    } finally {
      setRegenerating((r) => (r === id ? null : r));
    }
  }, [doc.id]);

  const busy = regenerating === doc.id;
  const errorText = regenError?.id === doc.id ? regenError.text : null;
  const entities = insights?.entities;
  const groups: { title: string; type: string; names: string[] }[] = [
    { title: 'Organizations', type: 'organization', names: entities?.organizations ?? [] },
    { title: 'People', type: 'person', names: entities?.people ?? [] },
    { title: 'Dates', type: 'date', names: entities?.dates ?? [] },
    { title: 'Amounts', type: 'amount', names: entities?.amounts ?? [] },
  ].filter((g) => g.names.length > 0);
  const keyPoints = insights?.keyPoints ?? [];
  const actionItems = insights?.actionItems ?? [];

  return (
    <div className="flex h-full min-h-0 flex-col" data-document-details="ready">
      <Header title={doc.filename} subtitle={`Documents / ${doc.filename}`} />
      <ScrollArea className="min-h-0 flex-1">
        {/* What a model or a user wrote may hold a word wider than the
            column: it wraps inside its card, and the page never scrolls sideways. */}
        <div className="mx-auto flex min-w-0 max-w-[72rem] flex-col gap-6 p-6 wrap-anywhere">
          {/* 1. File card */}
          <Card data-block="file">
            <CardContent className="space-y-4 pt-6">
              <div className="flex items-center gap-4">
                <div
                  className={cn(
                    'flex h-12 w-12 shrink-0 items-center justify-center rounded-lg',
                    isPdf ? 'bg-red-100 text-red-600 dark:bg-red-950/50 dark:text-red-400' : 'bg-blue-100 text-blue-600 dark:bg-blue-950/50 dark:text-blue-400',
                  )}
                >
                  {isPdf ? <FileText className="h-6 w-6" /> : <Image className="h-6 w-6" />}
                </div>
                <div className="min-w-0">
                  <div className="truncate font-semibold" title={doc.filename}>
                    {doc.filename}
                  </div>
                  <div className="flex items-center gap-2 text-sm text-muted-foreground" data-file-line="">
                    <span>{fileTypeLabel(doc.file_type)}</span>
                    <span>•</span>
                    <span>{formatFileSize(doc.file_size)}</span>
                    <span>•</span>
                    <span className="inline-flex items-center gap-1 text-green-700 dark:text-green-400">
                      <CheckCircle2 className="h-3.5 w-3.5" />
                      Completed
                    </span>
                  </div>
                </div>
              </div>
              <div className="grid grid-cols-2 gap-4 md:grid-cols-4">
                <Fact label="Uploaded" value={uploaded} />
                <Fact label="Pages" value={doc.page_count ? doc.page_count : 'N/A'} />
                <Fact label="Processing Engine" value="Local" />
                <Fact label="Document Type" value={type ?? 'Unknown'} />
              </div>
            </CardContent>
          </Card>

          {/* 2. Quality */}
          {quality && (
            <Card data-block="quality">
              <CardContent className="flex flex-wrap items-center gap-3 pt-6">
                <CheckCircle2 className="h-5 w-5 text-green-600 dark:text-green-400" />
                <span className="font-semibold">Quality</span>
                <span className="text-sm text-green-700 dark:text-green-400">Good ({quality.good}%)</span>
                <span className="rounded-full bg-muted px-2.5 py-0.5 text-xs">Readability {quality.readability}%</span>
                <span className="rounded-full bg-muted px-2.5 py-0.5 text-xs">Coverage {quality.coverage}%</span>
                <span className="rounded-full bg-muted px-2.5 py-0.5 text-xs">Extraction {quality.extraction}%</span>
              </CardContent>
            </Card>
          )}

          {/* 3. AI Analysis */}
          <Card data-block="analysis">
            <CardHeader>
              <BlockTitle icon={<Sparkles className="h-5 w-5 text-primary" />}>AI Analysis</BlockTitle>
            </CardHeader>
            <CardContent className="space-y-4">
              {insights ? (
                <>
                  {(type || insights.businessContext) && (
                    <div className="flex flex-wrap gap-2">
                      {type && (
                        <span data-type-chip="" className="rounded-full bg-primary px-2.5 py-0.5 text-xs font-medium text-primary-foreground">
                          {type}
                        </span>
                      )}
                      {insights.businessContext && (
                        <span className="inline-flex items-center gap-1 rounded-full bg-muted px-2.5 py-0.5 text-xs text-muted-foreground">
                          <Briefcase className="h-3 w-3" />
                          {insights.businessContext}
                        </span>
                      )}
                    </div>
                  )}
                  {insights.summary && (
                    <div>
                      <h3 className="mb-1 text-sm font-semibold">Executive Summary</h3>
                      <p data-summary="" className="whitespace-pre-wrap text-sm leading-relaxed text-muted-foreground">
                        {insights.summary}
                      </p>
                    </div>
                  )}
                </>
              ) : (
                <div className="flex flex-col items-center gap-2 py-6 text-sm text-muted-foreground">
                  <Sparkles className="h-8 w-8 opacity-40" />
                  No AI insights available yet
                </div>
              )}
              {errorText && (
                <div data-regenerate-error="" className="flex items-center gap-2 text-sm text-red-600 dark:text-red-400">
                  <AlertCircle className="h-4 w-4 shrink-0" />
                  {errorText}
                </div>
              )}
              <Button variant="outline" disabled={busy} onClick={() => void regenerate()}>
                {busy ? <Spinner className="h-4 w-4 border-current border-t-transparent" /> : <RefreshCw />}
                {busy ? 'Regenerating...' : 'Regenerate Insights'}
              </Button>
            </CardContent>
          </Card>

          {/* 4. Key points and action items */}
          <div className="grid gap-6 md:grid-cols-2">
            <Card data-block="key-points">
              <CardHeader>
                <BlockTitle icon={<Lightbulb className="h-5 w-5 text-amber-500" />}>Key Points</BlockTitle>
              </CardHeader>
              <CardContent>
                {keyPoints.length ? (
                  <ul className="space-y-2 text-sm">
                    {keyPoints.map((p, i) => (
                      <li key={i} className="flex gap-2">
                        <span className="text-amber-700 dark:text-amber-500">•</span>
                        <span>{p}</span>
                      </li>
                    ))}
                  </ul>
                ) : (
                  <p className="text-sm text-muted-foreground">No key points available.</p>
                )}
              </CardContent>
            </Card>
            <Card data-block="action-items">
              <CardHeader>
                <BlockTitle icon={<CheckCircle2 className="h-5 w-5 text-green-600 dark:text-green-400" />}>Action Items</BlockTitle>
              </CardHeader>
              <CardContent>
                {actionItems.length ? (
                  <ul className="space-y-2 text-sm">
                    {actionItems.map((a, i) => (
                      <li key={i} className="flex gap-2">
                        <CheckCircle2 className="mt-0.5 h-4 w-4 shrink-0 text-green-600 dark:text-green-400" />
                        <span>{a}</span>
                      </li>
                    ))}
                  </ul>
                ) : (
                  <p className="text-sm text-muted-foreground">No action items available.</p>
                )}
              </CardContent>
            </Card>
          </div>

          {/* 5. Extracted entities, when there are any */}
          {groups.length > 0 && (
            <Card data-block="entities">
              <CardHeader>
                <BlockTitle icon={<Briefcase className="h-5 w-5" />}>Extracted Entities</BlockTitle>
              </CardHeader>
              <CardContent className="grid gap-4 md:grid-cols-2">
                {groups.map((g) => (
                  <div key={g.title} data-entity-group={g.title}>
                    <h3 className="mb-2 text-sm font-semibold">{g.title}</h3>
                    <div className="flex flex-wrap gap-1.5">
                      {g.names.map((name, i) => (
                        <EntityBadge key={`${i}-${name}`} type={g.type} name={name} />
                      ))}
                    </div>
                  </div>
                ))}
              </CardContent>
            </Card>
          )}

          {/* 6. Entity network */}
          <Card data-block="network">
            <CardHeader>
              <BlockTitle icon={<Network className="h-5 w-5" />}>Entity Network</BlockTitle>
            </CardHeader>
            <CardContent>
              <EntityNetworkGraph
                key={reloads}
                documentId={doc.id}
                documentName={doc.filename}
                onOpenDocument={openDocument}
                height={520}
              />
            </CardContent>
          </Card>

          {/* 7. Related documents */}
          <RelatedDocuments key={reloads} documentId={doc.id} onOpenDocument={openDocument} limit={6} />

          {/* 8. Stats */}
          <Card data-block="stats">
            <CardHeader>
              <BlockTitle icon={<TrendingUp className="h-5 w-5" />}>Document Stats</BlockTitle>
            </CardHeader>
            <CardContent className="grid grid-cols-3 gap-4">
              <Fact label="Pages" value={doc.page_count ? doc.page_count : 'N/A'} />
              <Fact label="Imported" value={uploaded} />
              <Fact label="Last Processed" value={formatDate(doc.processed_at) ?? '—'} />
            </CardContent>
          </Card>

          {/* 9. Chat. A panel of its own per document: the one document's
              conversation must not stay on screen under the other's name until
              the new history is loaded. */}
          <ChatPanel key={doc.id} documentId={doc.id} documentName={doc.filename} />
        </div>
      </ScrollArea>
    </div>
  );
}

export function DocumentDetails() {
  const doc = useDocumentStore((s) => s.selectedDocument);
  if (!doc)
    return (
      <div className="flex h-full flex-col" data-document-details="empty">
        <Header title="Document Details" subtitle="Select a document to view details" />
      </div>
    );
  if (doc.status !== 'ready')
    return (
      <div className="flex h-full flex-col" data-document-details="processing">
        <Header title="Processing document" subtitle="Details will be available once processing completes." />
        <div className="flex flex-1 flex-col items-center justify-center gap-4 text-sm text-muted-foreground">
          <Spinner />
          <span>Analyzing {doc.filename}</span>
        </div>
      </div>
    );
  return <ReadyDetails doc={doc} />;
}

// Exposed for the tests of the regeneration flow.
export { ReadyDetails };
