import { useEffect, useMemo, useState } from 'react';
import { useDocumentStore } from '../../stores/documentStore';
import { contextIdsOf, contextNamesOf, selectedDocumentsOf } from './chatLogic';

// The documents a question is asked about: the open one, or, while the
// selection is used, the selected ones with the open one first. Using the
// selection is offered only while more than one document is selected.
export function useChatContext(documentId: string) {
  const documents = useDocumentStore((s) => s.documents);
  const selectedIds = useDocumentStore((s) => s.selectedIds);
  const selectedDocuments = useMemo(() => selectedDocumentsOf(documents, selectedIds), [documents, selectedIds]);
  const [useSelection, setUseSelection] = useState(() => selectedDocuments.length > 1);

  const contextIds = useMemo(
    () => contextIdsOf(documentId, new Set(selectedDocuments.map((d) => d.id)), useSelection),
    [documentId, selectedDocuments, useSelection],
  );
  const contextNames = useMemo(() => contextNamesOf(contextIds, documents), [contextIds, documents]);

  useEffect(() => {
    const store = useDocumentStore.getState();
    setUseSelection(selectedDocumentsOf(store.documents, store.selectedIds).length > 1);
  }, [documentId]);

  useEffect(() => {
    if (useSelection && selectedDocuments.length <= 1) setUseSelection(false);
  }, [useSelection, selectedDocuments.length]);

  const toggleSelection = () => setUseSelection((on) => !on);
  return { selectedCount: selectedDocuments.length, useSelection, toggleSelection, contextIds, contextNames };
}
