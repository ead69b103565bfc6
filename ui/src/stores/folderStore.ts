import { create } from 'zustand';
import { api } from '../lib/api';
import { exceptionText, rejectionText } from '../lib/failure';
import { useToastStore } from './toastStore';
import type { Folder, FolderNode } from '../lib/types';

interface FolderState {
  folders: FolderNode[];
  currentFolderId: string | null;
  isLoading: boolean;
  error: string | null;
  // Only the reply of the latest load is applied: each load takes a fresh
  // token, and a reply whose token is no longer the store's (a later load, or
  // a reset) is dropped.
  foldersRequest: symbol | null;
  fetchFolders: () => Promise<void>;
  createFolder: (name: string, parentId?: string | null) => Promise<void>;
  renameFolder: (id: string, name: string) => Promise<void>;
  deleteFolder: (id: string) => Promise<void>;
  moveFolder: (id: string, parentId?: string | null) => Promise<void>;
  setCurrentFolder: (id: string | null) => void;
  toggleExpanded: (id: string) => void;
  getFolderName: (id: string | null | undefined) => string | null;
  getCurrentFolderName: () => string | null;
}

const collator = new Intl.Collator(undefined);

function sortTree(nodes: FolderNode[]): void {
  nodes.sort((a, b) => collator.compare(a.name, b.name));
  for (const n of nodes) sortTree(n.children);
}

// A folder whose parent is not in the list stands among the roots. Rebuilt from
// scratch on every load, so every folder comes back collapsed.
export function buildFolderTree(folders: Folder[]): FolderNode[] {
  const nodes = new Map<string, FolderNode>();
  for (const f of folders) nodes.set(f.id, { ...f, children: [], isExpanded: false });
  const roots: FolderNode[] = [];
  for (const f of folders) {
    const node = nodes.get(f.id)!;
    const parent = f.parent_id ? nodes.get(f.parent_id) : undefined;
    if (parent && parent !== node) parent.children.push(node);
    else roots.push(node);
  }
  sortTree(roots);
  return roots;
}

function toggleIn(nodes: FolderNode[], id: string): FolderNode[] {
  let changed = false;
  const out = nodes.map((n) => {
    if (n.id === id) {
      changed = true;
      return { ...n, isExpanded: !n.isExpanded };
    }
    const children = toggleIn(n.children, id);
    if (children !== n.children) {
      changed = true;
      return { ...n, children };
    }
    return n;
  });
  return changed ? out : nodes;
}

function findName(nodes: FolderNode[], id: string): string | null {
  for (const n of nodes) {
    if (n.id === id) return n.name;
    const inner = findName(n.children, id);
    if (inner !== null) return inner;
  }
  return null;
}

export const useFolderStore = create<FolderState>()((set, get) => {
  const mutate = async (what: string, fallback: string, call: () => Promise<unknown>) => {
    set({ error: null });
    try {
      console.log(`[folderStore] ${what}`);
      await call();
      await get().fetchFolders();
    } catch (e) {
      console.error(`[folderStore] ${fallback}:`, e);
      set({ error: exceptionText(e, fallback) });
      useToastStore.getState().pushToast({ title: fallback, description: rejectionText(e), variant: 'error' });
    }
  };

  return {
    folders: [],
    currentFolderId: null,
    isLoading: false,
    error: null,
    foldersRequest: null,

    fetchFolders: async () => {
      const request = Symbol('folders');
      set({ foldersRequest: request, isLoading: true, error: null });
      console.log('[folderStore] Fetching folders...');
      try {
        const flat = await api.getFolders(undefined, true);
        if (get().foldersRequest !== request) return;
        console.log(`[folderStore] Fetched ${flat.length} folders`);
        set({ folders: buildFolderTree(flat), isLoading: false });
      } catch (e) {
        if (get().foldersRequest !== request) return;
        console.error('[folderStore] Failed to fetch folders:', e);
        set({ error: exceptionText(e, 'Failed to fetch folders'), isLoading: false });
      }
    },

    createFolder: (name, parentId) =>
      mutate(`Creating folder "${name}"`, 'Failed to create folder', () =>
        api.createFolder({ name, parent_id: parentId ?? undefined }),
      ),

    renameFolder: (id, name) =>
      mutate(`Renaming folder ${id}`, 'Failed to rename folder', () => api.renameFolder(id, name)),

    deleteFolder: (id) =>
      mutate(`Deleting folder ${id}`, 'Failed to delete folder', async () => {
        await api.deleteFolder(id);
        if (get().currentFolderId === id) set({ currentFolderId: null });
      }),

    moveFolder: (id, parentId) =>
      mutate(`Moving folder ${id}`, 'Failed to move folder', () => api.moveFolder(id, parentId)),

    setCurrentFolder: (id) => set({ currentFolderId: id }),

    toggleExpanded: (id) => set((s) => ({ folders: toggleIn(s.folders, id) })),

    getFolderName: (id) => {
      if (!id) return null;
      const roots = get().folders;
      const name = findName(roots, id);
      if (name === null) {
        console.warn(
          `[folderStore] Folder ${id} is not in the tree; root folders:`,
          roots.map((f) => ({ id: f.id, name: f.name })),
        );
      }
      return name;
    },

    getCurrentFolderName: () => get().getFolderName(get().currentFolderId),
  };
});

export const folderStore = useFolderStore;
