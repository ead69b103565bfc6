export interface SettingsPageProps {
  onClose: () => void;
}

// The settings page; it lands with its own screen.
export function SettingsPage(_props: SettingsPageProps) {
  return null;
}
