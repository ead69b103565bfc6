import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useToastStore } from '../stores/toastStore';
import { useUiStore } from '../stores/uiStore';
import { emptyLibrary } from '../test/fixtures';
import { flush, installFakeBridge } from '../test/fakeBridge';
import { AppShell } from './AppShell';
import { Toaster } from './Toaster';

const titles = () => screen.queryAllByRole('status').map((el) => el.querySelector('p')?.textContent);
const push = (title: string, variant?: 'success' | 'warning' | 'error') =>
  act(() => {
    useToastStore.getState().pushToast({ title, variant });
  });
const advance = (ms: number) =>
  act(() => {
    vi.advanceTimersByTime(ms);
  });

beforeEach(() => {
  vi.useFakeTimers();
  useToastStore.setState({ toasts: [] });
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('Toaster', () => {
  it('renders nothing without toasts', () => {
    const { container } = render(<Toaster />);
    expect(container.innerHTML).toBe('');
  });

  it('a fourth toast replaces the oldest; each keeps its own 4000 ms', async () => {
    render(<Toaster />);
    push('one');
    await advance(1000);
    push('two');
    await advance(1000);
    push('three');
    await advance(1000);
    push('four');
    expect(titles()).toEqual(['four', 'three', 'two']);
    await advance(1999); // two was shown at 1000 ms
    expect(titles()).toEqual(['four', 'three', 'two']);
    await advance(1);
    expect(titles()).toEqual(['four', 'three']);
    await advance(1000);
    expect(titles()).toEqual(['four']);
    await advance(999);
    expect(titles()).toEqual(['four']);
    await advance(1);
    expect(titles()).toEqual([]);
  });

  it('Dismiss removes a toast at once', async () => {
    render(<Toaster />);
    push('bye', 'error');
    await act(async () => screen.getByRole('button', { name: 'Dismiss' }).click());
    expect(titles()).toEqual([]);
  });

  it('a toast pushed while the settings page is open gets a fresh 4000 ms once it closes', async () => {
    installFakeBridge(emptyLibrary);
    useUiStore.setState({ settingsPageOpen: true });
    render(<AppShell />);
    await act(flush);
    push('saved', 'success');
    expect(titles()).toEqual([]);
    await advance(10_000);
    await act(async () => {
      useUiStore.getState().closeSettingsPage();
      await flush();
    });
    expect(titles()).toEqual(['saved']);
    await advance(3999);
    expect(titles()).toEqual(['saved']);
    await advance(1);
    expect(titles()).toEqual([]);
  });
});
