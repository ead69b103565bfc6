import { describe, expect, it } from 'vitest';
import type { DocumentInsights } from '../../lib/types';
import { documentTypeOf, entityGroups, fileTypeLabel, isPdfType, qualityFigures } from './detailsLogic';

const insights = (over: Partial<DocumentInsights> & Record<string, unknown>): DocumentInsights =>
  ({
    summary: '',
    keyPoints: [],
    actionItems: [],
    documentType: '',
    businessContext: '',
    priority: '',
    topics: [],
    entities: { people: [], organizations: [], dates: [], amounts: [] },
    sentiment: '',
    riskFactors: [],
    opportunities: [],
    confidence: null,
    ...over,
  }) as DocumentInsights;

describe('qualityFigures', () => {
  it.each([
    [0.5, { good: 50, readability: 50, coverage: 60, extraction: 50 }],
    [0.85, { good: 85, readability: 85, coverage: 77, extraction: 85 }],
    [1, { good: 100, readability: 100, coverage: 90, extraction: 100 }],
    [0, null],
    [null, null],
  ])('confidence %s', (confidence, expected) => {
    expect(qualityFigures(insights({ confidence }))).toEqual(expected);
  });
  it('hides the card without insights', () => expect(qualityFigures(null)).toBeNull());
});

describe('documentTypeOf', () => {
  it.each([
    [{ documentType: 'Invoice' }, 'Invoice'],
    [{ documentType: '', document_type: 'Contract' }, 'Contract'],
    [{ documentType: 'Invoice', document_type: 'Contract' }, 'Invoice'],
    [{ documentType: '' }, undefined],
  ])('%j', (over, expected) => expect(documentTypeOf(insights(over))).toBe(expected));
});

describe('file facts', () => {
  it.each([
    ['application/pdf', 'PDF'],
    ['image/png', 'PNG'],
    ['text', 'TEXT'],
  ])('fileTypeLabel(%s)', (t, text) => expect(fileTypeLabel(t)).toBe(text));
  it.each([
    ['application/pdf', true],
    ['pdf', true],
    ['PDF', true],
    ['image/png', false],
    ['png', false],
  ])('isPdfType(%s) is %s', (t, pdf) => expect(isPdfType(t)).toBe(pdf));
});

describe('entityGroups', () => {
  it('keeps the card order and leaves out the empty groups', () => {
    const groups = entityGroups(
      insights({ entities: { people: ['Ada'], organizations: [], dates: [], amounts: ['$5', '$6'] } }),
    );
    expect(groups).toEqual([
      { title: 'People', type: 'person', names: ['Ada'] },
      { title: 'Amounts', type: 'amount', names: ['$5', '$6'] },
    ]);
  });
  it('has none without insights', () => expect(entityGroups(null)).toEqual([]));
});
