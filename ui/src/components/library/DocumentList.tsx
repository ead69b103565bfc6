export interface DocumentListProps {
  aiEngineRunning: boolean;
}

// The document grid and list; it lands with the library screens.
export function DocumentList(_props: DocumentListProps) {
  return null;
}
