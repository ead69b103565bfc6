import type { ReactNode } from 'react';
import { Button } from '../ui';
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

// What a section shows instead of what the network mode keeps from it.
export function DashedBox({ icon, title, line }: { icon: ReactNode; title: string; line: string }) {
  const showSection = usePage((s) => s.showSection);
  return (
    <div className="flex flex-col items-center gap-2 rounded-lg border-2 border-dashed p-8 text-center">
      {icon}
      <div className="font-medium">{title}</div>
      <p className="text-sm text-muted-foreground">{line}</p>
      <Button variant="outline" size="sm" className="mt-2" onClick={() => showSection('network')}>
        Go to Network Settings
      </Button>
    </div>
  );
}
