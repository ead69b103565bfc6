import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Folder } from '../../lib/types';
import { buildFolderTree, useFolderStore } from '../../stores/folderStore';
import { useToastStore } from '../../stores/toastStore';
import { flush, installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { FolderSidebar } from './FolderSidebar';
import { renameTarget } from './FolderTreeItem';

let bridge: FakeBridge;
const FOLDERS: Folder[] = [
  { id: 'f1', name: 'Work', document_count: 3, created_at: '' },
  { id: 'f2', name: 'Inner', parent_id: 'f1', document_count: 0, created_at: '' },
];

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  useToastStore.setState({ toasts: [] });
  useFolderStore.setState({ folders: buildFolderTree(FOLDERS), currentFolderId: null });
  bridge = installFakeBridge((cmd) => {
    if (cmd === 'get_folders') return FOLDERS;
    if (cmd === 'get_documents') return { items: [], total: 0, offset: 0, limit: 50, has_more: false };
    if (cmd === 'create_folder' && bridge.calls.at(-1)!.args.request) {
      const name = (bridge.calls.at(-1)!.args.request as { name: string }).name;
      if (name === 'Work') throw { code: 'DUPLICATE', message: 'A folder named "Work" already exists here' };
    }
    return null;
  });
});

const row = (id: string) => document.querySelector(`[data-folder-id="${id}"]`) as HTMLElement;
// A row's indentation by its level (the sidebar's width caps it; jsdom lays nothing out).
const indentOf = (el: HTMLElement) => el.style.paddingLeft.match(/\d+px/)?.[0];
const cmds = (name: string) => bridge.calls.filter((c) => c.cmd === name).map((c) => c.args);

describe('renameTarget', () => {
  it.each([
    ['Work', 'Work', null],
    ['Work', '  Work  ', 'Work'],
    ['Work', '   ', null],
    ['Work', 'Home', 'Home'],
  ])('%j edited to %j sends %j', (current, edited, sent) => expect(renameTarget(current, edited)).toBe(sent));
});

describe('FolderSidebar', () => {
  it('the tree: indent, count, chevron toggles without selecting, a press selects', async () => {
    render(<FolderSidebar />);
    expect(indentOf(row('f1'))).toBe('8px');
    expect(row('f1').textContent).toContain('3');
    expect(row('f2')).toBeNull();
    fireEvent.click(within(row('f1')).getByRole('button', { name: 'Expand' }));
    expect(indentOf(row('f2'))).toBe('20px');
    expect(useFolderStore.getState().currentFolderId).toBeNull();
    await act(async () => {
      fireEvent.click(row('f2'));
      await flush();
    });
    expect(useFolderStore.getState().currentFolderId).toBe('f2');
    expect(cmds('get_documents').at(-1)!.folderId).toBe('f2');
    expect(row('f2').textContent).not.toContain('0');
  });

  it('create: trimmed, inside the current folder, emptied and closed; blank does nothing', async () => {
    useFolderStore.setState({ currentFolderId: 'f1' });
    render(<FolderSidebar />);
    fireEvent.click(screen.getByRole('button', { name: 'Create folder' }));
    const input = screen.getByPlaceholderText('Folder name');
    fireEvent.change(input, { target: { value: '   ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.getByRole('dialog')).toBeTruthy();
    fireEvent.change(input, { target: { value: '  Receipts ' } });
    await act(async () => {
      fireEvent.keyDown(input, { key: 'Enter' });
      await flush();
    });
    expect(cmds('create_folder')).toEqual([{ request: { name: 'Receipts', parent_id: 'f1' } }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Create folder' }));
    expect((screen.getByPlaceholderText('Folder name') as HTMLInputElement).value).toBe('');
  });

  it('a clashing name is told in an error toast', async () => {
    render(<FolderSidebar />);
    fireEvent.click(screen.getByRole('button', { name: 'Create folder' }));
    fireEvent.change(screen.getByPlaceholderText('Folder name'), { target: { value: 'Work' } });
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: 'Create' }));
      await flush();
    });
    expect(useToastStore.getState().toasts.map((t) => [t.title, t.description, t.variant])).toEqual([
      ['Failed to create folder', 'A folder named "Work" already exists here', 'error'],
    ]);
  });

  async function startRename() {
    await act(async () => {
      fireEvent.keyDown(within(row('f1')).getByRole('button', { name: 'Folder actions' }), { key: 'Enter' });
      await flush();
    });
    fireEvent.click(within(screen.getByRole('menu')).getByText('Rename'));
    await act(flush);
    return within(row('f1')).getByRole('textbox', { name: 'Folder name' });
  }

  it('rename: Enter and blur commit, Escape cancels, a press in the field selects nothing', async () => {
    render(<FolderSidebar />);
    let field = await startRename();
    fireEvent.click(field);
    expect(useFolderStore.getState().currentFolderId).toBeNull();
    fireEvent.change(field, { target: { value: ' Jobs ' } });
    await act(async () => {
      fireEvent.keyDown(field, { key: 'Enter' });
      await flush();
    });
    field = await startRename();
    fireEvent.change(field, { target: { value: 'Nope' } });
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(within(row('f1')).queryByRole('textbox')).toBeNull();
    field = await startRename();
    fireEvent.change(field, { target: { value: 'Blurred' } });
    await act(async () => {
      fireEvent.blur(field);
      await flush();
    });
    expect(cmds('rename_folder')).toEqual([
      { id: 'f1', name: 'Jobs' },
      { id: 'f1', name: 'Blurred' },
    ]);
  });

  it('delete asks first, then deletes; "All Documents" shows everything', async () => {
    useFolderStore.setState({ currentFolderId: 'f1' });
    render(<FolderSidebar />);
    await act(async () => {
      fireEvent.keyDown(within(row('f1')).getByRole('button', { name: 'Folder actions' }), { key: 'Enter' });
      await flush();
    });
    fireEvent.click(within(screen.getByRole('menu')).getByText('Delete'));
    await act(flush);
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByText('Delete Folder')).toBeTruthy();
    await act(async () => {
      fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
      await flush();
    });
    expect(cmds('delete_folder')).toEqual([{ id: 'f1' }]);
    expect(useFolderStore.getState().currentFolderId).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByText('All Documents'));
      await flush();
    });
    expect(cmds('get_documents').at(-1)).toEqual({ limit: 50, offset: 0, sortBy: 'created_at', sortOrder: 'desc' });
  });

  it('the keyboard: one Tab stop, arrows move it, Enter chooses, a reload keeps the focus in the tree', async () => {
    render(<FolderSidebar />);
    const stops = () => Array.from(document.querySelectorAll<HTMLElement>('[role=treeitem]')).filter((r) => r.tabIndex === 0);
    const all = screen.getByText('All Documents');
    expect(stops()).toEqual([all]);
    expect(document.querySelectorAll('[role=tree] button:not([tabindex="-1"])')).toHaveLength(0);
    all.focus();
    fireEvent.keyDown(all, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(row('f1'));
    expect(stops()).toEqual([row('f1')]);
    fireEvent.keyDown(row('f1'), { key: 'ArrowRight' });
    expect(row('f1').getAttribute('aria-expanded')).toBe('true');
    fireEvent.keyDown(row('f1'), { key: 'ArrowRight' });
    expect(document.activeElement).toBe(row('f2'));
    expect(row('f2').getAttribute('aria-level')).toBe('2');
    expect(row('f2').parentElement!.closest('[role=group]')).toBeTruthy();
    await act(async () => {
      fireEvent.keyDown(row('f2'), { key: 'Enter' });
      await flush();
    });
    expect(useFolderStore.getState().currentFolderId).toBe('f2');
    expect(cmds('get_documents').at(-1)!.folderId).toBe('f2');
    expect(row('f2').getAttribute('aria-selected')).toBe('true');
    // The shell reloads the tree collapsed: the focus goes to the shown parent.
    await act(async () => {
      await useFolderStore.getState().fetchFolders();
    });
    expect(row('f2')).toBeNull();
    expect(document.activeElement).toBe(row('f1'));
    expect(stops()).toEqual([row('f1')]);
  });
});
