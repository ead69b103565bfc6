import { Handle, Position, type NodeProps } from '@xyflow/react';
import { Building2, Calendar, DollarSign, FileText, MapPin, Tag, Users, type LucideIcon } from 'lucide-react';
import { memo } from 'react';
import { cn } from '../../lib/utils';
import { entityColors, entityCountLine, type GraphNode } from './entityGraph';

const ENTITY_ICONS: Record<string, LucideIcon> = {
  person: Users,
  organization: Building2,
  location: MapPin,
  date: Calendar,
  amount: DollarSign,
};

// Memoised: the view hands a node new props only when that node itself changes.
export const DocumentNode = memo(function DocumentNode({ data }: NodeProps<GraphNode>) {
  const current = !!data.isCurrent;
  return (
    <div
      data-graph-node="document"
      data-current={current ? '' : undefined}
      role={current ? undefined : 'button'}
      onClick={current ? undefined : data.onOpen}
      className={cn(
        'min-w-[180px] max-w-[220px] rounded-xl border px-3 py-2 text-sm',
        current
          ? 'border-sky-400 bg-sky-500/20 text-sky-50 shadow-lg shadow-sky-500/30'
          : 'cursor-pointer border-slate-600 bg-slate-800/80 text-slate-100 hover:border-slate-400',
      )}
    >
      <Handle type="target" position={Position.Left} />
      <div className="flex items-center gap-2">
        <FileText className={cn('h-4 w-4 shrink-0', current ? 'text-sky-300' : 'text-slate-300')} />
        <span className="truncate font-semibold" title={data.label}>
          {data.label}
        </span>
      </div>
      {current && <div className="mt-0.5 text-xs text-sky-200">Current Document</div>}
      <Handle type="source" position={Position.Right} />
    </div>
  );
});

export const EntityNode = memo(function EntityNode({ data }: NodeProps<GraphNode>) {
  const colors = entityColors(data.entityType);
  const Icon = (data.entityType && ENTITY_ICONS[data.entityType]) || Tag;
  const count = entityCountLine(data.documentCount);
  return (
    <div
      data-graph-node="entity"
      className={cn('min-w-[140px] max-w-[180px] rounded-xl border px-3 py-2 text-sm', colors.fill, colors.border)}
    >
      <Handle type="target" position={Position.Left} />
      <div className="flex items-center gap-2">
        <Icon className={cn('h-4 w-4 shrink-0', colors.icon)} />
        <span className={cn('truncate font-semibold', colors.label)} title={data.label}>
          {data.label}
        </span>
      </div>
      {count && <div className={cn('mt-0.5 text-xs opacity-80', colors.label)}>{count}</div>}
      <Handle type="source" position={Position.Right} />
    </div>
  );
});
