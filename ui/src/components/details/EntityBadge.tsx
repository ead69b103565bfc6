import { Briefcase, Building2, Calendar, DollarSign, Users, type LucideIcon } from 'lucide-react';
import { cn } from '../../lib/utils';

const BADGES: Record<string, { icon: LucideIcon; className: string }> = {
  person: { icon: Users, className: 'bg-blue-100 text-blue-800 dark:bg-blue-900/40 dark:text-blue-200' },
  organization: { icon: Building2, className: 'bg-purple-100 text-purple-800 dark:bg-purple-900/40 dark:text-purple-200' },
  location: { icon: Briefcase, className: 'bg-teal-100 text-teal-800 dark:bg-teal-900/40 dark:text-teal-200' },
  date: { icon: Calendar, className: 'bg-amber-100 text-amber-800 dark:bg-amber-900/40 dark:text-amber-200' },
  amount: { icon: DollarSign, className: 'bg-emerald-100 text-emerald-800 dark:bg-emerald-900/40 dark:text-emerald-200' },
  topic: { icon: Briefcase, className: 'bg-slate-100 text-slate-800 dark:bg-slate-800/60 dark:text-slate-200' },
};

export function EntityBadge({ type, name }: { type: string; name: string }) {
  const badge = Object.hasOwn(BADGES, type) ? BADGES[type]! : BADGES.topic!;
  const Icon = badge.icon;
  return (
    <span
      data-entity-badge={type}
      className={cn('inline-flex items-center gap-1 rounded-full px-2.5 py-0.5 text-xs font-medium', badge.className)}
    >
      <Icon className="h-3 w-3" />
      {name}
    </span>
  );
}
