import type { AiStatus, AppSettings, Document, TosContent, TosStatus } from '../lib/types';

export const CONTENT: TosContent = {
  version: '1.0.0-beta',
  last_updated: '2025-01-25',
  sections: [
    { id: 'beta', title: '1. Beta Software', content: 'Text', is_critical: true },
    { id: 'plain', title: '2. Plain', content: '- a\n- b', is_critical: false },
  ],
  checksum: 'ab'.repeat(32),
};

export const ACCEPTED: TosStatus = {
  accepted: true,
  accepted_version: '1.0.0-beta',
  current_version: '1.0.0-beta',
  requires_reacceptance: false,
  accepted_at: '2026-01-01T00:00:00+00:00',
};

export const STOPPED: AiStatus = {
  running: false,
  port: 8080,
  modelLoaded: false,
  modelName: null,
  hasVision: false,
  error: null,
};

export const doc = (id: string, folder_id: string | null = null): Document => ({
  id,
  filename: `${id}.pdf`,
  file_path: `/docs/${id}.pdf`,
  file_type: 'pdf',
  file_size: 10,
  page_count: 1,
  status: 'ready',
  folder_id,
  created_at: '2026-01-01T00:00:00+00:00',
});

// The settings of a fresh database.
export const DEFAULT_SETTINGS: AppSettings = {
  network_mode: 'offline',
  update_channel: 'stable',
  telemetry_enabled: false,
  theme: 'system',
  sidebar_width: 250,
  ai_idle_enabled: true,
  ai_idle_minutes: 10,
};

// Replies of a program with an empty library, a stopped engine and fresh settings.
export function emptyLibrary(cmd: string): unknown {
  switch (cmd) {
    case 'get_folders':
    case 'get_model_catalog':
      return [];
    case 'get_documents':
      return { items: [], total: 0, offset: 0, limit: 50, has_more: false };
    case 'get_ai_status':
      return { success: true, data: { status: STOPPED } };
    case 'get_settings':
      return DEFAULT_SETTINGS;
    default:
      return null;
  }
}
