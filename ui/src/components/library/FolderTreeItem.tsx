import { ChevronDown, ChevronRight, Folder, FolderOpen, MoreHorizontal, Pencil, Trash2 } from 'lucide-react';
import { useLayoutEffect, useRef, useState } from 'react';
import type { FolderNode } from '../../lib/types';
import { cn } from '../../lib/utils';
import { useFolderStore } from '../../stores/folderStore';
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuSeparator, DropdownMenuTrigger } from '../ui/dropdown-menu';
import { chooseFolder, useFolderTreeFocus } from './useFolderTree';

export interface FolderTreeItemProps {
  folder: FolderNode;
  level: number;
  onRename: (id: string, name: string) => void;
  onDelete: (id: string) => void;
}

// The new name is sent trimmed, and only when it says something new.
export function renameTarget(current: string, edited: string): string | null {
  const trimmed = edited.trim();
  return trimmed !== '' && edited !== current ? trimmed : null;
}

// The row's content beside its name (chevron, icon, count, menu button and
// their gaps) and a few letters of the name: deeper rows stop indenting before
// they would push these out of the sidebar.
const ROW_CONTENT = 130;
export function indent(level: number): string {
  return `min(${level * 12 + 8}px, calc(100% - ${ROW_CONTENT}px))`;
}

export function FolderTreeItem({ folder, level, onRename, onDelete }: FolderTreeItemProps) {
  const current = useFolderStore((s) => s.currentFolderId === folder.id);
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState(folder.name);
  const hasChildren = folder.children.length > 0;
  const open = folder.isExpanded && hasChildren;
  const tree = useFolderTreeFocus();
  // Enter or Escape in the rename field gives the keyboard back to the row
  // once the field has gone.
  const backToRow = useRef(false);
  useLayoutEffect(() => {
    if (editing || !backToRow.current) return;
    backToRow.current = false;
    tree.focusRow(folder.id);
  }, [editing, tree, folder.id]);

  const select = () => chooseFolder(folder.id);
  const commit = () => {
    if (!editing) return;
    const target = renameTarget(folder.name, name);
    if (target !== null) onRename(folder.id, target);
    setEditing(false);
  };
  const startEditing = () => {
    setName(folder.name);
    setEditing(true);
  };

  return (
    <div>
      <div
        role="treeitem"
        aria-selected={current}
        aria-expanded={hasChildren ? folder.isExpanded : undefined}
        aria-level={level + 1}
        tabIndex={tree.tabStop === folder.id ? 0 : -1}
        data-folder-id={folder.id}
        className={cn(
          'group flex h-8 cursor-pointer items-center gap-1 rounded-md pr-1 text-sm focus-visible:-outline-offset-2',
          current ? 'bg-accent font-medium text-accent-foreground' : 'hover:bg-accent/50',
        )}
        style={{ paddingLeft: indent(level) }}
        onClick={select}
      >
        {hasChildren ? (
          <button
            type="button"
            aria-label={folder.isExpanded ? 'Collapse' : 'Expand'}
            tabIndex={-1}
            onMouseDown={(e) => e.preventDefault()}
            className="flex h-[18px] w-[18px] shrink-0 items-center justify-center rounded hover:bg-muted"
            onClick={(e) => {
              e.stopPropagation();
              useFolderStore.getState().toggleExpanded(folder.id);
            }}
          >
            {folder.isExpanded ? <ChevronDown className="h-3.5 w-3.5" /> : <ChevronRight className="h-3.5 w-3.5" />}
          </button>
        ) : (
          <span className="w-[18px] shrink-0" />
        )}
        {open ? (
          <FolderOpen className="h-4 w-4 shrink-0 text-primary" />
        ) : (
          <Folder className="h-4 w-4 shrink-0 text-muted-foreground" />
        )}
        {editing ? (
          <input
            autoFocus
            aria-label="Folder name"
            className="h-6 min-w-0 flex-1 rounded border border-input bg-background px-1 text-sm focus-visible:-outline-offset-2"
            value={name}
            onChange={(e) => setName(e.target.value)}
            onClick={(e) => e.stopPropagation()}
            onBlur={commit}
            onKeyDown={(e) => {
              e.stopPropagation();
              if (e.key === 'Enter') {
                backToRow.current = true;
                commit();
              } else if (e.key === 'Escape') {
                backToRow.current = true;
                setName(folder.name);
                setEditing(false);
              }
            }}
          />
        ) : (
          <span className="min-w-0 flex-1 truncate" title={folder.name}>
            {folder.name}
          </span>
        )}
        {!editing && (folder.document_count ?? 0) > 0 && (
          <span className="shrink-0 text-xs tabular-nums text-muted-foreground">{folder.document_count}</span>
        )}
        {!editing && (
          <DropdownMenu open={tree.menuFor === folder.id} onOpenChange={(o) => tree.setMenuFor(o ? folder.id : null)}>
            <DropdownMenuTrigger
              aria-label="Folder actions"
              tabIndex={-1}
              className="flex h-6 w-6 shrink-0 items-center justify-center rounded opacity-0 hover:bg-muted focus:opacity-100 group-hover:opacity-100 data-[state=open]:opacity-100"
              onClick={(e) => e.stopPropagation()}
            >
              <MoreHorizontal className="h-4 w-4" />
            </DropdownMenuTrigger>
            <DropdownMenuContent
              onClick={(e) => e.stopPropagation()}
              onCloseAutoFocus={(e) => {
                // Back to the row rather than to the button, which Tab skips;
                // not when Rename has put the focus in its field.
                e.preventDefault();
                const active = document.activeElement;
                if (!active || active === document.body || active.closest('[role=menu]')) tree.focusRow(folder.id);
              }}
            >
              <DropdownMenuItem onSelect={startEditing}>
                <Pencil />
                Rename
              </DropdownMenuItem>
              <DropdownMenuSeparator />
              <DropdownMenuItem className="text-destructive-text focus:text-destructive-text" onSelect={() => onDelete(folder.id)}>
                <Trash2 />
                Delete
              </DropdownMenuItem>
            </DropdownMenuContent>
          </DropdownMenu>
        )}
      </div>
      {folder.isExpanded && hasChildren && (
        <div role="group">
          {folder.children.map((c) => (
            <FolderTreeItem key={c.id} folder={c} level={level + 1} onRename={onRename} onDelete={onDelete} />
          ))}
        </div>
      )}
    </div>
  );
}
