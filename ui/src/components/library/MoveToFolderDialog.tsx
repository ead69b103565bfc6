import { Home } from 'lucide-react';
import { useCallback, useState } from 'react';
import type { Document } from '../../lib/types';
import { useDocumentStore } from '../../stores/documentStore';
import { useFolderStore } from '../../stores/folderStore';
import { Dialog, DialogContent, DialogHeader, DialogTitle } from '../ui/dialog';
import { Separator } from '../ui/separator';
import { FolderPickerItem } from './FolderPickerItem';

// The item menus' Move to Folder: the dialog is for one document, or for the
// whole selection when that document is part of it.
export function useMoveToFolder() {
  const [moveDoc, setMoveDoc] = useState<Document | null>(null);
  const [moveOpen, setMoveOpen] = useState(false);

  // The same callback from render to render (see DocumentItemProps).
  const openMove = useCallback((doc: Document) => {
    setMoveDoc(doc);
    setMoveOpen(true);
  }, []);

  const choose = async (target: string | null) => {
    if (!moveDoc) return;
    const store = useDocumentStore.getState();
    const ids = store.selectedIds.has(moveDoc.id) ? [...store.selectedIds] : [moveDoc.id];
    await store.moveDocuments(ids, target);
    await useDocumentStore.getState().fetchDocuments(useFolderStore.getState().currentFolderId);
    setMoveOpen(false);
  };

  return { moveDoc, moveOpen, setMoveOpen, openMove, choose };
}

export function MoveToFolderDialog({
  moveDoc,
  moveOpen,
  setMoveOpen,
  choose,
}: Omit<ReturnType<typeof useMoveToFolder>, 'openMove'>) {
  const selectedIds = useDocumentStore((s) => s.selectedIds);
  const folders = useFolderStore((s) => s.folders);
  const moveCount = moveDoc && selectedIds.has(moveDoc.id) && selectedIds.size > 1 ? selectedIds.size : 0;
  return (
    <Dialog open={moveOpen} onOpenChange={setMoveOpen}>
      <DialogContent className="max-w-sm">
        <DialogHeader>
          <DialogTitle>Move to Folder{moveCount > 0 && ` (${moveCount} documents)`}</DialogTitle>
        </DialogHeader>
        <div className="max-h-[300px] overflow-y-auto" role="listbox" aria-label="Folders">
          <div
            role="option"
            aria-selected={false}
            data-picker-folder=""
            className="flex h-8 cursor-pointer items-center gap-2 rounded-md px-3 text-sm hover:bg-accent"
            onClick={() => choose(null)}
          >
            <Home className="h-4 w-4 text-muted-foreground" />
            No Folder (Root)
          </div>
          <Separator className="my-1" />
          {folders.map((f) => (
            <FolderPickerItem key={f.id} folder={f} level={0} onChoose={choose} />
          ))}
        </div>
      </DialogContent>
    </Dialog>
  );
}
