import { describe, expect, it } from 'vitest';
import type { TosContent } from '../../lib/types';
import { criticalSectionIds, gateScreen, toggled } from './tosLogic';

const content: TosContent = {
  version: '1.0.0-beta',
  last_updated: '2025-01-25',
  checksum: 'c',
  sections: [
    { id: 'beta', title: 'Beta', content: 'x', is_critical: true },
    { id: 'use', title: 'Use', content: 'x', is_critical: false },
    { id: 'backup', title: 'Backup', content: 'x', is_critical: true },
  ],
};

describe('gateScreen', () => {
  it.each([
    ['content shows the terms, even while a call is out', content, true, false, 'terms'],
    ['a call in flight keeps loading', null, true, true, 'loading'],
    ['a status reply before the content keeps loading', null, false, false, 'loading'],
    ['no content once every call answered fails', null, false, true, 'failed'],
  ] as const)('%s', (_, shown, isLoading, settled, kind) => {
    expect(gateScreen(shown, isLoading, settled).kind).toBe(kind);
  });
});

describe('sections', () => {
  it('opens the critical ones', () => {
    expect([...criticalSectionIds(content)]).toEqual(['beta', 'backup']);
  });

  it('toggles one id in a copy', () => {
    const open = new Set(['beta']);
    expect([...toggled(open, 'use')]).toEqual(['beta', 'use']);
    expect([...toggled(open, 'beta')]).toEqual([]);
    expect([...open]).toEqual(['beta']);
  });
});
