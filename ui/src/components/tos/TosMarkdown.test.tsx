import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { TosMarkdown } from './TosMarkdown';

// The rendered blocks in a compact form: ul[items], spacer, p(text with **bold**).
function shape(container: HTMLElement): string[] {
  const root = container.firstElementChild!;
  return Array.from(root.children).map((el) => {
    const inner = (node: Element) =>
      Array.from(node.childNodes)
        .map((n) => (n.nodeName === 'STRONG' ? `**${n.textContent}**` : n.textContent))
        .join('');
    if (el.tagName === 'UL') return `ul[${Array.from(el.children).map(inner).join('|')}]`;
    if (el.hasAttribute('data-spacer')) return 'spacer';
    return `p(${inner(el)})`;
  });
}

describe('TosMarkdown', () => {
  it.each([
    ['two dash lines, an empty line and a bold word', '- one\n- two\n\nSee **this** now', ['ul[one|two]', 'spacer', 'p(See **this** now)']],
    ['an empty line before any block adds nothing', '\n\nFirst\n\n\nSecond', ['p(First)', 'spacer', 'spacer', 'p(Second)']],
    ['lines are trimmed', '   - item  \n  text  ', ['ul[item]', 'p(text)']],
    ['a paragraph closes the list', '- a\nb\n- c', ['ul[a]', 'p(b)', 'ul[c]']],
    ['bold inside a bullet', '- **Note** this', ['ul[**Note** this]']],
    ['a lone asterisk pair stays as text', 'a ** b', ['p(a ** b)']],
  ])('%s', (_n, text, expected) => {
    const { container } = render(<TosMarkdown text={text} />);
    expect(shape(container)).toEqual(expected);
  });

  it('shows markup and entities literally', () => {
    const { container } = render(<TosMarkdown text={'<b>bold</b> & <img src=x onerror=alert(1)> &amp;'} />);
    const p = container.querySelector('p')!;
    expect(p.textContent).toBe('<b>bold</b> & <img src=x onerror=alert(1)> &amp;');
    expect(container.querySelector('b, img')).toBeNull();
  });
});
