// The release build of norvessa.exe under Wine, with the window it shows on Windows: Edge in app
// mode on the page's loopback address. Edge is a stand-in registered under App Paths that
// reports its command line and its window's doings to this test, which opens the address it was
// given in Playwright's Chromium on the Linux side (Wine's sockets are this machine's loopback).
// The account service is the Linux devstack over HTTPS with a CA of this test's that the
// prefix's root store trusts (a release build speaks to no plain-http origin), and the tunnel
// service is the stand-in on the program's own pipe name. Without Edge, the default browser is
// Wine's hand-off to a Linux program, here a recorder.
//
// Runs on a display of its own with a prefix of its own (tools/wine/with-display.sh): the tray
// icon, whose menu the test works as a user would, and the stand-in's window need a display.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import * as e2e from '../lib.mjs';

const devBuild = resolve(process.env.E2E_WINDOWS_BUILD_DIR ?? join(e2e.sourceDir, 'build-windows'));
const releaseBuild = resolve(
  process.env.E2E_WINDOWS_RELEASE_DIR ?? join(e2e.sourceDir, 'build-windows-release'),
);
const exe = join(releaseBuild, 'bin/norvessa.exe');
const standIn = join(devBuild, 'bin/norvessa-edge-standin.exe');
const helper = join(devBuild, 'bin/norvessa-wine-helper.exe');
const devtunnel = join(devBuild, 'bin/norvessa-devtunnel.exe');
const UI_TIMEOUT = 30000;
const APP_PATHS = 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe';
// The tray's menu ends "Show window", "Settings…", a separator, "Quit Norvessa": these are the
// keys a user presses to choose an item from the end.
const TRAY_KEYS = {
  'Show window': ['end', 'up', 'up', 'return'],
  'Quit Norvessa': ['end', 'return'],
};

const run = promisify(execFile);
const world = { started: [], page: null };

if (!process.env.WINEPREFIX || !process.env.DISPLAY) {
  throw new Error('window.test.mjs runs under tools/wine/with-display.sh');
}
const wineEnv = {
  WINEPREFIX: process.env.WINEPREFIX,
  WINEDEBUG: '-all',
  WINEDLLOVERRIDES: 'mscoree,mshtml=',
  DISPLAY: process.env.DISPLAY,
  WAYLAND_DISPLAY: '',
};
const wine = (args) => run('wine', args, { env: { ...process.env, ...wineEnv }, timeout: 60000 });
const winePath = (p) => `Z:${p.replaceAll('/', '\\')}`;

// The stand-in's connections: one per start of "Edge", each a launch with its command line and
// the lines it reports after it.
class EdgeRecorder {
  constructor() {
    this.launches = [];
    this.waiters = [];
    this.server = createServer((socket) => {
      const launch = { socket, lines: [], waiters: [] };
      let buf = '';
      socket.setEncoding('utf8');
      socket.on('data', (d) => {
        buf += d;
        for (let eol; (eol = buf.indexOf('\n')) >= 0; buf = buf.slice(eol + 1)) {
          launch.lines.push(buf.slice(0, eol).replace(/\r$/, ''));
          for (const w of launch.waiters.splice(0)) w();
          if (launch.lines.length === 1) {
            this.launches.push(launch);
            for (const w of this.waiters.splice(0)) w();
          }
        }
      });
      socket.on('error', () => {});
    });
  }
  async listen() {
    await new Promise((res) => this.server.listen(0, '127.0.0.1', res));
    return `127.0.0.1:${this.server.address().port}`;
  }
  // The launch number `n` (from 0), once its command line has come.
  async launch(n, timeoutMs = 60000) {
    const deadline = Date.now() + timeoutMs;
    while (this.launches.length <= n) {
      if (Date.now() > deadline) throw new Error(`no start of Edge number ${n + 1}`);
      await new Promise((res) => {
        const t = setTimeout(res, deadline - Date.now());
        this.waiters.push(() => {
          clearTimeout(t);
          res();
        });
      });
    }
    return this.launches[n];
  }
  close() {
    for (const l of this.launches) l.socket.destroy();
    this.server.close();
  }
}

// The next line `launch` reports that equals `want`, after those already seen.
async function reported(launch, want, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const at = launch.lines.indexOf(want, 1);
    if (at >= 0) {
      launch.lines.splice(at, 1);
      return;
    }
    if (Date.now() > deadline) throw new Error(`the Edge stand-in did not report "${want}"`);
    await new Promise((res) => {
      const t = setTimeout(res, deadline - Date.now());
      launch.waiters.push(() => {
        clearTimeout(t);
        res();
      });
    });
  }
}

// The addresses the default browser was handed so far.
const opened = () => readFileSync(world.opened, 'utf8').split('\n').filter(Boolean);

async function tray(item) {
  await wine([helper, 'tray', ...TRAY_KEYS[item]]);
}

// One request as raw HTTP/1.1, so that every header is exactly what the case says; the status.
function rawStatus(port, request) {
  return new Promise((res, rej) => {
    const s = connect(port, '127.0.0.1');
    let got = '';
    s.setEncoding('latin1');
    s.on('data', (d) => {
      got += d;
    });
    s.on('error', rej);
    s.on('close', () => {
      const m = got.match(/^HTTP\/1\.1 (\d{3}) /);
      res(m ? Number(m[1]) : -1);
    });
    s.end(request);
  });
}

// %APPDATA%\Norvessa\settings.json of the prefix's user, or null.
function settingsFile() {
  const users = join(wineEnv.WINEPREFIX, 'drive_c/users');
  for (const u of existsSync(users) ? readdirSync(users) : []) {
    const f = join(users, u, 'AppData/Roaming/Norvessa/settings.json');
    if (existsSync(f)) return JSON.parse(readFileSync(f, 'utf8'));
  }
  return null;
}

before(async () => {
  const pki = e2e.tempDir('norvessa-e2e-pki-');
  const sh = (cmd) => run('sh', ['-c', cmd], { cwd: pki });
  await sh(
    'openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 ' +
      "-subj '/CN=Norvessa Test CA' 2>/dev/null && " +
      "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj '/CN=127.0.0.1' " +
      '2>/dev/null && ' +
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext && " +
      'openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem ' +
      '-days 2 -extfile ext 2>/dev/null',
  );
  await wine([helper, 'trust-ca', winePath(join(pki, 'ca.pem'))]);
  const seed = join(e2e.sourceDir, 'tools/devstack/seed.json');
  world.account = new e2e.Proc(e2e.bin('norvessa-devstack'), [
    'account',
    '--listen',
    '127.0.0.1:0',
    '--seed',
    seed,
    '--cert',
    join(pki, 'srv.pem'),
    '--key',
    join(pki, 'srv.key'),
  ]);
  // By name: under Wine a TLS connection to an address (the certificate names 127.0.0.1 too)
  // fails with error 12157, one to the name the certificate also gives does not.
  const port = (await world.account.line(/^listening https:\/\/127\.0\.0\.1:(\d+)$/))[1];
  world.account.url = `https://localhost:${port}`;
  // The release program knows only the real pipe name; this prefix is the test's own.
  world.tunnel = new e2e.Proc('wine', [devtunnel, '--pipe', '\\\\.\\pipe\\Norvessa'], wineEnv);
  await world.tunnel.line(/^listening /, 60000);
  world.edge = new EdgeRecorder();
  world.edgeAt = await world.edge.listen();
  // Wine hands an address for the default browser to the Linux programs its registry names:
  // here only a recorder, before any program runs, so nothing reaches this machine's browser.
  const dir = e2e.tempDir('norvessa-e2e-browser-');
  world.opened = join(dir, 'opened');
  const recorder = join(dir, 'browser');
  writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${world.opened}'\n`);
  chmodSync(recorder, 0o755);
  writeFileSync(world.opened, '');
  await wine([
    'reg',
    'add',
    'HKCU\\Software\\Wine\\WineBrowser',
    '/v',
    'Browsers',
    '/d',
    recorder,
    '/f',
  ]);
  world.browser = await e2e.launchBrowser();
  world.browser.setDefaultTimeout(UI_TIMEOUT);
});

after(async () => {
  await world.browser?.close();
  world.edge?.close();
  for (const app of world.started) await app.stop();
  await world.tunnel?.stop();
  await world.account?.stop();
});

function startExe(args = []) {
  const app = new e2e.Proc('wine', [exe, ...args], {
    ...wineEnv,
    NORVESSA_API: world.account.url,
    NORVESSA_TEST_EDGE: world.edgeAt,
  });
  world.started.push(app);
  return app;
}

async function report(t) {
  for (const app of world.started) {
    t.diagnostic(`norvessa.exe (pid ${app.pid}) error output:\n${app.stderr}`);
  }
  if (world.page) {
    const text = await world.page
      .evaluate(() => document.body?.innerText ?? '(no body)')
      .catch((err) => `(not readable: ${err.message})`);
    t.diagnostic(`the page's text:\n${String(text).slice(0, 2000)}`);
  }
}

const withReport = (fn) => async (t) => {
  try {
    await fn(t);
  } catch (err) {
    await report(t);
    throw err;
  }
};

test(
  'Edge in app mode: sign in, connect, theme, refusals, "Show window" and a second launch raise the one window, closing it ends the program',
  withReport(async (t) => {
    await wine(['reg', 'add', APP_PATHS, '/ve', '/d', winePath(standIn), '/f']);
    const app = startExe();
    const edge = await world.edge.launch(0);
    const argv = edge.lines[0];
    const address = argv.match(
      / --app=(http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{64}))(?: |$)/,
    );
    assert.ok(address, 'Edge is started in app mode on the page with a 256-bit secret');
    const [, url, port, secret] = address;
    assert.match(argv, / --window-size=420,640(?: |$)/);
    const profile = argv.match(/ "?--user-data-dir=([^"]+?)"? --/)?.[1] ?? '';
    assert.match(profile, /^[A-Z]:\\users\\[^\\]+\\AppData\\Local\\Norvessa\\EdgeProfile$/i);
    assert.match(argv, /norvessa-edge-standin\.exe"? /i);

    const page = await world.browser.newPage();
    world.page = page;
    t.after(() => page.close());
    await page.goto(url);
    await page.getByLabel('Email').fill('demo@norvessa.test');
    await page.getByLabel('Password').fill('norvessa-demo');
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.getByText('demo@norvessa.test · plus').waitFor();
    const status = (text) =>
      page
        .locator('.status-line', { hasText: new RegExp(`^${text}$`) })
        .waitFor({ timeout: 40000 });
    await page.locator('.picker-button').waitFor({ timeout: 40000 });
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await status('Connected');
    await page.getByRole('button', { name: 'Disconnect' }).click();
    await status('Disconnected');
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    await settings.getByLabel('Theme').selectOption('light');
    await e2e.waitFor('the theme in %APPDATA%', () => settingsFile()?.theme === 'light');
    await page.keyboard.press('Escape');

    await refusals(Number(port), secret);

    // "Show window" while the window is open brings it back from the task bar; no second Edge.
    edge.socket.write('minimize\n');
    await reported(edge, 'minimized');
    await tray('Show window');
    await reported(edge, 'restored');
    // A second launch hands over to the running program, which does the same.
    edge.socket.write('minimize\n');
    await reported(edge, 'minimized');
    const second = startExe();
    const st2 = await second.exitWithin(30000);
    assert.deepEqual(st2 && { code: st2.code, signal: st2.signal }, { code: 0, signal: null });
    await reported(edge, 'restored');
    assert.equal(world.edge.launches.length, 1, 'no second Edge was started');
    assert.deepEqual(opened(), [], 'the default browser was not asked');

    // Closing the window ends the program with status 0, within 2 s.
    const closedAt = Date.now();
    edge.socket.write('close\n');
    const st = await app.exitWithin(10000);
    const took = Date.now() - closedAt;
    t.diagnostic(`the program ended ${took} ms after its window closed`);
    assert.deepEqual(st && { code: st.code, signal: st.signal }, { code: 0, signal: null });
    assert.ok(took < 2000, `ended ${took} ms after the window closed`);
  }),
);

// Requests the window's server refuses: each would sign out or change the theme if it were let
// in, and none changes anything.
async function refusals(port, secret) {
  const host = `Host: 127.0.0.1:${port}\r\n`;
  const call = (name, args) => JSON.stringify({ name, args });
  const post = (headers, body) =>
    `POST /__bridge/call HTTP/1.1\r\n${headers}Content-Type: application/json\r\n` +
    `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
  const token = `X-Norvessa-Bridge-Token: ${secret}\r\n`;
  const wrong = `X-Norvessa-Bridge-Token: ${secret.replace(/.$/, (c) => (c === '0' ? '1' : '0'))}\r\n`;
  const cases = [
    ['no secret', post(host, call('Logout', [])), 403],
    ['a wrong secret', post(host + wrong, call('Logout', [])), 403],
    [
      'the secret in the query',
      post(host, call('Logout', [])).replace(' /__bridge/call', ` /__bridge/call?token=${secret}`),
      403,
    ],
    [
      'a rebinding name as Host',
      post(`Host: rebind.norvessa.test:${port}\r\n${token}`, call('Logout', [])),
      403,
    ],
    [
      'a foreign Origin',
      post(`${host}${token}Origin: http://127.0.0.2:${port}\r\n`, call('SetTheme', ['dark'])),
      403,
    ],
    [
      'another loopback port as Origin',
      post(`${host}${token}Origin: http://127.0.0.1:1\r\n`, call('SetTheme', ['dark'])),
      403,
    ],
    [
      'a cross-site fetch',
      post(`${host}${token}Sec-Fetch-Site: cross-site\r\n`, call('SetTheme', ['dark'])),
      403,
    ],
    ['the event stream without the secret', `GET /__bridge/events HTTP/1.1\r\n${host}\r\n`, 403],
    ['a GET on the bridge', `GET /__bridge/call HTTP/1.1\r\n${host}${token}\r\n`, 405],
    [
      'an oversized body',
      `POST /__bridge/call HTTP/1.1\r\n${host}${token}Content-Length: 2000000\r\n\r\n`,
      413,
    ],
  ];
  const got = [];
  for (const [what, request] of cases) got.push([what, await rawStatus(port, request)]);
  assert.deepEqual(
    got,
    cases.map(([what, , want]) => [what, want]),
  );

  // The page's own files are public; served with the page's policy, no cookie, no CORS grant.
  const res = await fetch(`http://127.0.0.1:${port}/`);
  assert.equal(res.status, 200);
  assert.match(
    res.headers.get('content-security-policy') ?? '',
    /^default-src 'self' 'unsafe-inline'; connect-src 'self' /,
  );
  assert.equal(res.headers.get('set-cookie'), null);
  assert.equal(res.headers.get('access-control-allow-origin'), null);

  const ok = async (name, ...args) => {
    const r = await fetch(`http://127.0.0.1:${port}/__bridge/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Norvessa-Bridge-Token': secret },
      body: call(name, args),
    });
    assert.equal(r.status, 200, name);
    return r.json();
  };
  assert.equal(await ok('IsLoggedIn'), true);
  assert.equal((await ok('GetSettings')).theme, 'light');
  assert.equal(settingsFile().theme, 'light');
}

test(
  'without Edge: --silent opens nothing, "Show window" and a second launch ask the default browser, "Quit" ends the program',
  withReport(async (t) => {
    await wine(['reg', 'delete', APP_PATHS, '/f']).catch(() => {});

    const app = startExe(['--silent']);
    await tray('Show window');
    const [first] = await e2e.waitFor(
      'the default browser asked',
      () => opened().length && opened(),
    );
    assert.match(first, /^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64}$/);
    const page = await world.browser.newPage();
    world.page = page;
    t.after(() => page.close());
    await page.goto(first);
    await page.getByText('demo@norvessa.test · plus').waitFor();

    const second = startExe();
    const st2 = await second.exitWithin(30000);
    assert.deepEqual(st2 && { code: st2.code, signal: st2.signal }, { code: 0, signal: null });
    await e2e.waitFor('the default browser asked again', () => opened().length === 2);
    assert.equal(opened()[1], first);

    await tray('Quit Norvessa');
    const st = await app.exitWithin(10000);
    assert.deepEqual(st && { code: st.code, signal: st.signal }, { code: 0, signal: null });
    assert.equal(opened().length, 2, 'the silent start opened nothing');
    assert.equal(world.edge.launches.length, 1, 'no Edge without its registration');
  }),
);

test(
  'a window that cannot be shown at all leaves one error record and ends with status 0',
  withReport(async () => {
    // Neither Edge nor any handler for web addresses.
    await wine(['reg', 'delete', 'HKCR\\http', '/f']);
    const app = startExe();
    const st = await app.exitWithin(30000);
    assert.deepEqual(st && { code: st.code, signal: st.signal }, { code: 0, signal: null });
    const records = app.stderr
      .split('\n')
      .map((l) => l.replace(/\r$/, ''))
      .filter((l) => l.includes(' level='));
    assert.equal(records.length, 1, records.join('\n'));
    assert.match(
      records[0],
      /^time=\S+ level=ERROR msg=shell\.Run err="shell: window: no browser can show the page: the default browser: [^"]+"$/,
    );
    assert.equal(opened().length, 2);
  }),
);
