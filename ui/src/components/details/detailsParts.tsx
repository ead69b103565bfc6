import { ArrowLeft } from 'lucide-react';
import type { ReactNode } from 'react';
import { useDocumentStore } from '../../stores/documentStore';
import { useUiStore } from '../../stores/uiStore';
import { Button, CardTitle } from '../ui';

export function Header({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <div className="flex items-center gap-3 border-b px-6 py-4">
      <Button
        variant="ghost"
        size="icon"
        aria-label="Back"
        onClick={() => useUiStore.getState().closeDetailPanel()}
      >
        <ArrowLeft />
      </Button>
      <div className="min-w-0">
        <h1 className="truncate text-lg font-semibold" title={title}>
          {title}
        </h1>
        <p className="truncate text-sm text-muted-foreground">{subtitle}</p>
      </div>
    </div>
  );
}

export function Fact({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div>
      <div className="text-xs text-muted-foreground">{label}</div>
      <div className="text-sm font-medium">{value}</div>
    </div>
  );
}

export function BlockTitle({ icon, children }: { icon: ReactNode; children: ReactNode }) {
  return (
    <CardTitle className="flex items-center gap-2 text-base">
      {icon}
      {children}
    </CardTitle>
  );
}

export function openDocument(id: string) {
  void useDocumentStore.getState().fetchDocument(id);
}
