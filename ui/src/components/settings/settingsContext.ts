import { createContext, useContext, useMemo } from 'react';
import { useStore } from 'zustand';
import type { ModelFlowState } from '../../stores/modelFlow';
import type { SettingsPageState, SettingsPageStores } from '../../stores/settingsPage';
import { classifyModels, type ModelLists } from './models';

// The page's stores, shared by its sections.
export const SettingsStoresContext = createContext<SettingsPageStores | null>(null);

function useStores(): SettingsPageStores {
  const stores = useContext(SettingsStoresContext);
  if (!stores) throw new Error('A settings section is shown outside the settings page');
  return stores;
}

export function usePage<T>(select: (s: SettingsPageState) => T): T {
  return useStore(useStores().page, select);
}

export function useModels<T>(select: (s: ModelFlowState) => T): T {
  return useStore(useStores().models, select);
}

// The catalog in the lists the sections show.
export function useModelLists(): ModelLists {
  const catalog = useModels((s) => s.catalog);
  return useMemo(() => classifyModels(catalog), [catalog]);
}
