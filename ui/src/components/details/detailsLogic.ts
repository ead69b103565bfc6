import type { DocumentInsights } from '../../lib/types';

// Records written by older analyses carry the type under its snake-case name.
export function documentTypeOf(insights: DocumentInsights | null | undefined): string | undefined {
  if (!insights) return undefined;
  const legacy = (insights as unknown as { document_type?: unknown }).document_type;
  if (insights.documentType) return insights.documentType;
  return typeof legacy === 'string' && legacy ? legacy : undefined;
}

export interface QualityFigures {
  good: number;
  readability: number;
  coverage: number;
  extraction: number;
}

// Null when the analysis gives no confidence: the quality card is then hidden.
export function qualityFigures(insights: DocumentInsights | null | undefined): QualityFigures | null {
  const c = insights?.confidence;
  if (typeof c !== 'number' || !(c > 0)) return null;
  const percent = Math.round(c * 100);
  return { good: percent, readability: percent, coverage: Math.max(60, Math.round(c * 90)), extraction: percent };
}

export function formatDate(value: string | null | undefined): string | undefined {
  if (!value) return undefined;
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? undefined : d.toLocaleDateString();
}

// The upper-cased tail of a media type: "application/pdf" reads "PDF".
export function fileTypeLabel(fileType: string): string {
  const parts = fileType.split('/');
  return (parts[parts.length - 1] ?? '').toUpperCase();
}

// The library stores an imported file's lower-cased extension ("pdf") where a
// media type ("application/pdf") may also stand: both are PDFs.
export function isPdfType(fileType: string): boolean {
  const t = fileType.toLowerCase();
  return t === 'application/pdf' || t === 'pdf';
}

export interface EntityGroup {
  title: string;
  type: string;
  names: string[];
}

// The entity card's groups in their order; a group with no names is left out.
export function entityGroups(insights: DocumentInsights | null | undefined): EntityGroup[] {
  const entities = insights?.entities;
  return [
    { title: 'Organizations', type: 'organization', names: entities?.organizations ?? [] },
    { title: 'People', type: 'person', names: entities?.people ?? [] },
    { title: 'Dates', type: 'date', names: entities?.dates ?? [] },
    { title: 'Amounts', type: 'amount', names: entities?.amounts ?? [] },
  ].filter((g) => g.names.length > 0);
}
