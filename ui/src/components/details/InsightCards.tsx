import { AlertCircle, Briefcase, CheckCircle2, Lightbulb, Network, RefreshCw, Sparkles } from 'lucide-react';
import type { ReactNode } from 'react';
import type { DocumentInsights } from '../../lib/types';
import { Button, Card, CardContent, CardHeader, Spinner } from '../ui';
import { BlockTitle, openDocument } from './detailsParts';
import type { EntityGroup } from './detailsLogic';
import { EntityBadge } from './EntityBadge';
import { EntityNetworkGraph } from './EntityNetworkGraph';

// The type, the business context and the summary, with the regeneration and its failure.
export function AnalysisCard({
  insights,
  type,
  busy,
  errorText,
  onRegenerate,
}: {
  insights: DocumentInsights | null | undefined;
  type?: string;
  busy: boolean;
  errorText: string | null;
  onRegenerate: () => void;
}) {
  return (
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
        <Button variant="outline" disabled={busy} onClick={onRegenerate}>
          {busy ? <Spinner className="h-4 w-4 border-current border-t-transparent" /> : <RefreshCw />}
          {busy ? 'Regenerating...' : 'Regenerate Insights'}
        </Button>
      </CardContent>
    </Card>
  );
}

// A card of lines the analysis found, each behind its bullet, or the text for none.
function LinesCard({
  block,
  icon,
  title,
  lines,
  bullet,
  none,
}: {
  block: string;
  icon: ReactNode;
  title: string;
  lines: string[];
  bullet: ReactNode;
  none: string;
}) {
  return (
    <Card data-block={block}>
      <CardHeader>
        <BlockTitle icon={icon}>{title}</BlockTitle>
      </CardHeader>
      <CardContent>
        {lines.length ? (
          <ul className="space-y-2 text-sm">
            {lines.map((line, i) => (
              <li key={i} className="flex gap-2">
                {bullet}
                <span>{line}</span>
              </li>
            ))}
          </ul>
        ) : (
          <p className="text-sm text-muted-foreground">{none}</p>
        )}
      </CardContent>
    </Card>
  );
}

export function PointsAndActions({ keyPoints, actionItems }: { keyPoints: string[]; actionItems: string[] }) {
  return (
    <div className="grid gap-6 md:grid-cols-2">
      <LinesCard
        block="key-points"
        icon={<Lightbulb className="h-5 w-5 text-amber-500" />}
        title="Key Points"
        lines={keyPoints}
        bullet={<span className="text-amber-700 dark:text-amber-500">•</span>}
        none="No key points available."
      />
      <LinesCard
        block="action-items"
        icon={<CheckCircle2 className="h-5 w-5 text-green-600 dark:text-green-400" />}
        title="Action Items"
        lines={actionItems}
        bullet={<CheckCircle2 className="mt-0.5 h-4 w-4 shrink-0 text-green-600 dark:text-green-400" />}
        none="No action items available."
      />
    </div>
  );
}

export function EntitiesCard({ groups }: { groups: EntityGroup[] }) {
  return (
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
  );
}

// reloads names the network's load: a new number draws it again from the program.
export function NetworkCard({ documentId, documentName, reloads }: { documentId: string; documentName: string; reloads: number }) {
  return (
    <Card data-block="network">
      <CardHeader>
        <BlockTitle icon={<Network className="h-5 w-5" />}>Entity Network</BlockTitle>
      </CardHeader>
      <CardContent>
        <EntityNetworkGraph
          key={reloads}
          documentId={documentId}
          documentName={documentName}
          onOpenDocument={openDocument}
          height={520}
        />
      </CardContent>
    </Card>
  );
}
