import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RelatedDocument } from '../../lib/types';
import { deferred, flush, installFakeBridge, type FakeBridge } from '../../test/fakeBridge';
import { RelatedDocuments, sharedCountText } from './RelatedDocuments';

const related = (id: string, shared: string[]): RelatedDocument => ({
  id,
  filename: `${id}.pdf`,
  sharedEntityCount: shared.length,
  sharedEntities: shared,
});

let bridge: FakeBridge;
beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  bridge = installFakeBridge(() => ({
    success: true,
    data: [related('one', ['Acme']), related('two', ['Acme', 'Bob']), related('none', [])],
  }));
});
afterEach(() => vi.restoreAllMocks());

describe('RelatedDocuments', () => {
  it.each([
    [0, '0 shared entities'],
    [1, '1 shared entity'],
    [2, '2 shared entities'],
  ])('count %d reads "%s"', (n, text) => expect(sharedCountText(n)).toBe(text));

  it('lists the entries, keeps one open at a time and opens a pressed name', async () => {
    const open = vi.fn();
    render(<RelatedDocuments documentId="d" onOpenDocument={open} limit={6} />);
    expect(screen.getByText('Loading related documents...')).toBeTruthy();
    await act(flush);
    expect(bridge.calls[0]).toEqual({ cmd: 'get_related_documents', args: { documentId: 'd', limit: 6 } });
    expect(screen.getByText('Documents connected by shared entities')).toBeTruthy();
    expect(document.querySelector('[data-related-count]')!.textContent).toBe('3');
    expect(screen.getByText('1 shared entity')).toBeTruthy();
    expect(screen.getByText('2 shared entities')).toBeTruthy();
    // An entry without shared names has no toggle.
    expect(screen.getAllByText('Show')).toHaveLength(2);

    const [first, second] = screen.getAllByText('Show');
    fireEvent.click(first!);
    expect(screen.getByText('Acme')).toBeTruthy();
    fireEvent.click(second!);
    expect(screen.getAllByText('Hide')).toHaveLength(1);
    expect(screen.getByText('Bob')).toBeTruthy();
    expect(screen.getAllByText('Acme')).toHaveLength(1);
    fireEvent.click(screen.getByText('Hide'));
    expect(screen.queryByText('Hide')).toBeNull();

    const name = screen.getByText('two.pdf');
    expect(name.getAttribute('title')).toBe('two.pdf');
    fireEvent.click(name);
    expect(open).toHaveBeenCalledWith('two');
  });

  it('drops a list that arrives after the document changed', async () => {
    const late = deferred<unknown>();
    bridge.setHandler((_, args) => (args.documentId === 'a' ? late.promise : { success: true, data: [] }));
    const view = render(<RelatedDocuments documentId="a" onOpenDocument={() => {}} />);
    view.rerender(<RelatedDocuments documentId="b" onOpenDocument={() => {}} />);
    await act(flush);
    await act(async () => {
      late.resolve({ success: true, data: [related('late', ['X'])] });
      await flush();
    });
    expect(screen.queryByText('late.pdf')).toBeNull();
    expect(screen.getByText('No related documents yet. Documents sharing entities will appear here.')).toBeTruthy();
    expect(bridge.calls[0]!.args).toEqual({ documentId: 'a', limit: 5 });
  });

  it.each([
    [new Error('database locked'), 'database locked'],
    [{ code: 'X', message: 'raw' }, 'Failed to load related documents'],
  ])('shows a failure in rose: %j', async (failure, text) => {
    bridge.setHandler(() => Promise.reject(failure));
    render(<RelatedDocuments documentId="d" onOpenDocument={() => {}} />);
    await act(flush);
    expect(screen.getByText(text).className).toContain('text-rose');
  });
});
