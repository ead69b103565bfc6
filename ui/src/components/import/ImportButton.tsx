import type { ReactNode } from 'react';
import type { ButtonSize, ButtonVariant } from '../ui/button';

export interface ImportButtonProps {
  aiEngineRunning?: boolean;
  onImportStart?: () => void;
  onImportComplete?: () => void;
  children?: ReactNode;
  size?: ButtonSize;
  variant?: ButtonVariant;
}

// The import button; it lands with the import screens.
export function ImportButton(_props: ImportButtonProps) {
  return null;
}
