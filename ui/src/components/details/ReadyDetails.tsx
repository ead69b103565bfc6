import type { DocumentWithInsights } from '../../lib/types';
import { ChatPanel } from '../chat/ChatPanel';
import { ScrollArea } from '../ui';
import { Header, openDocument } from './detailsParts';
import { documentTypeOf, entityGroups, formatDate, qualityFigures } from './detailsLogic';
import { FileCard, QualityCard, StatsCard } from './FileCards';
import { AnalysisCard, EntitiesCard, NetworkCard, PointsAndActions } from './InsightCards';
import { RelatedDocuments } from './RelatedDocuments';
import { useRegeneration } from './useRegeneration';

export function ReadyDetails({ doc }: { doc: DocumentWithInsights }) {
  const insights = doc.insights;
  const type = documentTypeOf(insights);
  const quality = qualityFigures(insights);
  const uploaded = formatDate(doc.created_at) ?? '—';
  const groups = entityGroups(insights);
  const { busy, errorText, regenerate, reloads } = useRegeneration(doc.id);

  return (
    <div className="flex h-full min-h-0 flex-col" data-document-details="ready">
      <Header title={doc.filename} subtitle={`Documents / ${doc.filename}`} />
      <ScrollArea className="min-h-0 flex-1">
        {/* What a model or a user wrote may hold a word wider than the
            column: it wraps inside its card, and the page never scrolls sideways. */}
        <div className="mx-auto flex min-w-0 max-w-[72rem] flex-col gap-6 p-6 wrap-anywhere">
          <FileCard doc={doc} uploaded={uploaded} type={type} />
          {quality && <QualityCard quality={quality} />}
          <AnalysisCard
            insights={insights}
            type={type}
            busy={busy}
            errorText={errorText}
            onRegenerate={() => void regenerate()}
          />
          <PointsAndActions keyPoints={insights?.keyPoints ?? []} actionItems={insights?.actionItems ?? []} />
          {groups.length > 0 && <EntitiesCard groups={groups} />}
          <NetworkCard documentId={doc.id} documentName={doc.filename} reloads={reloads} />
          <RelatedDocuments key={reloads} documentId={doc.id} onOpenDocument={openDocument} limit={6} />
          <StatsCard doc={doc} uploaded={uploaded} />
          {/* A panel of its own per document: the one document's conversation
              must not stay on screen under the other's name until the new
              history is loaded. */}
          <ChatPanel key={doc.id} documentId={doc.id} documentName={doc.filename} />
        </div>
      </ScrollArea>
    </div>
  );
}
