import { useCallback, useEffect, useState } from 'react';
import { api } from '../lib/api';
import { AppShell } from './AppShell';
import { TosGate } from './tos/TosGate';
import { Spinner } from './ui/spinner';

type Phase = 'checking' | 'gate' | 'shell';

// Checking, then the terms gate or the shell. The gate gives way to the shell
// once; nothing goes back to the gate during the session.
export function App() {
  const [phase, setPhase] = useState<Phase>('checking');

  useEffect(() => {
    let live = true;
    api
      .getTosStatus()
      .then((status) => {
        if (!live) return;
        const accepted = status.accepted && !status.requires_reacceptance;
        setPhase((p) => (p === 'checking' ? (accepted ? 'shell' : 'gate') : p));
      })
      .catch((e) => {
        console.error('Failed to check ToS status:', e);
        if (live) setPhase((p) => (p === 'checking' ? 'gate' : p));
      });
    return () => {
      live = false;
    };
  }, []);

  const onAccepted = useCallback(() => setPhase('shell'), []);

  if (phase === 'checking') {
    return (
      <div className="flex h-screen w-screen items-center justify-center bg-background">
        <Spinner />
      </div>
    );
  }
  if (phase === 'gate') return <TosGate onAccepted={onAccepted} />;
  return <AppShell />;
}
