import type { ReactNode } from 'react';
import { NetworkNotice } from './NetworkNotice';
import { usePage } from './settingsContext';

export function Section({
  title,
  description,
  action,
  children,
}: {
  title: string;
  description: string;
  action?: ReactNode;
  children: ReactNode;
}) {
  return (
    <section aria-label={title} className="space-y-6">
      <div className="flex items-start justify-between gap-4">
        <div>
          <h2 className="text-2xl font-semibold">{title}</h2>
          <p className="mt-1 text-sm text-muted-foreground">{description}</p>
        </div>
        {action}
      </div>
      {children}
    </section>
  );
}

// What a section shows instead of what the network mode keeps from it; its
// button shows the page's network section.
export function DashedBox({ icon, title, line }: { icon: ReactNode; title: string; line: string }) {
  const showSection = usePage((s) => s.showSection);
  return <NetworkNotice icon={icon} title={title} line={line} onGoToNetwork={() => showSection('network')} />;
}
