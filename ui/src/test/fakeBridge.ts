// A stand-in for the object the desktop shell injects: records every call and
// answers through a handler the test gives; events are emitted by the test.

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler = (cmd: string, args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  calls: Call[];
  emit: (event: string, payload: unknown) => void;
  listenerCount: (event: string) => number;
  setHandler: (h: Handler) => void;
}

export function installFakeBridge(handler: Handler = () => null): FakeBridge {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  let current = handler;
  window.__QUILLMERE__ = {
    invoke(cmd, args) {
      // What crosses the bridge is JSON: record it as the program would read it.
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      try {
        return Promise.resolve(current(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const set = listeners.get(event)!;
      const f = fn as (e: { event: string; payload: unknown }) => void;
      set.add(f);
      return Promise.resolve(() => {
        set.delete(f);
      });
    },
  };
  return {
    calls,
    emit(event, payload) {
      for (const fn of Array.from(listeners.get(event) ?? [])) fn({ event, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    setHandler: (h) => {
      current = h;
    },
  };
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets pending promise callbacks run.
export async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}
