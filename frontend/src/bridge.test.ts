// @vitest-environment node
// The dev bridge against a real HTTP server on loopback that answers as the program's does.
import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { bridgeToken, createDevBridge, TOKEN_HEADER } from './bridge';

interface Seen {
  path: string;
  token: string | undefined;
  body: unknown;
}

const seen: Seen[] = [];
let server: Server;
let origin: string;

const answers: Record<string, [number, string]> = {
  Me: [200, '{"ok":true,"user":{"email":"ana@example.test","tier":"free"}}'],
  Logout: [200, 'null'],
  Nope: [400, '{"error":"unknown operation \\"Nope\\""}'],
  Broken: [500, 'internal error'],
  Garbled: [200, '{"ok":'],
};

async function readBody(req: IncomingMessage): Promise<unknown> {
  let text = '';
  for await (const chunk of req) text += chunk;
  return JSON.parse(text);
}

beforeAll(async () => {
  server = createServer(async (req, res) => {
    const token = req.headers[TOKEN_HEADER.toLowerCase()] as string | undefined;
    const body = await readBody(req);
    seen.push({ path: req.url ?? '', token, body });
    if (token !== 'tok-1') {
      res.writeHead(403).end();
      return;
    }
    const [status, text] =
      req.url === '/__bridge/call'
        ? (answers[(body as { name: string }).name] ?? [400, '{"error":"?"}'])
        : [204, ''];
    res.writeHead(status, { 'Content-Type': 'application/json' }).end(text);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

describe('dev bridge over HTTP', () => {
  it('posts the call with its token and resolves the decoded result', async () => {
    const bridge = createDevBridge({ origin, token: 'tok-1' });
    seen.length = 0;
    await expect(bridge.call('Me')).resolves.toEqual({
      ok: true,
      user: { email: 'ana@example.test', tier: 'free' },
    });
    await expect(bridge.call('Logout')).resolves.toBeNull();
    await bridge.openURL('https://api.norvessa.net/signup');
    expect(seen).toEqual([
      { path: '/__bridge/call', token: 'tok-1', body: { name: 'Me', args: [] } },
      { path: '/__bridge/call', token: 'tok-1', body: { name: 'Logout', args: [] } },
      { path: '/__bridge/open', token: 'tok-1', body: { url: 'https://api.norvessa.net/signup' } },
    ]);
  });

  it('passes the arguments in order', async () => {
    const bridge = createDevBridge({ origin, token: 'tok-1' });
    seen.length = 0;
    await bridge
      .call('Nope', 'a@example.test', ' pw ', { ok: true, excluded_cidrs: null })
      .catch(() => {});
    expect(seen[0].body).toEqual({
      name: 'Nope',
      args: ['a@example.test', ' pw ', { ok: true, excluded_cidrs: null }],
    });
  });

  it.each([
    ['a refusal with an error body', 'tok-1', 'Nope', 'unknown operation "Nope"'],
    ['a server fault', 'tok-1', 'Broken', 'bridge: Broken: HTTP 500'],
    ['an unreadable answer', 'tok-1', 'Garbled', 'bridge: Garbled: unreadable answer'],
    ['a wrong token', 'tok-2', 'Me', 'bridge: Me: HTTP 403'],
  ])('rejects on %s', async (_, token, name, message) => {
    await expect(createDevBridge({ origin, token }).call(name)).rejects.toThrow(message);
  });

  it('rejects when nothing listens', async () => {
    await expect(
      createDevBridge({ origin: 'http://127.0.0.1:1', token: 'tok-1' }).call('Me'),
    ).rejects.toThrow();
  });
});

class FakeEventSource {
  static last: FakeEventSource | undefined;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  closed = false;
  constructor(readonly url: string) {
    FakeEventSource.last = this;
  }
  close() {
    this.closed = true;
  }
  deliver(data: string) {
    this.onmessage?.({ data } as MessageEvent);
  }
}

describe('dev bridge events', () => {
  it('delivers events by name until unsubscribed, ignoring malformed messages', () => {
    const bridge = createDevBridge({
      origin: 'http://127.0.0.1:9',
      token: 't o/k',
      EventSource: FakeEventSource,
    });
    const got: string[] = [];
    bridge.on('open-settings', () => got.push('a'));
    bridge.on('open-settings', () => got.push('b'));
    const source = FakeEventSource.last!;
    expect(source.url).toBe('http://127.0.0.1:9/__bridge/events?token=t%20o%2Fk');

    for (const data of ['{"name":"open-settings"}', 'not json', 'null', '{"name":"other"}', '{}'])
      source.deliver(data);
    expect(got).toEqual(['a', 'b']);

    bridge.off('open-settings');
    source.deliver('{"name":"open-settings"}');
    expect(got).toEqual(['a', 'b']);
    expect(source.closed).toBe(true);
  });
});

describe('bridge token', () => {
  it('takes the token from the address and keeps it for a reload without one', () => {
    const store = new Map<string, string>();
    const storage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
    } as Storage;
    expect(bridgeToken('?token=abc123', storage)).toBe('abc123');
    expect(bridgeToken('', storage)).toBe('abc123');
    expect(bridgeToken('?token=def', storage)).toBe('def');
    expect(bridgeToken('', undefined)).toBe('');
  });
});
