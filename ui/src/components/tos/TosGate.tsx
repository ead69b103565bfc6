import { useTosStore } from '../../stores/tosStore';
import { TosAcceptance } from './TosAcceptance';
import { TosHeader } from './TosHeader';
import { TosLoadFailed, TosLoading } from './TosStatusScreens';
import { TosTerms } from './TosTerms';
import { gateScreen } from './tosLogic';
import { useAcceptance, useEndSeen, useExpandedSections, useTosOpening } from './useTosGate';

export function TosGate({ onAccepted }: { onAccepted: () => void }) {
  const status = useTosStore((s) => s.status);
  const content = useTosStore((s) => s.content);
  const isLoading = useTosStore((s) => s.isLoading);
  const error = useTosStore((s) => s.error);

  const { report, contentSettled } = useTosOpening(onAccepted);
  const { expanded, toggle } = useExpandedSections(content);
  const { endRef, hasScrolledToEnd } = useEndSeen(content);
  const acceptance = useAcceptance(report);

  const screen = gateScreen(content, isLoading, contentSettled);
  if (screen.kind === 'loading') return <TosLoading />;
  if (screen.kind === 'failed') return <TosLoadFailed error={error} />;

  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <TosHeader content={screen.content} reaccept={!!status?.requires_reacceptance} />
      <TosTerms
        content={screen.content} expanded={expanded} onToggle={toggle} endSeen={hasScrolledToEnd} endRef={endRef} />
      <TosAcceptance error={error} endSeen={hasScrolledToEnd} {...acceptance} />
    </div>
  );
}
