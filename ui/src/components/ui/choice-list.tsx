import { ChevronDown } from 'lucide-react';
import type { CSSProperties } from 'react';
import { cn } from '../../lib/utils';

export interface Choice {
  id: string;
  label: string;
}

export interface ChoiceListProps {
  label: string;
  // The chosen id; "" for the empty choice.
  value: string;
  empty: string;
  choices: Choice[];
  // The chosen id, or null for the empty choice.
  onChoose: (id: string | null) => void;
  className?: string;
  style?: CSSProperties;
}

// A choice list drawn by the page, not the toolkit: the toolkit's own list
// ignores the page's dark palette and draws light text on a light field.
export function ChoiceList({ label, value, empty, choices, onChoose, className, style }: ChoiceListProps) {
  return (
    <div className="relative shrink-0">
      <select
        aria-label={label}
        className={cn(
          'appearance-none truncate rounded-md border border-input bg-background pl-3 pr-9 text-sm text-foreground',
          className,
        )}
        style={style}
        value={value}
        onChange={(e) => onChoose(e.target.value || null)}
      >
        <option value="">{empty}</option>
        {choices.map((c) => (
          <option key={c.id} value={c.id}>
            {c.label}
          </option>
        ))}
      </select>
      <ChevronDown className="pointer-events-none absolute right-3 top-1/2 h-4 w-4 -translate-y-1/2 text-muted-foreground" />
    </div>
  );
}
