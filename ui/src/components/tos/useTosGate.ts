import { useCallback, useEffect, useRef, useState } from 'react';
import type { TosContent } from '../../lib/types';
import { useTosStore } from '../../stores/tosStore';
import { criticalSectionIds, toggled } from './tosLogic';

// Asks for the status and the content once. An acceptance the status already
// holds, or one made on the gate, is reported once: report() is the only way out.
export function useTosOpening(onAccepted: () => void): { report: () => void; contentSettled: boolean } {
  const [contentSettled, setContentSettled] = useState(false);
  const reportedRef = useRef(false);

  const report = useCallback(() => {
    if (reportedRef.current) return;
    reportedRef.current = true;
    onAccepted();
  }, [onAccepted]);

  useEffect(() => {
    const { fetchStatus, fetchContent } = useTosStore.getState();
    fetchStatus().then((s) => {
      if (s && s.accepted && !s.requires_reacceptance) report();
    });
    fetchContent().finally(() => setContentSettled(true));
  }, [report]);

  return { report, contentSettled };
}

// The sections shown open: the critical ones whenever the content arrives,
// then as the user toggles them.
export function useExpandedSections(content: TosContent | null): {
  expanded: Set<string>;
  toggle: (id: string) => void;
} {
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());

  useEffect(() => {
    if (content) setExpanded(criticalSectionIds(content));
  }, [content]);

  const toggle = (id: string) => setExpanded((prev) => toggled(prev, id));
  return { expanded, toggle };
}

// Whether the end of the terms was seen: the marker under the last section
// came into view. Re-armed whenever the content changes; once seen, the end
// stays seen.
export function useEndSeen(content: TosContent | null) {
  const [hasScrolledToEnd, setHasScrolledToEnd] = useState(false);
  const endRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const marker = endRef.current;
    if (!content || !marker || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setHasScrolledToEnd(true);
      },
      { threshold: 0.1 },
    );
    observer.observe(marker);
    return () => observer.disconnect();
  }, [content]);

  return { endRef, hasScrolledToEnd };
}

// The box and the acceptance call; a second press while one call is out is ignored.
export function useAcceptance(report: () => void) {
  const [agreed, setAgreed] = useState(false);
  const [accepting, setAccepting] = useState(false);
  const acceptingRef = useRef(false);

  const accept = async () => {
    if (acceptingRef.current) return;
    acceptingRef.current = true;
    setAccepting(true);
    const store = useTosStore.getState();
    store.clearError();
    const ok = await store.acceptTos();
    acceptingRef.current = false;
    setAccepting(false);
    if (ok) report();
  };

  return { agreed, setAgreed, accepting, accept };
}
