import type { TosContent } from '../../lib/types';

export type GateScreen = { kind: 'loading' } | { kind: 'failed' } | { kind: 'terms'; content: TosContent };

// The failure screen waits until the content's own call has answered: while
// any call is in flight, or the content's has not settled, the gate is loading.
export function gateScreen(content: TosContent | null, isLoading: boolean, contentSettled: boolean): GateScreen {
  if (content) return { kind: 'terms', content };
  return isLoading || !contentSettled ? { kind: 'loading' } : { kind: 'failed' };
}

// The critical sections open with the terms.
export function criticalSectionIds(content: TosContent): Set<string> {
  return new Set(content.sections.filter((s) => s.is_critical).map((s) => s.id));
}

export function toggled(ids: ReadonlySet<string>, id: string): Set<string> {
  const next = new Set(ids);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}
