import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialPreferences, loadPreferences, savePreferences, STORAGE_KEY, useUiStore } from './uiStore';

const stored = (value: unknown) => (typeof value === 'string' ? value : JSON.stringify(value));

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('stored preferences', () => {
  const valid = { sidebarOpen: false, sidebarWidth: 320, viewMode: 'list', theme: 'dark' };

  it.each<[string, unknown, object, boolean]>([
    ['all four valid', { state: valid, version: 0 }, valid, false],
    ['version 1 is ignored', { state: valid, version: 1 }, initialPreferences, false],
    ['no version is ignored', { state: valid }, initialPreferences, false],
    ['missing members keep their defaults', { state: { viewMode: 'list' }, version: 0 }, { ...initialPreferences, viewMode: 'list' }, false],
    ['extra members are dropped', { state: { ...valid, detailPanelOpen: true, other: 1 }, version: 0 }, valid, false],
    [
      'wrong types keep the defaults',
      { state: { sidebarOpen: 'no', sidebarWidth: '300', viewMode: 1, theme: null }, version: 0 },
      initialPreferences,
      false,
    ],
    [
      'unknown values keep the defaults',
      { state: { sidebarOpen: true, sidebarWidth: 5000, viewMode: 'tiles', theme: 'blue' }, version: 0 },
      initialPreferences,
      false,
    ],
    ['a width below 120', { state: { sidebarWidth: 60 }, version: 0 }, initialPreferences, false],
    ['the width bounds themselves', { state: { sidebarWidth: 600 }, version: 0 }, { ...initialPreferences, sidebarWidth: 600 }, false],
    ['text that is not JSON', '{"state": {', initialPreferences, true],
    ['a state that is not an object', { state: [1, 2], version: 0 }, initialPreferences, true],
    ['a stored array', [1], initialPreferences, true],
  ])('%s', (_name, value, expected, warns) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    localStorage.setItem(STORAGE_KEY, stored(value));
    expect(loadPreferences(localStorage)).toEqual(expected);
    expect(warn).toHaveBeenCalledTimes(warns ? 1 : 0);
  });

  it('nothing stored gives the defaults', () => {
    expect(loadPreferences(localStorage)).toEqual(initialPreferences);
  });

  it('storage that cannot be read or written only warns', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    } as unknown as Storage;
    expect(loadPreferences(broken)).toEqual(initialPreferences);
    expect(() => savePreferences(initialPreferences, broken)).not.toThrow();
    expect(warn).toHaveBeenCalledTimes(2);
  });

  it('changes are written as {"state": four members, "version": 0}', () => {
    const s = useUiStore.getState();
    s.setViewMode('list');
    s.openDetailPanel();
    s.openSettingsPage();
    const written = JSON.parse(localStorage.getItem(STORAGE_KEY)!);
    expect(Object.keys(written)).toEqual(['state', 'version']);
    expect(written.version).toBe(0);
    expect(Object.keys(written.state).sort()).toEqual(['sidebarOpen', 'sidebarWidth', 'theme', 'viewMode']);
    expect(written.state.viewMode).toBe('list');
    s.closeDetailPanel();
    s.closeSettingsPage();
  });

  it('setTheme applies the theme to the root element', () => {
    const s = useUiStore.getState();
    s.setTheme('dark');
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    s.setTheme('light');
    expect(document.documentElement.classList.contains('dark')).toBe(false);
    s.setTheme('system');
  });
});
