import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Folder } from '../lib/types';
import { deferred, flush, installFakeBridge } from '../test/fakeBridge';
import { buildFolderTree, useFolderStore } from './folderStore';

const folder = (id: string, name: string, parent_id: string | null = null): Folder => ({
  id,
  name,
  parent_id,
  created_at: '2026-01-01T00:00:00+00:00',
});

const names = (nodes: ReturnType<typeof buildFolderTree>): unknown =>
  nodes.map((n) => (n.children.length ? [n.name, names(n.children)] : n.name));

beforeEach(() => {
  useFolderStore.setState({ folders: [], currentFolderId: null, isLoading: false, error: null });
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('buildFolderTree', () => {
  it.each([
    ['flat list sorted by name', [folder('1', 'beta'), folder('2', 'Alpha'), folder('3', 'gamma')], ['Alpha', 'beta', 'gamma']],
    [
      'children under parents, sorted at every level',
      [folder('c', 'Zeta', 'p'), folder('p', 'Parent'), folder('d', 'alpha', 'p'), folder('e', 'Émile', 'd'), folder('f', 'Eve', 'd')],
      [['Parent', [['alpha', ['Émile', 'Eve']], 'Zeta']]],
    ],
    ['a missing parent makes a root', [folder('x', 'Orphan', 'gone'), folder('y', 'Beta')], ['Beta', 'Orphan']],
    ['a child listed before its parent', [folder('k', 'Kid', 'p'), folder('p', 'Parent')], [['Parent', ['Kid']]]],
    ['locale-aware order, not code points', [folder('1', 'zebra'), folder('2', 'Émile'), folder('3', 'apple')], ['apple', 'Émile', 'zebra']],
  ])('%s', (_name, input, expected) => {
    expect(names(buildFolderTree(input))).toEqual(expected);
  });

  it('builds every node collapsed', () => {
    const tree = buildFolderTree([folder('p', 'P'), folder('c', 'C', 'p')]);
    expect(tree[0].isExpanded).toBe(false);
    expect(tree[0].children[0].isExpanded).toBe(false);
  });
});

describe('folderStore', () => {
  it('fetchFolders asks for all folders with counts and comes back collapsed', async () => {
    const bridge = installFakeBridge(() => [folder('p', 'P'), folder('c', 'C', 'p')]);
    await useFolderStore.getState().fetchFolders();
    useFolderStore.getState().toggleExpanded('p');
    expect(useFolderStore.getState().folders[0].isExpanded).toBe(true);
    await useFolderStore.getState().fetchFolders();
    expect(useFolderStore.getState().folders[0].isExpanded).toBe(false);
    expect(bridge.calls[0]).toEqual({ cmd: 'get_folders', args: { includeCounts: true } });
  });

  it('toggleExpanded flips only the node at any depth', () => {
    useFolderStore.setState({
      folders: buildFolderTree([folder('a', 'A'), folder('b', 'B', 'a'), folder('c', 'C', 'b'), folder('d', 'D')]),
    });
    const before = useFolderStore.getState().folders;
    useFolderStore.getState().toggleExpanded('c');
    const after = useFolderStore.getState().folders;
    expect(after[0].children[0].children[0].isExpanded).toBe(true);
    expect(after[0].isExpanded).toBe(false);
    expect(after[0].children[0].isExpanded).toBe(false);
    expect(after[1]).toBe(before[1]);
  });

  it('getFolderName: empty id gives null silently, unknown id gives null and is logged', () => {
    useFolderStore.setState({ folders: buildFolderTree([folder('a', 'A'), folder('b', 'B', 'a')]) });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { getFolderName } = useFolderStore.getState();
    expect(getFolderName('b')).toBe('B');
    expect(getFolderName('')).toBeNull();
    expect(getFolderName(null)).toBeNull();
    expect(warn).not.toHaveBeenCalled();
    expect(getFolderName('zz')).toBeNull();
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0][0])).toContain('zz');
    expect(warn.mock.calls[0][1]).toEqual([{ id: 'a', name: 'A' }]);
    useFolderStore.setState({ currentFolderId: 'a' });
    expect(useFolderStore.getState().getCurrentFolderName()).toBe('A');
  });

  it.each([
    ['fetchFolders', () => useFolderStore.getState().fetchFolders(), 'Failed to fetch folders'],
    ['createFolder', () => useFolderStore.getState().createFolder('N', null), 'Failed to create folder'],
    ['renameFolder', () => useFolderStore.getState().renameFolder('a', 'N'), 'Failed to rename folder'],
    ['deleteFolder', () => useFolderStore.getState().deleteFolder('a'), 'Failed to delete folder'],
    ['moveFolder', () => useFolderStore.getState().moveFolder('a', 'b'), 'Failed to move folder'],
  ])('%s records its fixed text for a command error and never throws', async (_n, action, text) => {
    installFakeBridge(() => {
      throw { code: 'DATABASE_ERROR', message: 'boom' };
    });
    await expect(action()).resolves.toBeUndefined();
    expect(useFolderStore.getState().error).toBe(text);
    expect(useFolderStore.getState().isLoading).toBe(false);
  });

  it('an exception object gives its own message', async () => {
    installFakeBridge(() => {
      throw new Error('bridge gone');
    });
    await useFolderStore.getState().createFolder('N');
    expect(useFolderStore.getState().error).toBe('bridge gone');
  });

  it('deleting the current folder returns to All Documents and reloads', async () => {
    const bridge = installFakeBridge((cmd) => (cmd === 'delete_folder' ? { deleted: true, documents_moved: 0 } : []));
    useFolderStore.setState({ currentFolderId: 'a' });
    await useFolderStore.getState().deleteFolder('a');
    expect(useFolderStore.getState().currentFolderId).toBeNull();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['delete_folder', 'get_folders']);
  });

  it('only the latest fetchFolders reply is applied', async () => {
    const first = deferred<Folder[]>();
    const second = deferred<Folder[]>();
    const replies = [first, second];
    installFakeBridge(() => replies.shift()!.promise);
    const a = useFolderStore.getState().fetchFolders();
    const b = useFolderStore.getState().fetchFolders();
    second.resolve([folder('new', 'New')]);
    await b;
    first.resolve([folder('old', 'Old')]);
    await a;
    await flush();
    expect(useFolderStore.getState().folders.map((f) => f.id)).toEqual(['new']);
  });
});
