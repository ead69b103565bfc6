import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../lib/api';
import type { Unsubscribe } from '../lib/bridge';
import { applyTheme, followSystemTheme } from '../lib/theme';
import type { AiStatus } from '../lib/types';
import { cn } from '../lib/utils';
import { useDocumentStore } from '../stores/documentStore';
import { useFolderStore } from '../stores/folderStore';
import { useUiStore } from '../stores/uiStore';
import { AppHeader } from './AppHeader';
import { DocumentDetails } from './details/DocumentDetails';
import { AiEngineBanner } from './import/AiEngineBanner';
import { ImportProgressPanel } from './import/ImportProgressPanel';
import { ModelSetup } from './import/ModelSetup';
import { DocumentList } from './library/DocumentList';
import { FolderSidebar } from './library/FolderSidebar';
import { SettingsPage } from './settings/SettingsPage';
import { Toaster } from './Toaster';

export const STATUS_UNAVAILABLE: AiStatus = {
  running: false,
  port: 8080,
  modelLoaded: false,
  modelName: null,
  hasVision: false,
  error: 'Failed to check status',
};

function reloadDocuments() {
  useDocumentStore.getState().fetchDocuments(useFolderStore.getState().currentFolderId);
}

// Subscribed once for the shell's lifetime: the handlers read the current
// folder when they run, so no event is lost to a renewal.
function subscribeToProgramEvents(): () => void {
  const docs = () => useDocumentStore.getState();
  const finished = (what: string) => (p: { document_id: string }) => {
    console.log(`[AppShell] ${what}:`, p);
    docs().removeFromQueue(p.document_id);
    reloadDocuments();
  };
  const subscriptions: Promise<Unsubscribe>[] = [
    api.onDocumentImportStarted((p) => {
      console.log('[AppShell] Processing started:', p);
      docs().updateImportProgress({
        document_id: p.document_id,
        stage: 'Starting AI analysis',
        progress: 0,
        filename: p.filename,
      });
    }),
    api.onDocumentProcessingProgress((p) => {
      console.log('[AppShell] Processing progress:', p);
      docs().updateImportProgress(p);
    }),
    api.onDocumentImportCompleted(finished('Processing completed')),
    api.onInsightsCompleted(finished('Insights completed')),
    api.onInsightsSkipped(finished('Insights skipped')),
    api.onInsightsStarted((p) => console.log('[AppShell] Insights started:', p)),
  ];
  return () => {
    for (const s of subscriptions) s.then((stop) => stop()).catch(() => {});
  };
}

export function AppShell() {
  const currentFolderId = useFolderStore((s) => s.currentFolderId);
  const theme = useUiStore((s) => s.theme);
  const sidebarOpen = useUiStore((s) => s.sidebarOpen);
  const sidebarWidth = useUiStore((s) => s.sidebarWidth);
  const detailPanelOpen = useUiStore((s) => s.detailPanelOpen);
  const settingsPageOpen = useUiStore((s) => s.settingsPageOpen);
  // Empty before the header's filter: a query that matches nothing is not an empty library.
  const libraryEmpty = useDocumentStore((s) => s.documents.length === 0 && s.totalDocuments === 0);
  const importQueueEmpty = useDocumentStore((s) => s.importQueue.length === 0);

  const [hasVisionModel, setHasVisionModel] = useState<boolean | undefined>(undefined);
  const [aiStatus, setAiStatus] = useState<AiStatus | undefined>(undefined);
  const [modelsGeneration, setModelsGeneration] = useState(0);
  const modelCheck = useRef(0);
  const statusCheck = useRef(0);

  const checkModels = useCallback(() => {
    const generation = ++modelCheck.current;
    api
      .getModelCatalog()
      .then((models) => {
        if (generation !== modelCheck.current) return;
        setHasVisionModel(models.some((m) => m.is_downloaded && m.capabilities.includes('vision')));
      })
      .catch((e) => {
        console.error('Failed to check models:', e);
        if (generation === modelCheck.current) setHasVisionModel(false);
      });
  }, []);

  const checkAiStatus = useCallback(() => {
    const generation = ++statusCheck.current;
    api
      .getAiStatus()
      .then((status) => {
        if (generation === statusCheck.current) setAiStatus(status);
      })
      .catch((e) => {
        console.error('Failed to check AI status:', e);
        if (generation === statusCheck.current) setAiStatus(STATUS_UNAVAILABLE);
      });
  }, []);

  useEffect(() => {
    useFolderStore.getState().fetchFolders();
    useDocumentStore.getState().fetchDocuments(currentFolderId);
    checkModels();
    checkAiStatus();
  }, [currentFolderId, checkModels, checkAiStatus]);

  useEffect(() => subscribeToProgramEvents(), []);

  useEffect(() => {
    applyTheme(theme);
    return followSystemTheme(theme);
  }, [theme]);

  // However the settings page is closed, the shell reads the catalogue and the
  // engine status again: the user may have downloaded a model or started it.
  const settingsWasOpen = useRef(settingsPageOpen);
  useEffect(() => {
    if (settingsWasOpen.current && !settingsPageOpen) {
      checkModels();
      checkAiStatus();
      setModelsGeneration((g) => g + 1);
    }
    settingsWasOpen.current = settingsPageOpen;
  }, [settingsPageOpen, checkModels, checkAiStatus]);

  const closeSettings = useCallback(() => useUiStore.getState().closeSettingsPage(), []);
  const setupFinished = useCallback(() => {
    checkModels();
    checkAiStatus();
    setModelsGeneration((g) => g + 1);
  }, [checkModels, checkAiStatus]);

  if (settingsPageOpen) return <SettingsPage onClose={closeSettings} />;

  const showEngineBanner = aiStatus?.running === false && hasVisionModel === true;
  const showSetupBanner = hasVisionModel === false && !libraryEmpty && !showEngineBanner;

  let main;
  if (detailPanelOpen) main = <DocumentDetails />;
  else if (hasVisionModel === false && libraryEmpty) main = <ModelSetup variant="full" onReady={setupFinished} />;
  else
    main = (
      <>
        {!importQueueEmpty && <ImportProgressPanel />}
        <DocumentList aiEngineRunning={aiStatus ? aiStatus.running : true} />
      </>
    );

  return (
    <div className="flex h-screen flex-col bg-background text-foreground" data-app-shell="">
      <AppHeader modelsGeneration={modelsGeneration} />
      <Toaster />
      <div className="flex min-h-0 flex-1">
        <aside
          aria-label="Folders"
          className={cn(
            'shrink-0 overflow-hidden bg-muted/40 transition-[width] duration-300 ease-in-out',
            sidebarOpen && 'border-r',
          )}
          style={{ width: sidebarOpen ? sidebarWidth : 0 }}
        >
          {sidebarOpen && <FolderSidebar />}
        </aside>
        <main className="flex min-w-0 flex-1 flex-col overflow-hidden">
          {showEngineBanner && <AiEngineBanner onStart={checkAiStatus} />}
          {showSetupBanner && <ModelSetup variant="banner" />}
          {main}
        </main>
      </div>
    </div>
  );
}
