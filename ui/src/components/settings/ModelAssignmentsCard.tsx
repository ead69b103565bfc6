import { Eye, MessageSquare, Sparkles } from 'lucide-react';
import type { Model } from '../../lib/types';
import { Card, CardContent, CardHeader, CardTitle, ChoiceList } from '../ui';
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
              <ChoiceList
                label={row.title}
                className="h-9"
                style={{ width: 280 }}
                value={assignments?.[row.task] ?? ''}
                empty={row.empty}
                choices={row.choices}
                onChoose={(id) => assign(row.task, id)}
              />
            </div>
          );
        })}
      </CardContent>
    </Card>
  );
}
