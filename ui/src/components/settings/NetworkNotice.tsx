import { Globe } from 'lucide-react';
import type { ReactNode } from 'react';
import { Button } from '../ui';

// What a screen shows instead of what the network mode keeps from it, with
// the way to the network settings.
export function NetworkNotice({
  icon,
  title,
  line,
  onGoToNetwork,
}: {
  icon: ReactNode;
  title: string;
  line: string;
  onGoToNetwork: () => void;
}) {
  return (
    <div data-network-notice="" className="flex flex-col items-center gap-2 rounded-lg border-2 border-dashed p-8 text-center">
      {icon}
      <div className="font-medium">{title}</div>
      <p className="text-sm text-muted-foreground">{line}</p>
      <Button variant="outline" size="sm" className="mt-2" onClick={onGoToNetwork}>
        Go to Network Settings
      </Button>
    </div>
  );
}

// In place of model downloads outside the full network mode, on the settings
// page and on the set-up screen alike.
export function NetworkAccessNotice({ onGoToNetwork }: { onGoToNetwork: () => void }) {
  return (
    <NetworkNotice
      icon={<Globe className="h-8 w-8 text-muted-foreground" />}
      title="Network Access Required"
      line='Enable "Full Access" in Privacy & Network to download models.'
      onGoToNetwork={onGoToNetwork}
    />
  );
}
