import { AlertTriangle, Check, ChevronDown, ChevronRight, FileText, Loader2, LogOut, Shield } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { exitApp } from '../lib/exitApp';
import type { TosContentSection } from '../lib/types';
import { cn } from '../lib/utils';
import { useTosStore } from '../stores/tosStore';
import { TosMarkdown } from './TosMarkdown';
import { Button } from './ui/button';
import { ScrollArea } from './ui/scroll-area';
import { Spinner } from './ui/spinner';

export function TosSection({
  section,
  expanded,
  onToggle,
}: {
  section: TosContentSection;
  expanded: boolean;
  onToggle: () => void;
}) {
  const critical = section.is_critical;
  return (
    <div className={cn('rounded-lg border', critical && 'border-amber-500/50')} data-section={section.id}>
      <button
        type="button"
        aria-expanded={expanded}
        onClick={onToggle}
        className="flex w-full items-center gap-2 rounded-lg px-4 py-3 text-left transition-colors hover:bg-accent/50"
      >
        {critical && <AlertTriangle className="h-4 w-4 shrink-0 text-amber-500" aria-label="Critical" />}
        <span className="flex-1 text-sm font-medium">{section.title}</span>
        {expanded ? (
          <ChevronDown className="h-4 w-4 shrink-0 text-muted-foreground" />
        ) : (
          <ChevronRight className="h-4 w-4 shrink-0 text-muted-foreground" />
        )}
      </button>
      {expanded && (
        <div
          className={cn(
            'rounded-b-lg border-t px-4 py-3 text-sm text-muted-foreground',
            critical && 'border-amber-500/30 bg-amber-500/5',
          )}
        >
          <TosMarkdown text={section.content} />
        </div>
      )}
    </div>
  );
}

export function TosGate({ onAccepted }: { onAccepted: () => void }) {
  const status = useTosStore((s) => s.status);
  const content = useTosStore((s) => s.content);
  const isLoading = useTosStore((s) => s.isLoading);
  const error = useTosStore((s) => s.error);

  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [hasScrolledToEnd, setHasScrolledToEnd] = useState(false);
  const [agreed, setAgreed] = useState(false);
  const [accepting, setAccepting] = useState(false);
  const [contentSettled, setContentSettled] = useState(false);
  const acceptingRef = useRef(false);
  const reportedRef = useRef(false);
  const endRef = useRef<HTMLDivElement>(null);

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

  useEffect(() => {
    if (content) setExpanded(new Set(content.sections.filter((s) => s.is_critical).map((s) => s.id)));
  }, [content]);

  // Re-armed whenever the content changes; once seen, the end stays seen.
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

  const toggle = (id: string) =>
    setExpanded((prev) => {
      const next = new Set(prev);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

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

  if (!content && (isLoading || !contentSettled)) {
    return (
      <div className="flex h-screen flex-col items-center justify-center gap-4 bg-background text-foreground">
        <Spinner />
        <p className="text-sm text-muted-foreground">Loading Terms of Service...</p>
      </div>
    );
  }

  if (!content) {
    return (
      <div className="flex h-screen flex-col items-center justify-center gap-4 bg-background p-8 text-center text-foreground">
        <AlertTriangle className="h-12 w-12 text-destructive-text" />
        <h1 className="text-xl font-semibold">Failed to Load Terms of Service</h1>
        <p className="max-w-md text-sm text-muted-foreground">
          {error || 'Unable to load the Terms of Service. Please restart the application.'}
        </p>
        <Button variant="destructive" onClick={exitApp}>
          Exit Application
        </Button>
      </div>
    );
  }

  const canAccept = hasScrolledToEnd && agreed && !accepting;

  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <header className="border-b px-6 py-4">
        <div className="mx-auto flex max-w-3xl items-center gap-3">
          <FileText className="h-6 w-6 text-primary" />
          <div>
            <h1 className="text-lg font-semibold">Terms of Service</h1>
            <p className="text-xs text-muted-foreground">
              {'Quillmere Desktop Beta v' + content.version + ' · Last updated:' + ' ' + content.last_updated}
            </p>
          </div>
        </div>
      </header>

      {status?.requires_reacceptance && (
        <div
          role="alert"
          className="border-b border-amber-500/30 bg-amber-500/10 px-6 py-2 text-sm text-amber-700 dark:text-amber-300"
        >
          <div className="mx-auto flex max-w-3xl items-center gap-2">
            <AlertTriangle className="h-4 w-4 shrink-0" />
            <span>Our Terms of Service have been updated. Please review and accept the new terms to continue.</span>
          </div>
        </div>
      )}

      <ScrollArea className="min-h-0 flex-1" data-tos-body="">
        <div className="mx-auto max-w-3xl space-y-4 px-6 py-6">
          <div className="flex gap-3 rounded-lg border border-amber-500/50 bg-amber-500/10 p-4">
            <Shield className="mt-0.5 h-5 w-5 shrink-0 text-amber-500" />
            <div className="space-y-1">
              <p className="text-sm font-semibold text-amber-700 dark:text-amber-300">Please read carefully before proceeding</p>
              <p className="text-sm text-amber-700 dark:text-amber-200/90">
                This is beta software with significant limitations. Sections marked with a warning icon contain critical
                information you must understand before using Quillmere Desktop.
              </p>
            </div>
          </div>
          {content.sections.map((section) => (
            <TosSection
              key={section.id}
              section={section}
              expanded={expanded.has(section.id)}
              onToggle={() => toggle(section.id)}
            />
          ))}
          {!hasScrolledToEnd && (
            <p className="py-2 text-center text-xs text-muted-foreground">
              Scroll down to read all sections before accepting
            </p>
          )}
          <div ref={endRef} className="h-px" data-tos-end="" />
        </div>
      </ScrollArea>

      <footer className="border-t px-6 py-4">
        <div className="mx-auto max-w-3xl space-y-4">
          {error && (
            <div
              role="alert"
              className="rounded-md border border-destructive bg-destructive/10 px-3 py-2 text-sm text-destructive-text"
            >
              {error}
            </div>
          )}
          <label className={cn('flex items-start gap-3', !hasScrolledToEnd && 'opacity-60')}>
            <input
              type="checkbox"
              className="mt-0.5 h-4 w-4 accent-primary"
              checked={agreed}
              disabled={!hasScrolledToEnd}
              onChange={(e) => setAgreed(e.target.checked)}
            />
            <span className="space-y-1">
              <span className="block text-sm font-medium">I have read, understood, and agree to the Terms of Service</span>
              <span className="block text-xs text-muted-foreground">
                I acknowledge that this is beta software with AI limitations, and I accept full responsibility for backing up
                my data.
              </span>
            </span>
          </label>
          <div className="flex items-center justify-between">
            <Button variant="ghost" onClick={exitApp}>
              <LogOut />
              Decline &amp; Exit
            </Button>
            <Button disabled={!canAccept} onClick={accept}>
              {accepting ? (
                <>
                  <Loader2 className="animate-spin" />
                  Accepting...
                </>
              ) : (
                <>
                  <Check />
                  I Accept
                </>
              )}
            </Button>
          </div>
        </div>
      </footer>
    </div>
  );
}
