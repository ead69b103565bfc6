import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ACCEPTED as STATUS, CONTENT } from '../test/fixtures';
import type { TosContent } from '../lib/types';
import { installFakeBridge } from '../test/fakeBridge';
import { useTosStore } from './tosStore';

beforeEach(() => {
  useTosStore.setState({ status: null, content: null, isLoading: false, error: null });
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('tosStore', () => {
  it('acceptTos without content sends nothing', async () => {
    const bridge = installFakeBridge();
    await expect(useTosStore.getState().acceptTos()).resolves.toBe(false);
    expect(useTosStore.getState().error).toBe('ToS content not loaded');
    expect(bridge.calls).toEqual([]);
  });

  it('acceptTos sends the loaded version and checksum as delivered', async () => {
    const bridge = installFakeBridge(() => ({ success: true, status: STATUS }));
    useTosStore.setState({ content: { ...CONTENT, checksum: 'AbC' } });
    await expect(useTosStore.getState().acceptTos()).resolves.toBe(true);
    expect(bridge.calls).toEqual([{ cmd: 'accept_tos', args: { request: { version: '1.0.0-beta', checksum: 'AbC' } } }]);
    expect(useTosStore.getState().status).toEqual(STATUS);
    expect(useTosStore.getState().isLoading).toBe(false);
  });

  it.each<[string, () => unknown]>([
    ['a reply with success false', () => ({ success: false, status: STATUS })],
    [
      'a failed call',
      () => {
        throw { code: 'DATABASE_ERROR', message: 'Database not initialized' };
      },
    ],
  ])('%s gives "Failed to accept ToS"', async (_n, reply) => {
    installFakeBridge(reply);
    useTosStore.setState({ content: CONTENT });
    await expect(useTosStore.getState().acceptTos()).resolves.toBe(false);
    expect(useTosStore.getState().error).toBe('Failed to accept ToS');
    expect(useTosStore.getState().status).toBeNull();
  });

  it.each([
    ['fetchStatus', 'Failed to fetch ToS status'],
    ['fetchContent', 'Failed to fetch ToS content'],
  ] as const)('%s failing records its text and returns null', async (action, text) => {
    installFakeBridge(() => {
      throw { code: 'DATABASE_ERROR', message: 'x' };
    });
    await expect(useTosStore.getState()[action]()).resolves.toBeNull();
    expect(useTosStore.getState().error).toBe(text);
  });

  it('stays loading until both the status and the content have answered', async () => {
    let answerContent!: (v: TosContent) => void;
    installFakeBridge((cmd) =>
      cmd === 'get_tos_status' ? STATUS : new Promise<TosContent>((res) => (answerContent = res)),
    );
    const { fetchStatus, fetchContent } = useTosStore.getState();
    const content = fetchContent();
    await fetchStatus();
    expect(useTosStore.getState().isLoading).toBe(true);
    answerContent(CONTENT);
    await content;
    expect(useTosStore.getState().isLoading).toBe(false);
  });

  it('clearError empties the error', () => {
    useTosStore.setState({ error: 'x' });
    useTosStore.getState().clearError();
    expect(useTosStore.getState().error).toBeNull();
  });
});
