import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { TosStatus } from '../lib/types';
import { CONTENT, emptyLibrary } from '../test/fixtures';
import { useTosStore } from '../stores/tosStore';
import { deferred, flush, installFakeBridge } from '../test/fakeBridge';
import { App } from './App';

const status = (accepted: boolean, requires_reacceptance = false): TosStatus => ({
  accepted,
  accepted_version: accepted ? '0.9' : null,
  current_version: '1.0.0-beta',
  requires_reacceptance,
  accepted_at: null,
});

beforeEach(() => {
  useTosStore.setState({ status: null, content: null, isLoading: false, error: null });
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('App', () => {
  it('shows only the spinner while the terms status is pending', async () => {
    const pending = deferred<TosStatus>();
    installFakeBridge((cmd) => (cmd === 'get_tos_status' ? pending.promise : emptyLibrary(cmd)));
    const { container } = render(<App />);
    expect(screen.getByRole('status', { name: 'Loading' })).toBeTruthy();
    expect(container.textContent).toBe('');
    await act(async () => {
      pending.resolve(status(true));
      await flush();
    });
    expect(container.querySelector('[data-app-shell]')).not.toBeNull();
  });

  it.each([
    ['not accepted', () => status(false)],
    ['accepted but an older version', () => status(true, true)],
    [
      'a failed status check',
      () => {
        throw { code: 'DATABASE_ERROR', message: 'x' };
      },
    ],
  ])('%s shows the gate', async (_n, reply) => {
    let first = true;
    installFakeBridge((cmd) => {
      if (cmd === 'get_tos_status' && first) {
        first = false;
        return reply();
      }
      if (cmd === 'get_tos_status') return status(false);
      if (cmd === 'get_tos_content') return CONTENT;
      return emptyLibrary(cmd);
    });
    render(<App />);
    expect(await screen.findByText('Terms of Service')).toBeTruthy();
  });

  it('the gate with failing content shows the failure screen and exits with code 0', async () => {
    const bridge = installFakeBridge((cmd) => {
      if (cmd === 'get_tos_status') return status(false);
      if (cmd === 'get_tos_content') throw { code: 'INTERNAL_ERROR', message: 'x' };
      return null;
    });
    render(<App />);
    expect(await screen.findByText('Failed to Load Terms of Service')).toBeTruthy();
    expect(screen.getByText('Failed to fetch ToS content')).toBeTruthy();
    await act(async () => {
      screen.getByRole('button', { name: 'Exit Application' }).click();
      await flush();
    });
    expect(bridge.calls.at(-1)).toEqual({ cmd: 'plugin:process|exit', args: { code: 0 } });
  });

  it('the gate reports an already current acceptance at once', async () => {
    let checks = 0;
    installFakeBridge((cmd) => {
      if (cmd === 'get_tos_status') return ++checks === 1 ? status(false) : status(true);
      if (cmd === 'get_tos_content') return CONTENT;
      return emptyLibrary(cmd);
    });
    const { container } = render(<App />);
    await act(flush);
    await act(flush);
    expect(container.querySelector('[data-app-shell]')).not.toBeNull();
  });
});
