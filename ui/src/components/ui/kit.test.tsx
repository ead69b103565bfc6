import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { adoptPageNonce } from '../../lib/nonce';
import { Button } from './button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle } from './dialog';
import { Progress } from './progress';
import { ScrollArea } from './scroll-area';

// The page's nonce as the shell serves it, handed over before anything renders.
function servePageWithNonce(nonce: string) {
  document.head.querySelectorAll('style[data-page]').forEach((s) => s.remove());
  const style = document.createElement('style');
  style.setAttribute('data-page', '');
  style.nonce = nonce;
  document.head.prepend(style);
  adoptPageNonce();
}

function DialogHarness() {
  const [open, setOpen] = useState(true);
  return (
    <Dialog open={open} onOpenChange={setOpen}>
      <DialogContent>
        <DialogTitle>Title</DialogTitle>
        <DialogDescription>Description</DialogDescription>
        <DialogFooter>
          <Button>OK</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

describe('visual kit', () => {
  it('styles the libraries inject carry the page nonce', async () => {
    servePageWithNonce('n0nce');
    render(
      <>
        <ScrollArea>text</ScrollArea>
        <DialogHarness />
      </>,
    );
    await act(async () => {});
    const injected = Array.from(document.querySelectorAll('style')).filter((s) => !s.hasAttribute('data-page'));
    expect(injected.length).toBeGreaterThanOrEqual(2);
    for (const s of injected) expect(s.nonce || s.getAttribute('nonce')).toBe('n0nce');
  });

  it('the dialog has a Close button and closes on Escape', async () => {
    render(<DialogHarness />);
    expect(screen.getByRole('button', { name: 'Close' })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    await act(async () => {});
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it.each([
    [0, 'translateX(-100%)'],
    [35, 'translateX(-65%)'],
    [100, 'translateX(-0%)'],
  ])('progress %i%% translates the fill by 100 minus the value', (value, transform) => {
    const { container } = render(<Progress value={value} />);
    const fill = container.querySelector('[data-state]')?.firstElementChild as HTMLElement;
    expect(fill.style.transform).toBe(transform);
  });
});
