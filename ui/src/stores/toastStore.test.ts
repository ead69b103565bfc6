import { beforeEach, describe, expect, it } from 'vitest';
import { toastId, useToastStore } from './toastStore';

beforeEach(() => useToastStore.setState({ toasts: [] }));

describe('toastStore', () => {
  it('keeps the three newest, newest first', () => {
    const { pushToast } = useToastStore.getState();
    for (const title of ['one', 'two', 'three', 'four']) pushToast({ title });
    expect(useToastStore.getState().toasts.map((t) => t.title)).toEqual(['four', 'three', 'two']);
  });

  it('removes one toast or all of them', () => {
    const { pushToast } = useToastStore.getState();
    const a = pushToast({ title: 'a' });
    pushToast({ title: 'b', variant: 'error', description: 'd' });
    useToastStore.getState().removeToast(a);
    expect(useToastStore.getState().toasts.map((t) => t.title)).toEqual(['b']);
    useToastStore.getState().clearToasts();
    expect(useToastStore.getState().toasts).toEqual([]);
  });

  it('makes ids of the time in milliseconds, a dash and six base-36 characters', () => {
    const before = Date.now();
    const id = toastId();
    const [ms, rest] = id.split('-');
    expect(Number(ms)).toBeGreaterThanOrEqual(before);
    expect(rest).toMatch(/^[0-9a-z]{6}$/);
  });
});
