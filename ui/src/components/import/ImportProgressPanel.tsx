// The import queue above the list; it lands with the import screens.
export function ImportProgressPanel() {
  return null;
}
