import { Files, Plus } from 'lucide-react';
import { useRef, useState } from 'react';
import { cn } from '../../lib/utils';
import { useFolderStore } from '../../stores/folderStore';
import { Button } from '../ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../ui/dialog';
import { Input } from '../ui/input';
import { ScrollArea } from '../ui/scroll-area';
import { FolderTreeItem } from './FolderTreeItem';
import { ALL_DOCUMENTS } from './folderTreeKeys';
import { chooseFolder, FolderTreeContext, useFolderTree } from './useFolderTree';

export function FolderSidebar() {
  const folders = useFolderStore((s) => s.folders);
  const allCurrent = useFolderStore((s) => s.currentFolderId === null);
  const [createOpen, setCreateOpen] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [newName, setNewName] = useState('');
  const [pendingDelete, setPendingDelete] = useState<string | null>(null);
  const treeRef = useRef<HTMLDivElement>(null);
  const createRef = useRef<HTMLButtonElement>(null);
  const tree = useFolderTree(treeRef);
  const create = () => {
    const name = newName.trim();
    if (name === '') return;
    const store = useFolderStore.getState();
    store.createFolder(name, store.currentFolderId);
    setNewName('');
    setCreateOpen(false);
  };
  const rename = (id: string, name: string) => useFolderStore.getState().renameFolder(id, name);
  const askDelete = (id: string) => {
    setPendingDelete(id);
    setDeleteOpen(true);
  };
  const confirmDelete = () => {
    if (pendingDelete) useFolderStore.getState().deleteFolder(pendingDelete);
    setPendingDelete(null);
    setDeleteOpen(false);
  };

  return (
    <div className="flex h-full flex-col" data-folder-sidebar="">
      <div className="flex h-12 shrink-0 items-center justify-between px-3">
        <span className="text-sm font-semibold">Folders</span>
        <Button
          ref={createRef}
          variant="ghost"
          size="icon"
          className="h-7 w-7"
          aria-label="Create folder"
          title="Create folder"
          onClick={() => setCreateOpen(true)}
        >
          <Plus />
        </Button>
      </div>
      <ScrollArea className="min-h-0 flex-1">
        <div
          ref={treeRef}
          className="space-y-0.5 px-2 pb-3"
          role="tree"
          aria-label="Folder tree"
          onKeyDown={tree.onKeyDown}
          onFocus={tree.onFocus}
        >
          <FolderTreeContext.Provider value={tree.context}>
            <div
              role="treeitem"
              aria-selected={allCurrent}
              aria-level={1}
              tabIndex={tree.context.tabStop === ALL_DOCUMENTS ? 0 : -1}
              data-all-documents=""
              className={cn(
                'flex h-8 cursor-pointer items-center gap-2 rounded-md px-2 text-sm focus-visible:-outline-offset-2',
                allCurrent ? 'bg-accent font-medium text-accent-foreground' : 'hover:bg-accent/50',
              )}
              onClick={() => chooseFolder(null)}
            >
              <Files className="h-4 w-4 shrink-0 text-muted-foreground" />
              All Documents
            </div>
            {folders.map((f) => (
              <FolderTreeItem key={f.id} folder={f} level={0} onRename={rename} onDelete={askDelete} />
            ))}
          </FolderTreeContext.Provider>
        </div>
      </ScrollArea>

      <Dialog open={createOpen} onOpenChange={setCreateOpen}>
        <DialogContent
          className="max-w-sm"
          onCloseAutoFocus={(e) => {
            e.preventDefault();
            createRef.current?.focus();
          }}
        >
          <DialogHeader>
            <DialogTitle>Create Folder</DialogTitle>
            <DialogDescription>Enter a name for the new folder.</DialogDescription>
          </DialogHeader>
          <Input
            autoFocus
            placeholder="Folder name"
            value={newName}
            onChange={(e) => setNewName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') create();
            }}
          />
          <DialogFooter>
            <Button variant="outline" onClick={() => setCreateOpen(false)}>
              Cancel
            </Button>
            <Button onClick={create}>Create</Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>

      <Dialog open={deleteOpen} onOpenChange={setDeleteOpen}>
        <DialogContent
          className="max-w-sm"
          onCloseAutoFocus={(e) => {
            // The dialog has no trigger of its own: the focus goes back to the tree.
            e.preventDefault();
            tree.context.focusRow(tree.context.tabStop);
          }}
        >
          <DialogHeader>
            <DialogTitle>Delete Folder</DialogTitle>
            <DialogDescription>
              Are you sure you want to delete this folder? Documents inside will be moved to All Documents.
            </DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="outline" onClick={() => setDeleteOpen(false)}>
              Cancel
            </Button>
            <Button variant="destructive" onClick={confirmDelete}>
              Delete
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </div>
  );
}
