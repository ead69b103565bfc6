import { ChevronRight, Folder } from 'lucide-react';
import { useState } from 'react';
import type { FolderNode } from '../../lib/types';
import { cn } from '../../lib/utils';

export interface FolderPickerItemProps {
  folder: FolderNode;
  level: number;
  onChoose: (id: string) => void;
}

export function FolderPickerItem({ folder, level, onChoose }: FolderPickerItemProps) {
  const [expanded, setExpanded] = useState(level === 0);
  const hasChildren = folder.children.length > 0;
  return (
    <div>
      <div
        role="option"
        aria-selected={false}
        data-picker-folder={folder.id}
        className="flex h-8 cursor-pointer items-center gap-1.5 rounded-md pr-2 text-sm hover:bg-accent"
        style={{ paddingLeft: 12 + level * 16 }}
        onClick={() => onChoose(folder.id)}
      >
        {hasChildren ? (
          <button
            type="button"
            aria-label={expanded ? 'Collapse' : 'Expand'}
            className="flex h-5 w-5 shrink-0 items-center justify-center rounded hover:bg-muted"
            onClick={(e) => {
              e.stopPropagation();
              setExpanded((x) => !x);
            }}
          >
            <ChevronRight className={cn('h-3.5 w-3.5 transition-transform', expanded && 'rotate-90')} />
          </button>
        ) : (
          <span className="w-5 shrink-0" />
        )}
        <Folder className="h-4 w-4 shrink-0 text-muted-foreground" />
        <span className="truncate">{folder.name}</span>
      </div>
      {expanded && folder.children.map((c) => <FolderPickerItem key={c.id} folder={c} level={level + 1} onChoose={onChoose} />)}
    </div>
  );
}
