import { CheckCircle2, FileText, Image, TrendingUp } from 'lucide-react';
import { formatFileSize } from '../../lib/format';
import type { DocumentWithInsights } from '../../lib/types';
import { cn } from '../../lib/utils';
import { Card, CardContent, CardHeader } from '../ui';
import { BlockTitle, Fact } from './detailsParts';
import { fileTypeLabel, formatDate, isPdfType, type QualityFigures } from './detailsLogic';

// What the file is: its kind, size and state, with the dates and the analysis's type.
export function FileCard({ doc, uploaded, type }: { doc: DocumentWithInsights; uploaded: string; type?: string }) {
  const isPdf = isPdfType(doc.file_type);
  return (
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
  );
}

export function QualityCard({ quality }: { quality: QualityFigures }) {
  return (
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
  );
}

export function StatsCard({ doc, uploaded }: { doc: DocumentWithInsights; uploaded: string }) {
  return (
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
  );
}
