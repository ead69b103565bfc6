import { AlertTriangle, ChevronDown, ChevronRight, Shield } from 'lucide-react';
import type { RefObject } from 'react';
import type { TosContent, TosContentSection } from '../../lib/types';
import { cn } from '../../lib/utils';
import { ScrollArea } from '../ui/scroll-area';
import { TosMarkdown } from './TosMarkdown';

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

// The warning, the sections and, under the last one, the marker whose coming
// into view counts as the end seen.
export function TosTerms({
  content,
  expanded,
  onToggle,
  endSeen,
  endRef,
}: {
  content: TosContent;
  expanded: Set<string>;
  onToggle: (id: string) => void;
  endSeen: boolean;
  endRef: RefObject<HTMLDivElement | null>;
}) {
  return (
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
            onToggle={() => onToggle(section.id)}
          />
        ))}
        {!endSeen && (
          <p className="py-2 text-center text-xs text-muted-foreground">
            Scroll down to read all sections before accepting
          </p>
        )}
        <div ref={endRef} className="h-px" data-tos-end="" />
      </div>
    </ScrollArea>
  );
}
