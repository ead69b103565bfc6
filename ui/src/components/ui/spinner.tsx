import { cn } from '../../lib/utils';

// A 32 px ring in the primary colour with a transparent top, turning once a second.
export function Spinner({ className }: { className?: string }) {
  return (
    <div
      role="status"
      aria-label="Loading"
      className={cn('h-8 w-8 animate-spin rounded-full border-2 border-primary border-t-transparent', className)}
    />
  );
}
