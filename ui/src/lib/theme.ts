export type Theme = 'system' | 'dark' | 'light';

const DARK_QUERY = '(prefers-color-scheme: dark)';

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
}

// The root element carries "dark" for the dark palette.
export function applyTheme(theme: string): void {
  const dark = theme === 'system' ? systemPrefersDark() : theme === 'dark';
  document.documentElement.classList.toggle('dark', dark);
}

// While the theme is "system", follow the system appearance as it changes.
export function followSystemTheme(theme: string): () => void {
  if (theme !== 'system' || typeof window.matchMedia !== 'function') return () => {};
  const mq = window.matchMedia(DARK_QUERY);
  const onChange = () => applyTheme('system');
  mq.addEventListener?.('change', onChange);
  return () => mq.removeEventListener?.('change', onChange);
}
