// The folder tree of the sidebar; it lands with the library screens.
export function FolderSidebar() {
  return null;
}
