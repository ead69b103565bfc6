import { create } from 'zustand';
import { api } from '../lib/api';
import { exceptionText } from '../lib/failure';
import type { TosContent, TosStatus } from '../lib/types';

interface TosState {
  status: TosStatus | null;
  content: TosContent | null;
  isLoading: boolean;
  error: string | null;
  fetchStatus: () => Promise<TosStatus | null>;
  fetchContent: () => Promise<TosContent | null>;
  acceptTos: () => Promise<boolean>;
  clearError: () => void;
}

// The gate asks for status and content at once: loading lasts until both have
// answered, so a fast status reply never shows the failure screen while the
// content is still on its way.
let pending = 0;

export const useTosStore = create<TosState>()((set, get) => {
  const begin = () => {
    pending += 1;
    set({ isLoading: true, error: null });
  };
  const end = (update: Partial<TosState>) => {
    pending = Math.max(0, pending - 1);
    set({ ...update, isLoading: pending > 0 });
  };
  return {
    status: null,
    content: null,
    isLoading: false,
    error: null,

    fetchStatus: async () => {
      begin();
      try {
        const status = await api.getTosStatus();
        end({ status });
        return status;
      } catch (e) {
        console.error('[tosStore] Failed to fetch ToS status:', e);
        end({ error: exceptionText(e, 'Failed to fetch ToS status') });
        return null;
      }
    },

    fetchContent: async () => {
      begin();
      try {
        const content = await api.getTosContent();
        end({ content });
        return content;
      } catch (e) {
        console.error('[tosStore] Failed to fetch ToS content:', e);
        end({ error: exceptionText(e, 'Failed to fetch ToS content') });
        return null;
      }
    },

    acceptTos: async () => {
      const content = get().content;
      if (!content) {
        set({ error: 'ToS content not loaded' });
        return false;
      }
      begin();
      try {
        // The checksum goes back exactly as the program delivered it.
        const reply = await api.acceptTos({ version: content.version, checksum: content.checksum });
        if (reply.success) {
          end({ status: reply.status });
          return true;
        }
        end({ error: 'Failed to accept ToS' });
        return false;
      } catch (e) {
        console.error('[tosStore] Failed to accept ToS:', e);
        end({ error: exceptionText(e, 'Failed to accept ToS') });
        return false;
      }
    },

    clearError: () => set({ error: null }),
  };
});

export const tosStore = useTosStore;
