import { ChevronDown, Eye, MessageSquare, Sparkles } from 'lucide-react';
import type { Model } from '../../lib/types';
import { Card, CardContent, CardHeader, CardTitle } from '../ui';
import { assignmentRows } from './models';
import { useModels } from './settingsContext';

export function ModelAssignmentsCard({ downloaded }: { downloaded: Model[] }) {
  const assignments = useModels((s) => s.assignments);
  const assign = useModels((s) => s.assign);
  return (
    <Card>
      <CardHeader>
        <CardTitle>Active Model Assignments</CardTitle>
      </CardHeader>
      <CardContent className="space-y-4">
        {assignmentRows(downloaded).map((row) => {
          const RowIcon = row.task === 'processing' ? Eye : row.task === 'chat' ? MessageSquare : Sparkles;
          return (
            <div key={row.task} className="flex items-center justify-between gap-4">
              <div className="flex items-center gap-3">
                <RowIcon className="h-5 w-5 text-muted-foreground" />
                <div>
                  <div className="text-sm font-medium">{row.title}</div>
                  <div className="text-xs text-muted-foreground">{row.subtitle}</div>
                </div>
              </div>
              {/* Drawn by the page, not the toolkit: the native list ignores the dark scheme. */}
              <div className="relative shrink-0">
                <select
                  aria-label={row.title}
                  className="h-9 appearance-none truncate rounded-md border border-input bg-background pl-3 pr-9 text-sm text-foreground focus-visible:outline-none focus-visible:ring-1 focus-visible:ring-ring"
                  style={{ width: 280 }}
                  value={assignments?.[row.task] ?? ''}
                  onChange={(e) => assign(row.task, e.target.value || null)}
                >
                  <option value="">{row.empty}</option>
                  {row.choices.map((c) => (
                    <option key={c.id} value={c.id}>
                      {c.label}
                    </option>
                  ))}
                </select>
                <ChevronDown className="pointer-events-none absolute right-3 top-1/2 h-4 w-4 -translate-y-1/2 text-muted-foreground" />
              </div>
            </div>
          );
        })}
      </CardContent>
    </Card>
  );
}
