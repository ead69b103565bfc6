export const STAGE_LABELS: Record<string, string> = {
  queued: 'Waiting...',
  Starting: 'Starting...',
  'Importing file': 'Importing file',
  'File imported': 'File imported',
  'Extracting text': 'Extracting text',
  'Text extracted': 'Text extracted',
  'Running VLM OCR': 'Analyzing image',
  'OCR complete': 'Analysis complete',
  'Generating AI insights': 'Generating AI insights',
  'Analyzing document': 'Analyzing document',
  'Generating document summary': 'Analyzing content',
  'Summary complete': 'Summary complete',
  'Resolving entities': 'Building knowledge graph',
  'Entity storage skipped': 'Entities skipped',
  'Insights complete': 'AI analysis complete',
  Complete: 'Complete',
  importing: 'Importing file',
  text_extraction: 'Extracting text',
  thumbnail_generation: 'Generating thumbnail',
  ai_analysis: 'AI analysis',
  indexing: 'Indexing',
  complete: 'Complete',
};

// Stages that carry a count or a name after a fixed beginning; tried in order.
const PREFIX_LABELS: [string, string][] = [
  ['Extracting entities from chunk', 'Extracting entities'],
  ['Entity extraction complete', 'Entity extraction complete'],
  ['Building entity graph', 'Building knowledge graph'],
  ['Entity graph complete', 'Knowledge graph complete'],
  ['Entities stored', 'Entities stored'],
];

export function stageLabel(stage: string): string {
  if (Object.prototype.hasOwnProperty.call(STAGE_LABELS, stage)) return STAGE_LABELS[stage];
  for (const [prefix, label] of PREFIX_LABELS) if (stage.startsWith(prefix)) return label;
  return stage;
}
