import { openDialog } from '../../lib/bridge';
import { useDocumentStore } from '../../stores/documentStore';
import { useFolderStore } from '../../stores/folderStore';

// The chooser and the import it starts. Every import button counts as busy
// from here until the import has ended, so no second import starts before the
// first one's progress reaches the queue.
export async function chooseAndImport(onImportStart?: () => void, onImportComplete?: () => void): Promise<void> {
  const docs = useDocumentStore.getState();
  docs.setImportBusy(true);
  try {
    let chosen: string | string[] | null;
    try {
      chosen = await openDialog({ multiple: true, filters: [{ name: 'PDF Documents', extensions: ['pdf'] }] });
    } catch (e) {
      console.error('[import] The open dialog failed:', e);
      return;
    }
    const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length === 0) return;
    onImportStart?.();
    await useDocumentStore.getState().importFiles(paths, useFolderStore.getState().currentFolderId);
    onImportComplete?.();
  } finally {
    useDocumentStore.getState().setImportBusy(false);
  }
}
