import { FileText, LayoutGrid, List, Menu, Search, Settings } from 'lucide-react';
import { useDocumentStore } from '../stores/documentStore';
import { useUiStore } from '../stores/uiStore';
import { ImportButton } from './import/ImportButton';
import { Button } from './ui/button';
import { Input } from './ui/input';
import { Separator } from './ui/separator';

export interface AppHeaderProps {
  // Changes whenever the shell has read the models again (set-up finished, the
  // settings page closed): the import button then reads its readiness anew.
  modelsGeneration?: number;
}

export function AppHeader({ modelsGeneration = 0 }: AppHeaderProps = {}) {
  const viewMode = useUiStore((s) => s.viewMode);
  const toggleSidebar = useUiStore((s) => s.toggleSidebar);
  const setViewMode = useUiStore((s) => s.setViewMode);
  const openSettingsPage = useUiStore((s) => s.openSettingsPage);
  const searchQuery = useDocumentStore((s) => s.searchQuery);
  const setSearchQuery = useDocumentStore((s) => s.setSearchQuery);

  return (
    <header className="flex h-14 shrink-0 items-center gap-3 border-b bg-background px-3">
      <Button variant="ghost" size="icon" aria-label="Toggle sidebar" title="Toggle sidebar" onClick={toggleSidebar}>
        <Menu />
      </Button>
      <div className="flex items-center gap-2">
        <FileText className="h-6 w-6 text-indigo-500" />
        <span className="text-lg font-semibold">Quillmere</span>
        <span className="rounded-md bg-indigo-500/15 px-1.5 py-0.5 text-xs font-medium text-indigo-600 dark:text-indigo-300">
          Beta
        </span>
      </div>
      <div className="flex flex-1 justify-center">
        <div className="relative w-full max-w-md">
          <Search className="pointer-events-none absolute left-2.5 top-1/2 h-4 w-4 -translate-y-1/2 text-muted-foreground" />
          <Input
            type="search"
            placeholder="Search documents..."
            aria-label="Search documents"
            className="pl-8"
            value={searchQuery}
            onChange={(e) => setSearchQuery(e.target.value)}
          />
        </div>
      </div>
      <ImportButton key={modelsGeneration} size="sm" variant="ghost" />
      <div className="flex items-center gap-1">
        <Button
          variant={viewMode === 'grid' ? 'secondary' : 'ghost'}
          size="icon"
          aria-label="Grid view"
          title="Grid view"
          aria-pressed={viewMode === 'grid'}
          onClick={() => setViewMode('grid')}
        >
          <LayoutGrid />
        </Button>
        <Button
          variant={viewMode === 'list' ? 'secondary' : 'ghost'}
          size="icon"
          aria-label="List view"
          title="List view"
          aria-pressed={viewMode === 'list'}
          onClick={() => setViewMode('list')}
        >
          <List />
        </Button>
      </div>
      <div className="h-6">
        <Separator orientation="vertical" />
      </div>
      <Button variant="ghost" size="icon" aria-label="Settings" title="Settings" onClick={openSettingsPage}>
        <Settings />
      </Button>
    </header>
  );
}
