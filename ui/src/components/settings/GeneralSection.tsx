import { Sparkles } from 'lucide-react';
import { Card, CardContent } from '../ui';
import { Section } from './sectionParts';
import { usePage } from './settingsContext';

export function GeneralSection() {
  const version = usePage((s) => s.appInfo?.version);
  return (
    <Section title="General" description="Application information and general settings.">
      <Card>
        <CardContent className="flex items-center gap-3 pt-6">
          <div className="rounded-md bg-primary/10 p-2 text-primary">
            <Sparkles className="h-5 w-5" />
          </div>
          <div>
            <div className="font-medium">Quillmere</div>
            <div className="text-sm text-muted-foreground">Version {version ?? 'Unknown'}</div>
          </div>
        </CardContent>
      </Card>
    </Section>
  );
}
