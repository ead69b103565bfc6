import { create } from 'zustand';
import { applyTheme, type Theme } from '../lib/theme';
import type { SectionId } from './settingsPage';

export type ViewMode = 'grid' | 'list';

export interface Preferences {
  sidebarOpen: boolean;
  sidebarWidth: number;
  viewMode: ViewMode;
  theme: Theme;
}

interface UiState extends Preferences {
  detailPanelOpen: boolean;
  settingsPageOpen: boolean;
  // The section the settings page opens at.
  settingsSection: SectionId;
  toggleSidebar: () => void;
  setSidebarWidth: (px: number) => void;
  setViewMode: (mode: ViewMode) => void;
  setTheme: (theme: Theme) => void;
  toggleDetailPanel: () => void;
  openDetailPanel: () => void;
  closeDetailPanel: () => void;
  openSettingsPage: () => void;
  openSettingsAt: (section: SectionId) => void;
  closeSettingsPage: () => void;
}

export const STORAGE_KEY = 'quillmere-ui-storage';
const STORAGE_VERSION = 0;

export const initialPreferences: Preferences = {
  sidebarOpen: true,
  sidebarWidth: 240,
  viewMode: 'grid',
  theme: 'system',
};

// Each stored member is taken only when it is valid, so preferences written by
// another version or a damaged storage never break the layout.
const validators: { [K in keyof Preferences]: (v: unknown) => boolean } = {
  sidebarOpen: (v) => typeof v === 'boolean',
  sidebarWidth: (v) => typeof v === 'number' && Number.isFinite(v) && v >= 120 && v <= 600,
  viewMode: (v) => v === 'grid' || v === 'list',
  theme: (v) => v === 'system' || v === 'dark' || v === 'light',
};

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function loadPreferences(store: Storage | null = storage()): Preferences {
  const prefs: Preferences = { ...initialPreferences };
  let text: string | null;
  try {
    text = store ? store.getItem(STORAGE_KEY) : null;
  } catch (e) {
    console.warn('[uiStore] Stored preferences cannot be read:', e);
    return prefs;
  }
  if (text === null) return prefs;
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    console.warn('[uiStore] Stored preferences are not JSON; using the defaults');
    return prefs;
  }
  if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) {
    console.warn('[uiStore] Stored preferences are not an object; using the defaults');
    return prefs;
  }
  const { state, version } = stored as { state?: unknown; version?: unknown };
  if (version !== STORAGE_VERSION) return prefs;
  if (state === null || typeof state !== 'object' || Array.isArray(state)) {
    console.warn('[uiStore] Stored preferences hold no state object; using the defaults');
    return prefs;
  }
  const record = state as Record<string, unknown>;
  for (const key of Object.keys(validators) as (keyof Preferences)[]) {
    if (validators[key](record[key])) (prefs as unknown as Record<string, unknown>)[key] = record[key];
  }
  return prefs;
}

export function savePreferences(prefs: Preferences, store: Storage | null = storage()): void {
  const state: Preferences = {
    sidebarOpen: prefs.sidebarOpen,
    sidebarWidth: prefs.sidebarWidth,
    viewMode: prefs.viewMode,
    theme: prefs.theme,
  };
  try {
    if (!store) throw new Error('local storage is not available');
    store.setItem(STORAGE_KEY, JSON.stringify({ state, version: STORAGE_VERSION }));
  } catch (e) {
    console.warn('[uiStore] Preferences cannot be stored:', e);
  }
}

export const useUiStore = create<UiState>()((set) => ({
  ...loadPreferences(),
  detailPanelOpen: false,
  settingsPageOpen: false,
  settingsSection: 'models',
  toggleSidebar: () => set((s) => ({ sidebarOpen: !s.sidebarOpen })),
  setSidebarWidth: (px) => set({ sidebarWidth: px }),
  setViewMode: (mode) => set({ viewMode: mode }),
  setTheme: (theme) => {
    set({ theme });
    applyTheme(theme);
  },
  toggleDetailPanel: () => set((s) => ({ detailPanelOpen: !s.detailPanelOpen })),
  openDetailPanel: () => set({ detailPanelOpen: true }),
  closeDetailPanel: () => set({ detailPanelOpen: false }),
  openSettingsPage: () => set({ settingsPageOpen: true, settingsSection: 'models' }),
  openSettingsAt: (section) => set({ settingsPageOpen: true, settingsSection: section }),
  closeSettingsPage: () => set({ settingsPageOpen: false }),
}));

// Written whenever a persisted member changes.
useUiStore.subscribe((s, prev) => {
  if (
    s.sidebarOpen !== prev.sidebarOpen ||
    s.sidebarWidth !== prev.sidebarWidth ||
    s.viewMode !== prev.viewMode ||
    s.theme !== prev.theme
  )
    savePreferences(s);
});

export const uiStore = useUiStore;
