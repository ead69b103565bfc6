export interface ModelSetupProps {
  variant: 'full' | 'banner';
}

// The first-run model set-up and its banner; they land with the import screens.
export function ModelSetup(_props: ModelSetupProps) {
  return null;
}
