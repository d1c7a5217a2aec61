// Processes of the whole-program tests: Xvfb, a private session bus, the devstack services and
// the real program, each in its own process group so that it ends with everything it started.
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const sourceDir = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
export const buildDir = resolve(process.env.E2E_BUILD_DIR ?? join(sourceDir, 'build'));
export const bin = (name) => join(buildDir, 'bin', name);

const running = new Set();
const groups = new Set(); // every process group started here, its leader gone or not
const tempDirs = new Set();

// A test that fails half-way still leaves nothing behind: a group outlives its leader while
// anything it started (a bus's activated services, web-view helpers) still runs.
process.on('exit', () => {
  for (const pid of groups) killGroup(pid, 'SIGKILL');
  for (const d of tempDirs) rmSync(d, { recursive: true, force: true });
});

function killGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    // already gone
  }
}

export function tempDir(prefix = 'norvessa-e2e-') {
  const d = mkdtempSync(join(tmpdir(), prefix));
  tempDirs.add(d);
  return d;
}

export class Proc {
  constructor(cmd, args, env = {}) {
    this.cmd = cmd;
    this.lines = [];
    this.stderr = '';
    this.waiters = [];
    this.startedAt = performance.now();
    this.child = spawn(cmd, args, {
      env: { ...process.env, ...env },
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    running.add(this);
    if (this.child.pid) groups.add(this.child.pid);
    this.exited = new Promise((res) => {
      this.child.on('exit', (code, signal) => {
        running.delete(this);
        this.status = { code, signal };
        res({ code, signal });
      });
      this.child.on('error', (err) => {
        running.delete(this);
        res({ code: null, signal: null, error: err });
      });
    });
    let partial = '';
    this.child.stdout.setEncoding('utf8').on('data', (chunk) => {
      const parts = (partial + chunk).split('\n');
      partial = parts.pop();
      for (const line of parts) this.lines.push(line);
      for (const w of this.waiters) w();
    });
    // Bounded: a chatty child must not grow the test's memory without limit.
    this.child.stderr.setEncoding('utf8').on('data', (chunk) => {
      this.stderr = (this.stderr + chunk).slice(-20000);
    });
  }

  get pid() {
    return this.child.pid;
  }

  get running() {
    return running.has(this);
  }

  // The first line of standard output that matches `re`, as its match.
  async line(re, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      for (const l of this.lines) {
        const m = l.match(re);
        if (m) return m;
      }
      const left = deadline - Date.now();
      if (left <= 0 || !running.has(this)) {
        throw new Error(
          `${this.cmd}: no line matching ${re} within ${timeoutMs} ms\n${this.stderr}`,
        );
      }
      await new Promise((res) => {
        const t = setTimeout(res, Math.min(left, 200));
        this.waiters.push(() => {
          clearTimeout(t);
          res();
        });
      });
      this.waiters = [];
    }
  }

  // The exit status, or null after `timeoutMs`; the timer goes as soon as the race is decided,
  // so it does not keep the test file's process alive after its tests.
  async exitWithin(timeoutMs) {
    const timer = new AbortController();
    const late = sleep(timeoutMs, null, { signal: timer.signal }).catch(() => null);
    try {
      return await Promise.race([this.exited, late]);
    } finally {
      timer.abort();
    }
  }

  async stop() {
    if (!running.has(this)) {
      killGroup(this.pid, 'SIGKILL'); // what it started may still run
      return this.exited;
    }
    killGroup(this.pid, 'SIGTERM');
    if ((await this.exitWithin(5000)) === null) killGroup(this.pid, 'SIGKILL');
    const st = await this.exited;
    killGroup(this.pid, 'SIGKILL'); // helpers left in the group (web-view processes)
    return st;
  }
}

export async function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.on('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

export async function waitFor(what, fn, timeoutMs = 20000, everyMs = 200) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline)
      throw new Error(`timed out waiting for ${what}${last ? `: ${last}` : ''}`);
    await sleep(everyMs);
  }
}

// -noreset: by default the server resets when its last client leaves, and a program that
// connects during the reset cannot open the display. Tests start one program after another.
export async function startXvfb() {
  const p = new Proc('Xvfb', [
    '-noreset',
    '-displayfd',
    '1',
    '-screen',
    '0',
    '1024x768x24',
    '-nolisten',
    'tcp',
  ]);
  const m = await p.line(/^(\d+)$/, 15000);
  p.display = `:${m[1]}`;
  return p;
}

// A session bus of our own: the program finds no Secret Service there, so no test ever reaches
// the user's keyring, and sign-in lasts until the program ends.
export async function startSessionBus() {
  const p = new Proc('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1']);
  p.address = (await p.line(/^(unix:.*)$/, 10000))[1];
  return p;
}

// With `probe`, the seeded exits answer the latency probe on `p.probePort`.
export async function startAccount({ probe = false } = {}) {
  const seed = join(sourceDir, 'tools/devstack/seed.json');
  const args = ['account', '--listen', '127.0.0.1:0', '--seed', seed];
  if (probe) args.push('--probe-port', '0');
  const p = new Proc(bin('norvessa-devstack'), args);
  p.url = (await p.line(/^listening (http:\/\/127\.0\.0\.1:\d+)$/, 15000))[1];
  if (probe) p.probePort = Number((await p.line(/^probe port (\d+)$/, 15000))[1]);
  return p;
}

export async function startTunnel(dir) {
  const socket = join(dir, 'tunnel.sock');
  const p = new Proc(bin('norvessa-devstack'), ['tunnel', '--socket', socket]);
  await p.line(/^listening /, 15000);
  p.socket = socket;
  return p;
}

// One run of the program. `api` is the account-service origin; `bridge` adds the dev bridge.
export async function startApp({
  display,
  bus,
  api,
  tunnelSocket,
  configHome,
  args = [],
  bridge = true,
  probePort,
  env: extraEnv = {},
  program = bin('norvessa'),
}) {
  const home = tempDir('norvessa-e2e-home-');
  const app = { token: randomBytes(24).toString('hex') };
  const argv = [...args];
  if (bridge) {
    app.port = await freePort();
    argv.push(`--dev-bridge=127.0.0.1:${app.port}`);
  }
  const env = {
    DISPLAY: display,
    WAYLAND_DISPLAY: '',
    DBUS_SESSION_BUS_ADDRESS: bus,
    NORVESSA_API: api,
    // The local account stand-in speaks plain http, which only development mode accepts.
    NORVESSA_DEV: '1',
    NORVESSA_DEV_TUNNEL_SOCKET: tunnelSocket,
    NORVESSA_DEV_PROBE_PORT: String(probePort ?? (await freePort())),
    NORVESSA_DEV_LEAK_CANARY: 'canary.invalid',
    NORVESSA_DEV_LEAK_IPV6: '::1',
    NORVESSA_BRIDGE_TOKEN: app.token,
    XDG_CONFIG_HOME: configHome ?? join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_RUNTIME_DIR: home,
    HOME: home,
    // No accessibility bus: its daemons would only add processes to end.
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    LIBGL_ALWAYS_SOFTWARE: '1',
    ...extraEnv,
  };
  app.proc = new Proc(program, argv, env);
  if (bridge) {
    // The page takes the token from the fragment, which never reaches the server.
    app.url = `http://127.0.0.1:${app.port}/#token=${app.token}`;
    await waitFor(
      'the dev bridge',
      async () => {
        if (!running.has(app.proc)) throw new Error(`norvessa ended early\n${app.proc.stderr}`);
        const r = await fetch(app.url, { signal: AbortSignal.timeout(2000) });
        return r.ok;
      },
      30000,
    );
  }
  return app;
}

// The program's top-level windows titled "Norvessa".
export function windowsOf(display, pid) {
  const out = execFileSync(
    join(buildDir, 'tests/e2e/e2e_xwin'),
    ['list', String(pid), 'Norvessa'],
    {
      env: { ...process.env, DISPLAY: display },
      timeout: 10000,
    },
  ).toString();
  return out
    .split('\n')
    .filter(Boolean)
    .map((l) => {
      const [id, state, size] = l.split(' ');
      const [width, height] = size.split('x').map(Number);
      return { id, viewable: state === 'viewable', width, height };
    });
}

export function closeWindow(display, id) {
  execFileSync(join(buildDir, 'tests/e2e/e2e_xwin'), ['close', id], {
    env: { ...process.env, DISPLAY: display },
    timeout: 10000,
  });
}

// A screenshot of one window (PNG kept at `png`) and how much of it is the dark page.
export function paintedShare(display, id, png) {
  const env = { ...process.env, DISPLAY: display };
  execFileSync('import', ['-window', id, png], { env, timeout: 15000 });
  const raw = execFileSync('convert', [png, '-depth', '8', 'rgb:-'], {
    timeout: 15000,
    maxBuffer: 64 << 20,
  });
  let dark = 0;
  let light = 0;
  let white = 0;
  const n = raw.length / 3;
  for (let i = 0; i < raw.length; i += 3) {
    const [r, g, b] = [raw[i], raw[i + 1], raw[i + 2]];
    if (Math.abs(r - 0x0c) <= 2 && Math.abs(g - 0x0d) <= 2 && Math.abs(b - 0x10) <= 2) dark++;
    if (r >= 0xb0 && g >= 0xb0 && b >= 0xb0) light++;
    if (r === 255 && g === 255 && b === 255) white++;
  }
  return { dark: dark / n, light, white: white / n, pixels: n };
}

// Resident memory in KiB of `pid` and of every process below it, by command name.
export function residentKiB(pid) {
  const out = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,rss=,comm='], {
    timeout: 10000,
  }).toString();
  const rows = out
    .trim()
    .split('\n')
    .map((l) => l.trim().split(/\s+/))
    .map(([p, pp, rss, ...comm]) => ({ pid: +p, ppid: +pp, rss: +rss, comm: comm.join(' ') }));
  const parent = new Map(rows.map((r) => [r.pid, r.ppid]));
  const below = (p) => {
    for (let up = parent.get(p); up > 1; up = parent.get(up)) if (up === pid) return true;
    return false;
  };
  return rows
    .filter((r) => r.pid === pid || below(r.pid))
    .map(({ pid, comm, rss }) => ({ pid, comm, rss }));
}

// The machine's Chromium in a profile of its own, with no traffic of its own: no background
// networking, and nothing but loopback resolves, whatever a page or the browser itself asks for.
export function launchBrowser(extra = {}) {
  return chromium.launchPersistentContext(tempDir('norvessa-e2e-chromium-'), {
    executablePath: process.env.E2E_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    timeout: 30000,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--no-default-browser-check',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
    ],
    ...extra,
  });
}

// One bound call of the program through its dev bridge, as a test script makes it.
export async function bridgeCall(app, name, ...args) {
  const r = await fetch(`http://127.0.0.1:${app.port}/__bridge/call`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Norvessa-Bridge-Token': app.token },
    body: JSON.stringify({ name, args }),
  });
  const text = await r.text();
  if (r.status !== 200) throw new Error(`${name}: HTTP ${r.status}: ${text}`);
  return text ? JSON.parse(text) : null;
}

// One command on the tunnel stand-in's admin channel (its socket beside the service's), and
// its reply.
export function tunnelAdmin(tunnel, cmd) {
  return new Promise((resolve, reject) => {
    const s = connect(`${tunnel.socket}.admin`);
    let buf = '';
    s.setEncoding('utf8');
    s.on('error', reject);
    s.on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) {
        s.end();
        resolve(JSON.parse(buf.slice(0, buf.indexOf('\n'))));
      }
    });
    s.write(`${JSON.stringify(cmd)}\n`);
  });
}
