import type { InputHTMLAttributes } from 'react';
import { cn } from '../../lib/utils';

export function Input({ className, type = 'text', onFocus, ...props }: InputHTMLAttributes<HTMLInputElement>) {
  return (
    <input
      type={type}
      className={cn(
        'flex h-9 w-full rounded-md border border-input bg-transparent px-3 py-1 text-sm shadow-sm transition-colors',
        'placeholder:text-muted-foreground',
        'disabled:cursor-not-allowed disabled:opacity-50',
        className,
      )}
      onFocus={(e) => {
        // WebKit scrolls a focused text field into view only as far as its
        // caret: the rest of the field and its focus ring could stay under
        // the edge of a scrolled pane.
        e.currentTarget.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
        onFocus?.(e);
      }}
      {...props}
    />
  );
}
