import type { ReactNode } from 'react';

// Runs between two pairs of asterisks are bold; everything stays a text node.
function inline(text: string): ReactNode[] {
  const parts = text.split(/\*\*([^*]+)\*\*/);
  return parts.map((part, i) => (i % 2 === 1 ? <strong key={i}>{part}</strong> : part)).filter((p) => p !== '');
}

// The terms' small markup: "- " lines make bullet lists, an empty line a spacer
// (never before the first block), any other line a paragraph.
export function TosMarkdown({ text }: { text: string }) {
  const blocks: ReactNode[] = [];
  let bullets: string[] = [];
  const closeList = () => {
    if (bullets.length === 0) return;
    const items = bullets;
    blocks.push(
      <ul key={blocks.length} className="my-1 list-disc space-y-1 pl-5">
        {items.map((item, i) => (
          <li key={i}>{inline(item)}</li>
        ))}
      </ul>,
    );
    bullets = [];
  };
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line.startsWith('- ')) {
      bullets.push(line.slice(2));
      continue;
    }
    closeList();
    if (line === '') {
      if (blocks.length > 0) blocks.push(<div key={blocks.length} className="h-2" data-spacer="" />);
    } else {
      blocks.push(
        <p key={blocks.length} className="leading-relaxed">
          {inline(line)}
        </p>,
      );
    }
  }
  closeList();
  return <div className="space-y-1">{blocks}</div>;
}
