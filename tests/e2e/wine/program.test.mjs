// norvessa.exe under Wine, driven as a user would: its page in Chromium through the dev bridge
// (a development build's door to the page; window.test.mjs has the release build's window), the
// account service from the Linux devstack, the tunnel service from the stand-in on a named pipe,
// and what it keeps checked where Windows keeps it: the token in the Credential Manager, the
// settings and places under %APPDATA%, the auto-launch command in the registry's Run key. Wine
// starts slowly, so the program is started twice in all.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import * as e2e from '../lib.mjs';

const windowsBuild = resolve(
  process.env.E2E_WINDOWS_BUILD_DIR ?? join(e2e.sourceDir, 'build-windows'),
);
const exe = join(windowsBuild, 'bin/norvessa.exe');
const devtunnel = join(windowsBuild, 'bin/norvessa-devtunnel.exe');
const prefixTool = join(e2e.sourceDir, 'tools/wine/prefix.sh');
const UI_TIMEOUT = 30000;
// The programs started and the page last opened, for the report on a failure.
const world = { started: [], page: null };
const run = promisify(execFile);

// A prefix of the caller's (./dev makes one per run) or one made and removed here.
const ownPrefix = !process.env.WINEPREFIX;
const wineEnv = {
  WINEPREFIX: process.env.WINEPREFIX ?? e2e.tempDir('norvessa-e2e-wine-'),
  WINEDEBUG: '-all',
  WINEDLLOVERRIDES: 'mscoree,mshtml=',
  // No window is made, and none may reach a desktop the developer is looking at.
  DISPLAY: '',
  WAYLAND_DISPLAY: '',
};
const wine = (args, opts = {}) =>
  run('wine', args, { env: { ...process.env, ...wineEnv }, timeout: 60000, ...opts });

before(async () => {
  if (ownPrefix) await run(prefixTool, ['init'], { env: { ...process.env, ...wineEnv } });
  // A prefix used before starts with no files of the program's.
  for (const dir of appDataFolders()) rmSync(dir, { recursive: true, force: true });
  // The exits answer the latency probe; the tunnel service is the stand-in on a named pipe.
  world.account = await e2e.startAccount({ probe: true });
  world.pipe = `\\\\.\\pipe\\norvessa-e2e-${process.pid}`;
  world.tunnel = new e2e.Proc('wine', [devtunnel, '--pipe', world.pipe], wineEnv);
  await world.tunnel.line(/^listening /, 60000);
  world.browser = await e2e.launchBrowser();
  world.browser.setDefaultTimeout(UI_TIMEOUT);
});

// The wine server of the prefix ends whichever way the tests went; an own prefix goes with it.
after(async () => {
  await world.browser?.close();
  await world.tunnel?.stop();
  await world.account?.stop();
  const env = { ...process.env, ...wineEnv };
  if (ownPrefix) await run(prefixTool, ['remove'], { env }).catch(() => {});
  else await run('wineserver', ['-k'], { env }).catch(() => {});
});

async function startExe() {
  const app = { token: randomBytes(24).toString('hex') };
  app.port = await e2e.freePort();
  app.proc = new e2e.Proc('wine', [exe, `--dev-bridge=127.0.0.1:${app.port}`], {
    ...wineEnv,
    NORVESSA_API: world.account.url,
    NORVESSA_DEV: '1', // the account stand-in speaks plain http
    NORVESSA_BRIDGE_TOKEN: app.token,
    NORVESSA_DEV_PROBE_PORT: String(world.account.probePort),
    NORVESSA_DEV_TUNNEL_SOCKET: world.pipe,
    NORVESSA_DEV_LEAK_CANARY: 'canary.invalid',
    NORVESSA_DEV_LEAK_IPV6: '::1',
  });
  world.started.push(app);
  await app.proc.line(/^dev bridge: http:\/\/127\.0\.0\.1:\d+\/\r?$/, 60000);
  app.url = `http://127.0.0.1:${app.port}/#token=${app.token}`;
  app.call = async (name, ...args) => {
    const r = await fetch(`http://127.0.0.1:${app.port}/__bridge/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Norvessa-Bridge-Token': app.token },
      body: JSON.stringify({ name, args }),
    });
    assert.equal(r.status, 200, `${name}: ${await r.clone().text()}`);
    return r.json();
  };
  return app;
}

// %APPDATA%\Norvessa of the prefix's users (Wine sets %APPDATA% itself, whatever the
// environment says).
function appDataFolders() {
  const users = join(wineEnv.WINEPREFIX, 'drive_c/users');
  if (!existsSync(users)) return [];
  return readdirSync(users).map((u) => join(users, u, 'AppData/Roaming/Norvessa'));
}
function appDataFile(name) {
  for (const dir of appDataFolders()) {
    const f = join(dir, name);
    if (existsSync(f)) return JSON.parse(readFileSync(f, 'utf8'));
  }
  return null;
}

// The Run value, or null when there is none.
async function runValue() {
  try {
    const { stdout } = await wine([
      'reg',
      'query',
      'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run',
      '/v',
      'Norvessa',
    ]);
    const m = stdout.match(/Norvessa\s+REG_SZ\s+(.*?)\r?$/m);
    return m ? m[1] : null;
  } catch {
    return null; // reg ends with status 1 when the value is missing
  }
}

async function openSettings(page) {
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const d = page.getByRole('dialog', { name: 'Settings' });
  await d.getByLabel('Theme').waitFor();
  return d;
}

// What the programs printed to their error output (a bounded tail) and what the page showed
// (not its address, which carries the bridge's token).
async function report(t) {
  for (const app of world.started) {
    t.diagnostic(`norvessa.exe (pid ${app.proc.pid}) error output:\n${app.proc.stderr}`);
  }
  if (world.page) {
    const text = await world.page
      .evaluate(() => document.body?.innerText ?? '(no body)')
      .catch((err) => `(not readable: ${err.message})`);
    t.diagnostic(`the page's text:\n${String(text).slice(0, 2000)}`);
  }
}

test('sign in, connect and disconnect, settings, places and auto-launch, one instance, Ctrl+C, and a restart stays signed in', async (t) => {
  try {
    await journey(t);
  } catch (err) {
    await report(t);
    throw err;
  }
});

async function journey(t) {
  const first = await startExe();
  t.after(() => first.proc.stop());
  let page = await world.browser.newPage();
  world.page = page;
  t.after(() => page.close());

  await page.goto(first.url);
  await page.getByLabel('Email').fill('demo@norvessa.test');
  await page.getByLabel('Password').fill('not-the-password');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('alert').filter({ hasText: 'Invalid email or password.' }).waitFor();
  await page.getByLabel('Password').fill('norvessa-demo');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByText('demo@norvessa.test · plus').waitFor();

  // The fastest exit is chosen once the probe answers; connect and disconnect through the pipe.
  const status = (text) =>
    page.locator('.status-line', { hasText: new RegExp(`^${text}$`) }).waitFor({ timeout: 40000 });
  await page.locator('.picker-button').waitFor({ timeout: 40000 });
  await page.getByRole('button', { name: 'Connect', exact: true }).click();
  await status('Connected');
  const connected = await first.call('GetTunnelStatus');
  assert.equal(connected.connected, true, JSON.stringify(connected));
  await page.getByRole('button', { name: 'Disconnect' }).click();
  await status('Disconnected');
  assert.equal((await first.call('GetTunnelStatus')).connected, false);
  assert.equal(appDataFile('places.json').recents.length, 1);

  const d = await openSettings(page);
  await d.getByLabel('Theme').selectOption('light');
  await e2e.waitFor(
    'the theme in %APPDATA%',
    () => appDataFile('settings.json')?.theme === 'light',
  );
  const launch = d.getByLabel('Launch on Windows startup');
  assert.equal(await launch.isChecked(), false);
  assert.equal(await runValue(), null);
  await launch.click();
  await e2e.waitFor('the checkbox enabled again', () => launch.isEnabled());
  const command = await runValue();
  t.diagnostic(`Run value: ${command}`);
  assert.match(command ?? '', /^"[A-Z]:\\.*\\norvessa\.exe" --silent$/i);
  assert.equal(await launch.isChecked(), true);
  await launch.click();
  await e2e.waitFor('the checkbox enabled again', async () => !(await launch.isChecked()));
  assert.equal(await runValue(), null);
  assert.equal(appDataFile('settings.json').auto_launch, false);

  const fav = await first.call('ToggleFavorite', 'de-fra-1');
  assert.equal(fav.ok, true, fav.error);
  assert.deepEqual(appDataFile('places.json').favorites, ['de-fra-1']);

  // A second launch finds the first and ends at once (were it to run, it would still talk only
  // to the devstack, and through a dev bridge: no browser is started for a window).
  const second = new e2e.Proc('wine', [exe, '--dev-bridge=127.0.0.1:0'], {
    ...wineEnv,
    NORVESSA_API: world.account.url,
  });
  t.after(() => second.stop());
  const st2 = await second.exitWithin(30000);
  assert.deepEqual(st2 && { code: st2.code, signal: st2.signal }, { code: 0, signal: null });

  // Ctrl+C ends the run as a quit does: the shutdown sequence, then status 0.
  process.kill(first.proc.pid, 'SIGINT');
  const st = await first.proc.exitWithin(30000);
  assert.deepEqual(st && { code: st.code, signal: st.signal }, { code: 0, signal: null });
  await page.close();

  // The token was kept in the Credential Manager: the next run starts signed in.
  const again = await startExe();
  t.after(() => again.proc.stop());
  page = await world.browser.newPage();
  world.page = page;
  t.after(() => page.close());
  await page.goto(again.url);
  await page.getByText('demo@norvessa.test · plus').waitFor();
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  assert.deepEqual((await again.call('GetPlaces')).favorites, ['de-fra-1']);
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.getByRole('button', { name: 'Log in' }).waitFor();
  assert.equal(await again.call('IsLoggedIn'), false);
}
