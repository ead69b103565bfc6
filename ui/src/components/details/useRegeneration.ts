import { useCallback, useRef, useState } from 'react';
import { api } from '../../lib/api';
import { exceptionText } from '../../lib/failure';
import { useDocumentStore } from '../../stores/documentStore';

// A regeneration belongs to the document it was started on: its result and
// its error show only while that document is the one on screen. reloads
// counts the regenerations that changed the shown document's entities.
export function useRegeneration(documentId: string) {
  const [regenerating, setRegenerating] = useState<string | null>(null);
  const [regenError, setRegenError] = useState<{ id: string; text: string } | null>(null);
  const [reloads, setReloads] = useState(0);
  const shown = useRef(documentId);
  shown.current = documentId;

  const regenerate = useCallback(async () => {
    const id = documentId;
    setRegenError(null);
    setRegenerating(id);
    try {
      const result = await api.generateDocumentInsights(id);
      if (result.success) {
        if (shown.current === id) {
          await useDocumentStore.getState().fetchDocument(id);
          // The analysis reruns entity resolution: the network and the
          // related list would otherwise show the old entities.
          setReloads((n) => n + 1);
        }
      } else {
        setRegenError({ id, text: result.error || 'Failed to generate insights' });
      }
    } catch (e) {
      console.error('[DocumentDetails] Failed to generate insights:', e);
      setRegenError({ id, text: exceptionText(e, 'Unknown error') });
    } finally {
      setRegenerating((r) => (r === id ? null : r));
    }
  }, [documentId]);

  const busy = regenerating === documentId;
  const errorText = regenError?.id === documentId ? regenError.text : null;
  return { busy, errorText, regenerate, reloads };
}
