import { Box, Cpu, Database, Download, Settings, Shield, X } from 'lucide-react';
import { useEffect, useState, type ComponentType } from 'react';
import { cn } from '../../lib/utils';
import { useDownloadEvents } from '../../stores/modelFlow';
import { createSettingsPageStores, type SectionId } from '../../stores/settingsPage';
import { useUiStore } from '../../stores/uiStore';
import { Button } from '../ui';
import { DataSection } from './DataSection';
import { EngineSection } from './EngineSection';
import { GeneralSection } from './GeneralSection';
import { ModelsSection } from './ModelsSection';
import { NetworkSection } from './NetworkSection';
import { SettingsStoresContext, useModelLists, usePage } from './settingsContext';
import { UpdatesSection } from './UpdatesSection';

export { UPDATE_INSTALLED } from './UpdatesSection';

export interface SettingsPageProps {
  onClose: () => void;
}

const SECTIONS: { id: SectionId; label: string; icon: typeof Box; Content: ComponentType }[] = [
  { id: 'models', label: 'AI Models', icon: Box, Content: ModelsSection },
  { id: 'ai-engine', label: 'AI Engine', icon: Cpu, Content: EngineSection },
  { id: 'network', label: 'Privacy & Network', icon: Shield, Content: NetworkSection },
  { id: 'updates', label: 'Software Updates', icon: Download, Content: UpdatesSection },
  { id: 'general', label: 'General', icon: Settings, Content: GeneralSection },
  { id: 'data', label: 'Data Management', icon: Database, Content: DataSection },
];

// The page's state lives in its stores, created when the page opens and
// dropped when it closes; the sections only show it and act on it, so a
// section switch keeps everything, a running model download included.
export function SettingsPage({ onClose }: SettingsPageProps) {
  const [stores] = useState(() => createSettingsPageStores(useUiStore.getState().settingsSection));
  useEffect(() => {
    stores.page.getState().open();
  }, [stores]);
  useDownloadEvents(stores.models);

  return (
    <SettingsStoresContext.Provider value={stores}>
      <div className="flex h-screen bg-background text-foreground" data-settings-page="">
        <SectionNav onClose={onClose} />
        <main className="min-w-0 flex-1 overflow-y-auto">
          <div className="mx-auto max-w-[48rem]" style={{ padding: 32 }}>
            <ShownSection />
          </div>
        </main>
      </div>
    </SettingsStoresContext.Provider>
  );
}

function ShownSection() {
  const section = usePage((s) => s.section);
  const { Content } = SECTIONS.find((s) => s.id === section)!;
  return <Content />;
}

function SectionNav({ onClose }: { onClose: () => void }) {
  const section = usePage((s) => s.section);
  const showSection = usePage((s) => s.showSection);
  const version = usePage((s) => s.appInfo?.version);
  const downloaded = useModelLists().downloaded.length;
  return (
    <nav aria-label="Settings sections" className="flex shrink-0 flex-col border-r bg-muted/40 p-4" style={{ width: 256 }}>
      <div className="mb-1 flex items-center justify-between">
        <h1 className="text-lg font-semibold">Settings</h1>
        <Button variant="ghost" size="icon" aria-label="Close settings" onClick={onClose}>
          <X />
        </Button>
      </div>
      {version && <p className="mb-4 text-xs text-muted-foreground">Quillmere v{version}</p>}
      <div className="mt-2 space-y-1">
        {SECTIONS.map(({ id, label, icon: Icon }) => (
          <button
            key={id}
            type="button"
            aria-current={section === id ? 'page' : undefined}
            onClick={() => showSection(id)}
            className={cn(
              'flex w-full items-center gap-3 rounded-md px-3 py-2 text-left text-sm transition-colors',
              section === id ? 'bg-primary text-primary-foreground' : 'hover:bg-accent hover:text-accent-foreground',
            )}
          >
            <Icon className="h-4 w-4" />
            <span className="flex-1">{label}</span>
            {id === 'models' && downloaded > 0 && (
              <span
                data-badge=""
                className={cn(
                  'rounded-full px-2 text-xs',
                  section === id ? 'bg-primary-foreground text-primary' : 'bg-primary/10 text-blue-700 dark:text-blue-300',
                )}
              >
                {downloaded}
              </span>
            )}
          </button>
        ))}
      </div>
    </nav>
  );
}
