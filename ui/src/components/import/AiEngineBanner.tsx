export interface AiEngineBannerProps {
  // Called once the engine runs; the shell then reads the status again.
  onStart: () => void;
}

// The stopped-engine strip; it lands with the import screens.
export function AiEngineBanner(_props: AiEngineBannerProps) {
  return null;
}
