import { create } from 'zustand';
import { api } from '../lib/api';
import { exceptionText } from '../lib/failure';
import type { TosContent, TosStatus } from '../lib/types';

interface TosState {
  status: TosStatus | null;
  content: TosContent | null;
  isLoading: boolean;
  error: string | null;
  // The gate asks for status and content at once: loading lasts until every
  // call begun has answered, so a fast status reply never shows the failure
  // screen while the content is still on its way. A reply whose call is no
  // longer in flight (the store was reset meanwhile) is dropped.
  inFlight: ReadonlySet<symbol>;
  fetchStatus: () => Promise<TosStatus | null>;
  fetchContent: () => Promise<TosContent | null>;
  acceptTos: () => Promise<boolean>;
  clearError: () => void;
}

export const useTosStore = create<TosState>()((set, get) => {
  const begin = () => {
    const call = Symbol('tos call');
    set((s) => ({ inFlight: new Set(s.inFlight).add(call), isLoading: true, error: null }));
    return call;
  };
  const end = (call: symbol, update: Partial<TosState>) =>
    set((s) => {
      if (!s.inFlight.has(call)) return s;
      const inFlight = new Set(s.inFlight);
      inFlight.delete(call);
      return { ...update, inFlight, isLoading: inFlight.size > 0 };
    });
  return {
    status: null,
    content: null,
    isLoading: false,
    error: null,
    inFlight: new Set<symbol>(),

    fetchStatus: async () => {
      const call = begin();
      try {
        const status = await api.getTosStatus();
        end(call, { status });
        return status;
      } catch (e) {
        console.error('[tosStore] Failed to fetch ToS status:', e);
        end(call, { error: exceptionText(e, 'Failed to fetch ToS status') });
        return null;
      }
    },

    fetchContent: async () => {
      const call = begin();
      try {
        const content = await api.getTosContent();
        end(call, { content });
        return content;
      } catch (e) {
        console.error('[tosStore] Failed to fetch ToS content:', e);
        end(call, { error: exceptionText(e, 'Failed to fetch ToS content') });
        return null;
      }
    },

    acceptTos: async () => {
      const content = get().content;
      if (!content) {
        set({ error: 'ToS content not loaded' });
        return false;
      }
      const call = begin();
      try {
        // The checksum goes back exactly as the program delivered it.
        const reply = await api.acceptTos({ version: content.version, checksum: content.checksum });
        if (reply.success) {
          end(call, { status: reply.status });
          return true;
        }
        end(call, { error: 'Failed to accept ToS' });
        return false;
      } catch (e) {
        console.error('[tosStore] Failed to accept ToS:', e);
        end(call, { error: exceptionText(e, 'Failed to accept ToS') });
        return false;
      }
    },

    clearError: () => set({ error: null }),
  };
});

export const tosStore = useTosStore;
