// The selected document's details; it lands with the details screens.
export function DocumentDetails() {
  return null;
}
