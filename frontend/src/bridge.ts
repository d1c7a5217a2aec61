// The page's only way out: calls of the application's operations, named events from the
// program, and opening an address in the system browser.
//
// Inside the application window the shell injects `window.norvessa` before any script runs.
// Anywhere else (a browser pointed at the dev bridge) the same three services are spoken over
// HTTP on the page's own origin, authorised by the token the page was opened with. The token
// comes in the address's fragment, which the browser never sends anywhere, and lives only in
// this module's memory; every bridge request, the event stream included, carries it in a
// header, never in the query or a cookie.

export type EventHandler = (data?: unknown) => void;

export interface ShellBridge {
  call(name: string, ...args: unknown[]): Promise<unknown>;
  on(event: string, fn: EventHandler): void;
  off(event: string): void;
  openURL(url: string): unknown;
}

declare global {
  interface Window {
    norvessa?: ShellBridge;
  }
}

export const TOKEN_HEADER = 'X-Norvessa-Bridge-Token';

// After the event stream ends or breaks, it is opened again this much later (an answer other
// than 200 ends it for good, as it would an EventSource).
export const EVENTS_RETRY_MS = 1000;
// An event never grows past this; a stream that sends more without ending one is cut off.
const MAX_EVENT_CHARS = 64 * 1024;

export interface DevBridgeOptions {
  origin: string;
  token: string;
  fetch?: typeof fetch;
  retryMs?: number;
}

// The token from the page address's fragment ("#token=..."); empty when there is none.
export function bridgeToken(hash: string): string {
  return new URLSearchParams(hash.replace(/^#/, '')).get('token') ?? '';
}

// The data of each complete server-sent event in `buffer`, and what is left of it. Events end
// with a blank line; an event's "data:" lines are joined with newlines.
export function takeEvents(buffer: string): { events: string[]; rest: string } {
  const events: string[] = [];
  const text = buffer.replace(/\r\n?/g, '\n');
  let start = 0;
  for (let end = text.indexOf('\n\n'); end >= 0; end = text.indexOf('\n\n', start)) {
    const data = text
      .slice(start, end)
      .split('\n')
      .filter((line) => line.startsWith('data:'))
      .map((line) => line.slice(line.startsWith('data: ') ? 6 : 5));
    if (data.length > 0) events.push(data.join('\n'));
    start = end + 2;
  }
  return { events, rest: text.slice(start) };
}

function errorFromBody(text: string): string | undefined {
  try {
    const body: unknown = JSON.parse(text);
    if (
      body &&
      typeof body === 'object' &&
      typeof (body as { error?: unknown }).error === 'string'
    ) {
      return (body as { error: string }).error;
    }
  } catch {
    // not JSON: the caller words its own message
  }
  return undefined;
}

export function createDevBridge(opts: DevBridgeOptions): ShellBridge {
  const doFetch = opts.fetch ?? ((input, init) => fetch(input, init));
  const handlers = new Map<string, Set<EventHandler>>();
  let stream: AbortController | null = null;

  const post = (path: string, body: unknown) =>
    doFetch(`${opts.origin}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: opts.token },
      body: JSON.stringify(body),
    });

  const dispatch = (data: string) => {
    let name: unknown;
    try {
      name = (JSON.parse(data) as { name?: unknown } | null)?.name;
    } catch {
      return;
    }
    if (typeof name !== 'string') return;
    for (const fn of [...(handlers.get(name) ?? [])]) {
      try {
        fn();
      } catch (err) {
        console.error(err); // one broken subscriber must not starve the others
      }
    }
  };

  // EventSource cannot send a header, so the stream is read with fetch.
  const readEvents = async (abort: AbortController) => {
    while (!abort.signal.aborted) {
      try {
        const res = await doFetch(`${opts.origin}/__bridge/events`, {
          headers: { [TOKEN_HEADER]: opts.token, Accept: 'text/event-stream' },
          signal: abort.signal,
          cache: 'no-store',
        });
        if (!res.ok || !res.body) {
          await res.body?.cancel();
          return;
        }
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        let buffer = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          const taken = takeEvents(buffer + decoder.decode(value, { stream: true }));
          buffer = taken.rest;
          for (const data of taken.events) dispatch(data);
          if (buffer.length > MAX_EVENT_CHARS) {
            await reader.cancel();
            break;
          }
        }
      } catch {
        // refused, reset or aborted: opened again below unless aborted
      }
      if (abort.signal.aborted) return;
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, opts.retryMs ?? EVENTS_RETRY_MS);
        abort.signal.addEventListener(
          'abort',
          () => {
            clearTimeout(timer);
            resolve();
          },
          { once: true },
        );
      });
    }
  };

  const openStream = () => {
    if (stream) return;
    stream = new AbortController();
    void readEvents(stream);
  };

  return {
    async call(name, ...args) {
      const res = await post('/__bridge/call', { name, args });
      const text = await res.text();
      if (!res.ok) {
        throw new Error(errorFromBody(text) ?? `bridge: ${name}: HTTP ${res.status}`);
      }
      if (text.trim() === '') return null;
      try {
        return JSON.parse(text) as unknown;
      } catch {
        throw new Error(`bridge: ${name}: unreadable answer`);
      }
    },
    on(event, fn) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(fn);
      openStream();
    },
    off(event) {
      handlers.delete(event);
      if (handlers.size === 0 && stream) {
        stream.abort();
        stream = null;
      }
    },
    async openURL(url) {
      const res = await post('/__bridge/open', { url });
      if (!res.ok)
        throw new Error(errorFromBody(await res.text()) ?? `bridge: open: HTTP ${res.status}`);
    },
  };
}

let devBridge: ShellBridge | undefined;

// Looked up on every use: the shell's object, when present, always wins.
export function bridge(): ShellBridge {
  if (window.norvessa) return window.norvessa;
  devBridge ??= createDevBridge({
    origin: window.location.origin,
    token: bridgeToken(window.location.hash),
  });
  return devBridge;
}

export function call(name: string, ...args: unknown[]): Promise<unknown> {
  return new Promise((resolve, reject) => {
    bridge()
      .call(name, ...args)
      .then(resolve, reject);
  });
}

export function onEvent(event: string, fn: EventHandler): void {
  bridge().on(event, fn);
}

export function offEvent(event: string): void {
  bridge().off(event);
}

export async function openURL(url: string): Promise<void> {
  await bridge().openURL(url);
}
