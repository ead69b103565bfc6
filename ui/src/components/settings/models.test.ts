import { describe, expect, it } from 'vitest';
import type { Model } from '../../lib/types';
import { model } from '../../test/settingsFixtures';
import { assignmentRows, classifyModels, downloadLines, downloadedKind } from './models';

describe('classifyModels', () => {
  const catalog = [
    model('vc', ['vision', 'chat']),
    model('c', ['chat']),
    model('ce', ['chat', 'embeddings']),
    model('e', ['embeddings']),
    model('dp', ['document_processing']),
    model('vd', ['vision', 'chat'], true),
  ];
  const lists = classifyModels(catalog);
  const ids = (ms: Model[]) => ms.map((m) => m.id);

  it.each([
    ['downloaded', ids(lists.downloaded), ['vd']],
    ['not downloaded', ids(lists.notDownloaded), ['vc', 'c', 'ce', 'e', 'dp']],
    ['vision', ids(lists.vision), ['vc']],
    ['text: chat without vision or embeddings', ids(lists.text), ['c']],
    ['embedding', ids(lists.embedding), ['ce', 'e']],
  ])('%s', (_name, got, want) => expect(got).toEqual(want));
});

describe('assignmentRows', () => {
  const downloaded = [
    model('vc', ['vision', 'chat'], true),
    model('dp', ['document_processing'], true),
    model('e', ['embeddings'], true),
    model('ce', ['chat', 'embeddings'], true),
  ];
  const rows = Object.fromEntries(assignmentRows(downloaded).map((r) => [r.task, r]));

  it.each([
    ['processing', 'Not assigned', ['Model vc', 'Model dp']],
    ['chat', 'Not assigned', ['Model vc', 'Model ce']],
    // Embedding models first, then the chat-only ones as general models.
    ['embeddings', 'Use main model', ['Model e', 'Model ce', 'Model vc (general)']],
  ])('%s offers %s then %j', (task, empty, labels) => {
    expect(rows[task].empty).toBe(empty);
    expect(rows[task].choices.map((c) => c.label)).toEqual(labels);
  });
});

describe('kinds and the download lines', () => {
  it.each([
    [['vision', 'chat'], 'Vision + Chat'],
    [['embeddings'], 'Embeddings (768-dim)'],
    [['chat'], 'Chat only'],
  ] as const)('%j is %s', (caps, kind) => expect(downloadedKind(model('m', [...caps]))).toBe(kind));

  it.each([
    [{ file_index: 0, total_files: 2, filename: 'a.gguf', total_downloaded: 500_000_000, total_bytes: 2_000_000_000 },
      'File 1 of 2: a.gguf', '500 MB / 2.0 GB (25%)', 25],
    [{ file_index: 1, total_files: 2, filename: 'mmproj.gguf', total_downloaded: 2_000_000, total_bytes: 3_000_000 },
      'File 2 of 2: mmproj.gguf', '2 MB / 3 MB (67%)', 200 / 3],
    [{ file_index: 0, total_files: 1, filename: 'x', total_downloaded: 0, total_bytes: 0 }, 'File 1 of 1: x', '0 bytes / 0 bytes (0%)', 0],
  ])('%j', (p, file, sizes, percent) => {
    const lines = downloadLines({ model_id: 'm', bytes_downloaded: 0, file_bytes: 0, ...p });
    expect(lines.file).toBe(file);
    expect(lines.sizes).toBe(sizes);
    expect(lines.percent).toBeCloseTo(percent);
  });
});
