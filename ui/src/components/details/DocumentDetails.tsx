import { useDocumentStore } from '../../stores/documentStore';
import { Spinner } from '../ui';
import { Header } from './detailsParts';
import { ReadyDetails } from './ReadyDetails';

export function DocumentDetails() {
  const doc = useDocumentStore((s) => s.selectedDocument);
  if (!doc)
    return (
      <div className="flex h-full flex-col" data-document-details="empty">
        <Header title="Document Details" subtitle="Select a document to view details" />
      </div>
    );
  if (doc.status !== 'ready')
    return (
      <div className="flex h-full flex-col" data-document-details="processing">
        <Header title="Processing document" subtitle="Details will be available once processing completes." />
        <div className="flex flex-1 flex-col items-center justify-center gap-4 text-sm text-muted-foreground">
          <Spinner />
          <span>Analyzing {doc.filename}</span>
        </div>
      </div>
    );
  return <ReadyDetails doc={doc} />;
}

// Exposed for the tests of the regeneration flow.
export { ReadyDetails };
