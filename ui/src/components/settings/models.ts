import type { Model, ModelDownloadProgress, ModelTask } from '../../lib/types';
import { formatModelSize } from '../../lib/format';
import type { Choice } from '../ui/choice-list';

export interface ModelLists {
  downloaded: Model[];
  notDownloaded: Model[];
  vision: Model[];
  text: Model[];
  embedding: Model[];
}

const has = (m: Model, c: string) => (m.capabilities as string[]).includes(c);

export function classifyModels(catalog: Model[]): ModelLists {
  const downloaded = catalog.filter((m) => m.is_downloaded);
  const notDownloaded = catalog.filter((m) => !m.is_downloaded);
  return {
    downloaded,
    notDownloaded,
    vision: notDownloaded.filter((m) => has(m, 'vision')),
    text: notDownloaded.filter((m) => !has(m, 'vision') && has(m, 'chat') && !has(m, 'embeddings')),
    embedding: notDownloaded.filter((m) => has(m, 'embeddings')),
  };
}

export interface AssignmentRow {
  task: ModelTask;
  title: string;
  subtitle: string;
  empty: string;
  choices: Choice[];
}

export function assignmentRows(downloaded: Model[]): AssignmentRow[] {
  const named = (m: Model): Choice => ({ id: m.id, label: m.name });
  return [
    {
      task: 'processing',
      title: 'Document Processing',
      subtitle: 'OCR & text extraction from images',
      empty: 'Not assigned',
      choices: downloaded.filter((m) => has(m, 'vision') || has(m, 'document_processing')).map(named),
    },
    {
      task: 'chat',
      title: 'Chat & Q&A',
      subtitle: 'Document conversations',
      empty: 'Not assigned',
      choices: downloaded.filter((m) => has(m, 'chat')).map(named),
    },
    {
      task: 'embeddings',
      title: 'Entity Resolution',
      subtitle: 'Semantic entity matching',
      empty: 'Use main model',
      choices: [
        ...downloaded.filter((m) => has(m, 'embeddings')).map(named),
        ...downloaded
          .filter((m) => has(m, 'chat') && !has(m, 'embeddings'))
          .map((m) => ({ id: m.id, label: `${m.name} (general)` })),
      ],
    },
  ];
}

export function downloadedKind(m: Model): string {
  if (has(m, 'vision')) return 'Vision + Chat';
  if (has(m, 'embeddings')) return 'Embeddings (768-dim)';
  return 'Chat only';
}

export interface DownloadLines {
  file: string;
  sizes: string;
  percent: number;
}

export function downloadLines(p: ModelDownloadProgress): DownloadLines {
  const percent = p.total_bytes > 0 ? (p.total_downloaded / p.total_bytes) * 100 : 0;
  return {
    file: `File ${p.file_index + 1} of ${p.total_files}: ${p.filename}`,
    sizes: `${formatModelSize(p.total_downloaded)} / ${formatModelSize(p.total_bytes)} (${Math.round(percent)}%)`,
    percent,
  };
}
