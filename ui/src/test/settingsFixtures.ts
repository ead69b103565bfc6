import type { AppSettings, Model, ModelCapability } from '../lib/types';

export function model(id: string, capabilities: ModelCapability[], is_downloaded = false): Model {
  return {
    id,
    name: `Model ${id}`,
    description: `About ${id}`,
    provider: 'p',
    repo_id: `org/${id}`,
    version: '1',
    size_bytes: 2_500_000_000,
    capabilities,
    min_ram_gb: 8,
    recommended_ram_gb: 16,
    is_downloaded,
    catalog_updated_at: '2026-01-01T00:00:00Z',
    files: [],
  };
}

export const SETTINGS: AppSettings = {
  network_mode: 'full',
  update_channel: 'stable',
  telemetry_enabled: false,
  theme: 'system',
  sidebar_width: 256,
  ai_idle_enabled: false,
  ai_idle_minutes: 10,
};
