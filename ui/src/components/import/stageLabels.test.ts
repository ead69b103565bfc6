import { describe, expect, it } from 'vitest';
import { STAGE_LABELS, stageLabel } from './stageLabels';

describe('stage labels', () => {
  it.each([
    ['queued', 'Waiting...'],
    ['Starting', 'Starting...'],
    ['Importing file', 'Importing file'],
    ['File imported', 'File imported'],
    ['Extracting text', 'Extracting text'],
    ['Text extracted', 'Text extracted'],
    ['Running VLM OCR', 'Analyzing image'],
    ['OCR complete', 'Analysis complete'],
    ['Generating AI insights', 'Generating AI insights'],
    ['Analyzing document', 'Analyzing document'],
    ['Generating document summary', 'Analyzing content'],
    ['Summary complete', 'Summary complete'],
    ['Resolving entities', 'Building knowledge graph'],
    ['Entity storage skipped', 'Entities skipped'],
    ['Insights complete', 'AI analysis complete'],
    ['Complete', 'Complete'],
    ['importing', 'Importing file'],
    ['text_extraction', 'Extracting text'],
    ['thumbnail_generation', 'Generating thumbnail'],
    ['ai_analysis', 'AI analysis'],
    ['indexing', 'Indexing'],
    ['complete', 'Complete'],
  ])('%s -> %s', (stage, label) => {
    expect(STAGE_LABELS[stage]).toBe(label);
    expect(stageLabel(stage)).toBe(label);
  });

  it('holds exactly the 22 stages', () => expect(Object.keys(STAGE_LABELS)).toHaveLength(22));

  it.each([
    ['Extracting entities from chunk 3/7', 'Extracting entities'],
    ['Entity extraction complete (12 found)', 'Entity extraction complete'],
    ['Building entity graph: 4 nodes', 'Building knowledge graph'],
    ['Entity graph complete, 9 edges', 'Knowledge graph complete'],
    ['Entities stored: 5', 'Entities stored'],
    // Not a table entry although it begins like one.
    ['Starting import', 'Starting import'],
    ['Starting AI analysis', 'Starting AI analysis'],
    ['Completely new stage', 'Completely new stage'],
    ['toString', 'toString'],
    ['', ''],
  ])('by its beginning: %s -> %s', (stage, label) => expect(stageLabel(stage)).toBe(label));
});
