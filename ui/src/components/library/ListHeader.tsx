import { Search } from 'lucide-react';
import { cn } from '../../lib/utils';
import { ImportButton } from '../import/ImportButton';
import { STATUS_COLUMN } from './documentParts';
import { headerCount } from './listMath';

// The folder's name, the count (the selection's while there is one) and the import.
export function ListHeader({
  folderName,
  selectedCount,
  listTotal,
  filtered,
  aiEngineRunning,
}: {
  folderName: string | null;
  selectedCount: number;
  listTotal: number;
  filtered: boolean;
  aiEngineRunning: boolean;
}) {
  return (
    <div className="flex h-[52px] shrink-0 items-center gap-2 border-b px-6">
      <h2 className="truncate text-sm font-semibold" data-list-title="">
        {folderName ?? 'All Documents'}
      </h2>
      <span className="shrink-0 text-sm text-muted-foreground" data-list-count="">
        {headerCount(selectedCount, listTotal)}
      </span>
      {filtered && <span className="ml-1 shrink-0 text-xs text-muted-foreground">(filtered)</span>}
      <div className="ml-auto">
        <ImportButton size="sm" variant="outline" aiEngineRunning={aiEngineRunning} />
      </div>
    </div>
  );
}

// The list layout's column titles; the folder column only across all documents.
export function ListColumns({ allDocuments }: { allDocuments: boolean }) {
  return (
    <div className="mx-6 mt-3 flex h-8 shrink-0 items-center gap-3 px-3 text-xs font-medium uppercase tracking-wide text-muted-foreground">
      <span className="w-5 shrink-0" />
      <span className="flex-1">Name</span>
      {allDocuments && <span className="w-24 shrink-0">Folder</span>}
      <span className="w-20 shrink-0 text-right">Size</span>
      <span className="w-24 shrink-0 text-right">Date</span>
      <span className={cn('shrink-0', STATUS_COLUMN)}>Status</span>
      <span className="w-7 shrink-0" />
    </div>
  );
}

export function NoMatch({ query }: { query: string }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-2 p-8 text-center" data-no-match="">
      <Search className="h-12 w-12 text-muted-foreground/50" />
      <h2 className="text-lg font-semibold">No documents found</h2>
      <p className="text-sm text-muted-foreground">No documents match "{query}"</p>
    </div>
  );
}
