import type { Document } from '../../lib/types';
import { useDocumentStore } from '../../stores/documentStore';
import { useFolderStore } from '../../stores/folderStore';
import { useToastStore } from '../../stores/toastStore';
import { useUiStore } from '../../stores/uiStore';

// What a press, a key or an item's menu does to one document.

export function busyToast() {
  useToastStore.getState().pushToast({
    title: 'Details unavailable during processing',
    description: 'Wait for processing to finish before interacting with documents.',
    variant: 'warning',
  });
}

export function open(doc: Document) {
  useDocumentStore.getState().fetchDocument(doc.id);
  useUiStore.getState().openDetailPanel();
}

export function reprocess(doc: Document) {
  useDocumentStore.getState().reprocessDocument(doc.id, useFolderStore.getState().currentFolderId);
}

export function remove(doc: Document) {
  useDocumentStore.getState().deleteDocuments([doc.id]);
}
