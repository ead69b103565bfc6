import { AlertTriangle, CheckCircle2, Info, X, XCircle } from 'lucide-react';
import { useEffect } from 'react';
import { cn } from '../lib/utils';
import { useToastStore, type Toast, type ToastVariant } from '../stores/toastStore';

export const TOAST_LIFETIME_MS = 4000;

// When each toast was first on screen: a toast hidden while the settings page
// was open gets its full time once it is shown.
const firstShown = new Map<string, number>();

const styles: Record<ToastVariant, { box: string; icon: typeof Info; iconClass: string }> = {
  default: { box: 'border-border bg-background text-foreground', icon: Info, iconClass: 'text-foreground' },
  success: {
    box: 'border-emerald-500/50 bg-emerald-50 text-emerald-900 dark:bg-emerald-950 dark:text-emerald-100',
    icon: CheckCircle2,
    iconClass: 'text-emerald-600 dark:text-emerald-400',
  },
  warning: {
    box: 'border-amber-500/50 bg-amber-50 text-amber-900 dark:bg-amber-950 dark:text-amber-100',
    icon: AlertTriangle,
    iconClass: 'text-amber-600 dark:text-amber-400',
  },
  error: {
    box: 'border-red-500/50 bg-red-50 text-red-900 dark:bg-red-950 dark:text-red-100',
    icon: XCircle,
    iconClass: 'text-red-600 dark:text-red-400',
  },
};

export function ToastItem({ toast }: { toast: Toast }) {
  const removeToast = useToastStore((s) => s.removeToast);

  useEffect(() => {
    const now = Date.now();
    if (!firstShown.has(toast.id)) firstShown.set(toast.id, now);
    const left = Math.max(0, firstShown.get(toast.id)! + TOAST_LIFETIME_MS - now);
    const timer = setTimeout(() => removeToast(toast.id), left);
    return () => clearTimeout(timer);
  }, [toast.id, removeToast]);

  const style = styles[toast.variant ?? 'default'] ?? styles.default;
  const Icon = style.icon;
  return (
    <div role="status" className={cn('flex w-80 items-start gap-3 rounded-lg border p-4 shadow-lg', style.box)}>
      <Icon className={cn('mt-0.5 h-5 w-5 shrink-0', style.iconClass)} />
      <div className="min-w-0 flex-1">
        <p className="text-sm font-semibold">{toast.title}</p>
        {toast.description && <p className="mt-1 break-words text-sm opacity-90">{toast.description}</p>}
      </div>
      <button
        type="button"
        aria-label="Dismiss"
        className="shrink-0 rounded-sm opacity-70 transition-opacity hover:opacity-100"
        onClick={() => removeToast(toast.id)}
      >
        <X className="h-4 w-4" />
      </button>
    </div>
  );
}

export function Toaster() {
  const toasts = useToastStore((s) => s.toasts);
  useEffect(() => {
    // Forget the toasts that are gone.
    const live = new Set(toasts.map((t) => t.id));
    for (const id of firstShown.keys()) if (!live.has(id)) firstShown.delete(id);
  }, [toasts]);
  if (toasts.length === 0) return null;
  return (
    <div className="fixed right-6 top-6 z-[100] flex flex-col gap-2">
      {toasts.map((t) => (
        <ToastItem key={t.id} toast={t} />
      ))}
    </div>
  );
}
