// @vitest-environment node
// The dev bridge against a real HTTP server on loopback that answers as the program's does.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { bridgeToken, createDevBridge, takeEvents, TOKEN_HEADER } from './bridge';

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

// The program's event stream: it answers only requests that carry the token in the header, and
// each test writes what its streams carry.
interface EventStreams {
  origin: string;
  requests: { url: string; token: string | undefined }[];
  opened: ServerResponse[];
  closed: Promise<void>[];
  next(): Promise<ServerResponse>; // the next stream opened
  close(): Promise<void>;
}

async function eventServer(): Promise<EventStreams> {
  const waiting: ((res: ServerResponse) => void)[] = [];
  const srv = createServer((req, res) => {
    const token = req.headers[TOKEN_HEADER.toLowerCase()] as string | undefined;
    streams.requests.push({ url: req.url ?? '', token });
    if (req.url !== '/__bridge/events' || token !== 't o/k') {
      res.writeHead(403).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.flushHeaders();
    streams.closed.push(new Promise((resolve) => res.on('close', () => resolve())));
    streams.opened.push(res);
    waiting.shift()?.(res);
  });
  const streams: EventStreams = {
    origin: '',
    requests: [],
    opened: [],
    closed: [],
    next: () => new Promise((resolve) => waiting.push(resolve)),
    close: () =>
      new Promise<void>((resolve) => {
        srv.closeAllConnections();
        srv.close(() => resolve());
      }),
  };
  await new Promise<void>((resolve) => srv.listen(0, '127.0.0.1', resolve));
  streams.origin = `http://127.0.0.1:${(srv.address() as AddressInfo).port}`;
  return streams;
}

describe('dev bridge events', () => {
  it('reads the stream with the token in a header, by name, until unsubscribed', async () => {
    const streams = await eventServer();
    try {
      const bridge = createDevBridge({ origin: streams.origin, token: 't o/k' });
      const got: string[] = [];
      const both = new Promise<void>((resolve) => {
        bridge.on('open-settings', () => got.push('a'));
        bridge.on('open-settings', () => {
          got.push('b');
          if (got.length === 4) resolve();
        });
      });
      const res = await streams.next();
      expect(streams.requests).toEqual([{ url: '/__bridge/events', token: 't o/k' }]);
      // Malformed and other events are skipped; an event may come in pieces.
      res.write(': keep-alive\n\ndata: not json\n\ndata: null\n\ndata: {"name":"other"}\n\n');
      res.write('data: {"name": "open-');
      res.write('settings"}\r\n\r\ndata: {"name":"open-settings"}\n\n');
      await both;
      expect(got).toEqual(['a', 'b', 'a', 'b']);

      bridge.off('open-settings');
      await streams.closed[0];
      expect(streams.opened).toHaveLength(1);
    } finally {
      await streams.close();
    }
  });

  it('opens the stream again after it ends, and not after a refusal', async () => {
    const streams = await eventServer();
    try {
      const bridge = createDevBridge({ origin: streams.origin, token: 't o/k', retryMs: 5 });
      const delivered = new Promise<void>((resolve) => bridge.on('open-settings', () => resolve()));
      (await streams.next()).end();
      (await streams.next()).write('data: {"name":"open-settings"}\n\n');
      await delivered;
      bridge.off('open-settings');

      const refused = createDevBridge({ origin: streams.origin, token: 'wrong', retryMs: 5 });
      refused.on('open-settings', () => {});
      const before = streams.requests.length;
      await new Promise((resolve) => setTimeout(resolve, 100));
      expect(streams.requests.length - before).toBe(1);
      refused.off('open-settings');
    } finally {
      await streams.close();
    }
  });
});

describe('server-sent events', () => {
  it.each([
    ['one event and a partial one', 'data: a\n\ndata: b', ['a'], 'data: b'],
    ['CRLF line ends', 'data: a\r\n\r\n', ['a'], ''],
    ['comments and other fields', ': ping\n\nid: 1\ndata:x\n\n', ['x'], ''],
    ['data lines joined', 'data: a\ndata: b\n\n', ['a\nb'], ''],
    ['nothing complete', 'data: {"na', [], 'data: {"na'],
  ])('splits %s', (_, buffer, events, rest) => {
    expect(takeEvents(buffer)).toEqual({ events, rest });
  });
});

describe('bridge token', () => {
  it.each([
    ['#token=abc123', 'abc123'],
    ['#x=1&token=a%2Bb', 'a+b'],
    ['', ''],
    ['#', ''],
    ['#other=1', ''],
  ])('takes it from the fragment %j', (hash, want) => {
    expect(bridgeToken(hash)).toBe(want);
  });
});
