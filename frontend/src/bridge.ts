// The page's only way out: calls of the application's operations, named events from the
// program, and opening an address in the system browser.
//
// Inside the application window the shell injects `window.norvessa` before any script runs.
// Anywhere else (a browser pointed at the dev bridge) the same three services are spoken over
// HTTP on the page's own origin, authorised by the token the page was opened with.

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
const TOKEN_STORAGE_KEY = 'norvessa.bridgeToken';

interface EventSourceLike {
  onmessage: ((ev: MessageEvent) => void) | null;
  close(): void;
}

export interface DevBridgeOptions {
  origin: string;
  token: string;
  fetch?: typeof fetch;
  EventSource?: new (url: string) => EventSourceLike;
}

// The token arrives once in the page address; sessionStorage keeps it so a reload without the
// query still works.
export function bridgeToken(search: string, storage: Storage | undefined): string {
  const fromURL = new URLSearchParams(search).get('token');
  try {
    if (fromURL) {
      storage?.setItem(TOKEN_STORAGE_KEY, fromURL);
      return fromURL;
    }
    return storage?.getItem(TOKEN_STORAGE_KEY) ?? '';
  } catch {
    return fromURL ?? '';
  }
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
  let source: EventSourceLike | null = null;

  const post = (path: string, body: unknown) =>
    doFetch(`${opts.origin}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: opts.token },
      body: JSON.stringify(body),
    });

  const dispatch = (ev: MessageEvent) => {
    let name: unknown;
    try {
      name = (JSON.parse(String(ev.data)) as { name?: unknown } | null)?.name;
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

  const openSource = () => {
    if (source) return;
    const Ctor = opts.EventSource ?? globalThis.EventSource;
    if (!Ctor) return;
    source = new Ctor(`${opts.origin}/__bridge/events?token=${encodeURIComponent(opts.token)}`);
    source.onmessage = dispatch;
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
      openSource();
    },
    off(event) {
      handlers.delete(event);
      if (handlers.size === 0 && source) {
        source.close();
        source = null;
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

// Reading sessionStorage throws on an opaque origin; the token then lives only in the address.
function sessionStorageOrNone(): Storage | undefined {
  try {
    return window.sessionStorage;
  } catch {
    return undefined;
  }
}

// Looked up on every use: the shell's object, when present, always wins.
export function bridge(): ShellBridge {
  if (window.norvessa) return window.norvessa;
  devBridge ??= createDevBridge({
    origin: window.location.origin,
    token: bridgeToken(window.location.search, sessionStorageOrNone()),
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
