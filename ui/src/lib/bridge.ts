// The one module that touches the object the desktop shell injects into the
// page. Everything else reaches the program through `invoke` and `listen`.

export type Unsubscribe = () => void;

interface ShellEvent<T> {
  event: string;
  payload: T;
}

interface ShellBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen<T>(event: string, fn: (e: ShellEvent<T>) => void): Promise<Unsubscribe>;
}

declare global {
  interface Window {
    __QUILLMERE__?: ShellBridge;
  }
}

function shellBridge(): ShellBridge {
  const b = window.__QUILLMERE__;
  if (!b) throw new Error('The command bridge is not available');
  return b;
}

// Members whose value is undefined are left out, as JSON would leave them out.
function withoutUndefined(value: unknown): unknown {
  if (Array.isArray(value)) return value.map((v) => (v === undefined ? null : withoutUndefined(v)));
  if (value !== null && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) if (v !== undefined) out[k] = withoutUndefined(v);
    return out;
  }
  return value;
}

// Resolves with the command's reply; rejects with its error value (an
// `ApiError` object for the program's commands, a plain string for the shell's
// own refusals), never with an exception object of ours.
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await shellBridge().invoke(cmd, withoutUndefined(args) as Record<string, unknown>)) as T;
}

// Subscribes `handler` to one event; the handler receives only the payload.
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  return shellBridge().listen<T>(event, (e) => handler(e.payload));
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  filters?: DialogFilter[];
  title?: string;
}

// The native open dialog: null when cancelled, one path, or a list of paths.
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}

// Opens an address in the default browser.
export function shellOpen(path: string): Promise<void> {
  return invoke<void>('plugin:shell|open', { path });
}

// Ends the program (its engines are stopped first) with this exit code.
export function exitProcess(code = 0): Promise<void> {
  return invoke<void>('plugin:process|exit', { code });
}
