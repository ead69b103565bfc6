import { create } from 'zustand';

export type ToastVariant = 'default' | 'success' | 'warning' | 'error';

export interface Toast {
  id: string;
  title: string;
  description?: string;
  variant?: ToastVariant;
}

interface ToastState {
  toasts: Toast[];
  pushToast: (toast: Omit<Toast, 'id'>) => string;
  removeToast: (id: string) => void;
  clearToasts: () => void;
}

const MAX_TOASTS = 3;

export function toastId(): string {
  return `${Date.now()}-${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`;
}

export const useToastStore = create<ToastState>()((set) => ({
  toasts: [],
  pushToast: (toast) => {
    const id = toastId();
    set((s) => ({ toasts: [{ ...toast, id }, ...s.toasts].slice(0, MAX_TOASTS) }));
    return id;
  },
  removeToast: (id) => set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) })),
  clearToasts: () => set({ toasts: [] }),
}));

export const toastStore = useToastStore;
