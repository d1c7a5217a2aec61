// The real program's tray, read and clicked over D-Bus as a desktop's tray host does: a
// StatusNotifierWatcher and a notification server on a private session bus, Xvfb, the devstack.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import * as e2e from './lib.mjs';

const run = promisify(execFile);
const world = {};
const helper = (name) => join(e2e.buildDir, name);
const probeTool = helper('tests/tray/tray_probe');

before(async () => {
  const helpers = [
    'tests/tray/sni_watcher',
    'tests/tray/tray_probe',
    'tests/notify/notify_test_server',
  ];
  for (const f of helpers) assert.ok(existsSync(helper(f)), `${helper(f)} is missing; build first`);
  [world.x, world.bus, world.account, world.tunnel] = await Promise.all([
    e2e.startXvfb(),
    e2e.startSessionBus(),
    e2e.startAccount(),
    e2e.startTunnel(e2e.tempDir()),
  ]);
  const env = { DBUS_SESSION_BUS_ADDRESS: world.bus.address };
  world.watcher = new e2e.Proc(helper('tests/tray/sni_watcher'), [], env);
  world.notices = new e2e.Proc(helper('tests/notify/notify_test_server'), ['record'], env);
  await Promise.all([world.watcher.line(/^ready$/, 10000), world.notices.line(/^ready$/, 10000)]);
  world.browser = await e2e.launchBrowser();
  world.browser.setDefaultTimeout(15000);
});

after(async () => {
  await world.browser?.close();
  await Promise.all(
    [world.notices, world.watcher, world.tunnel, world.account, world.bus, world.x]
      .filter(Boolean)
      .map((p) => p.stop()),
  );
});

async function trayProbe(...args) {
  const { stdout } = await run(probeTool, args, {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: world.bus.address },
    timeout: 10000,
  });
  return stdout;
}

const readTray = async () => JSON.parse(await trayProbe('menu'));

function find(node, label) {
  if (node.label === label && node.visible) return node;
  for (const c of node.children) {
    const m = find(c, label);
    if (m) return m;
  }
  return null;
}

const visibleLabels = (node) =>
  node.children.filter((c) => c.visible).map((c) => (c.type === 'separator' ? '—' : c.label));

// Waits until the tray as read over D-Bus satisfies `ok`; returns it.
const trayUntil = (what, ok, timeoutMs = 20000) =>
  e2e.waitFor(what, async () => {
    const t = await readTray();
    return ok(t) ? t : null;
  }, timeoutMs, 150);

const click = (label) => trayProbe('click', label);

async function bridgeCall(app, name, ...args) {
  const r = await fetch(`http://127.0.0.1:${app.port}/__bridge/call`, {
    method: 'POST',
    headers: { 'X-Norvessa-Bridge-Token': app.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, args }),
  });
  assert.equal(r.status, 200, `${name}: ${await r.clone().text()}`);
  return r.json();
}

// The event names the dev bridge streams to the page.
function eventStream(app) {
  const names = [];
  const ctl = new AbortController();
  const done = (async () => {
    const r = await fetch(`http://127.0.0.1:${app.port}/__bridge/events`, {
      headers: { 'X-Norvessa-Bridge-Token': app.token },
      signal: ctl.signal,
    });
    const dec = new TextDecoder();
    let buf = '';
    for await (const chunk of r.body) {
      buf += dec.decode(chunk, { stream: true });
      let i;
      while ((i = buf.indexOf('\n\n')) >= 0) {
        const m = buf.slice(0, i).match(/^data: (.*)$/m);
        if (m) names.push(JSON.parse(m[1]).name);
        buf = buf.slice(i + 2);
      }
    }
  })().catch(() => {});
  return { names, close: () => ctl.abort(), done };
}

const notices = () =>
  world.notices.lines.filter((l) => l.startsWith('notify\t')).map((l) => l.split('\t').slice(2));

test('the tray of the real program: menu, connects, toggles, window, settings, quit', async (t) => {
  const app = await e2e.startApp({
    display: world.x.display,
    bus: world.bus.address,
    api: world.account.url,
    tunnelSocket: world.tunnel.socket,
    args: ['--silent'],
  });
  t.after(() => app.proc.stop());
  // The exits' probe port, so that the latency probe finds them reachable.
  const env = readFileSync(`/proc/${app.proc.pid}/environ`, 'utf8').split('\0');
  const probePort = Number(env.find((e) => e.startsWith('NORVESSA_DEV_PROBE_PORT=')).split('=')[1]);
  const exits = createServer((s) => s.destroy()).listen(probePort, '127.0.0.1');
  t.after(() => exits.close());
  const events = eventStream(app);
  t.after(() => events.close());

  let tray = await trayUntil('the tray menu', (t) => find(t.menu, 'Quit Norvessa'));
  assert.deepEqual(visibleLabels(tray.menu), [
    'Norvessa — disconnected', '—', 'Quick Connect', 'Connect to', '—', 'DNS protection',
    'LAN access', '—', 'Show window', 'Settings…', '—', 'Quit Norvessa',
  ]);
  assert.equal(tray.title, 'Norvessa — disconnected');
  assert.equal(tray.icon_name, 'norvessa');
  assert.ok(
    existsSync(join(tray.icon_theme_path, 'hicolor/48x48/apps/norvessa.png')),
    `icon theme path ${tray.icon_theme_path}`,
  );
  assert.equal(find(tray.menu, 'Norvessa — disconnected').enabled, false);
  assert.deepEqual(visibleLabels(find(tray.menu, 'Connect to')), ['⚡ Fastest']);
  assert.equal(e2e.windowsOf(world.x.display, app.proc.pid).filter((w) => w.viewable).length, 0);

  // Signed in, the preferences poller shows the account's toggles (both on in the seed).
  assert.deepEqual(await bridgeCall(app, 'Login', 'demo@norvessa.test', 'norvessa-demo'), {
    ok: true,
  });
  const toggles = (t) => [find(t.menu, 'DNS protection'), find(t.menu, 'LAN access')];
  await trayUntil('the toggles from the account', (t) =>
    toggles(t).every((item) => item.toggle_state === 1),
  );

  // The checkboxes write the account's preferences.
  await click('DNS protection');
  await e2e.waitFor('DNS protection off on the account', async () =>
    (await bridgeCall(app, 'GetPrivacyPrefs')).dns_filter_on === false,
  );
  await click('LAN access');
  await e2e.waitFor('LAN access off on the account', async () =>
    (await bridgeCall(app, 'GetPrivacyPrefs')).lan_access_enabled === false,
  );
  // A refused write is announced.
  const admin = (method, body) =>
    fetch(`${world.account.url}/__admin/faults`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body && JSON.stringify(body),
    });
  await admin('POST', { spec: 'PUT /v1/account/prefs status=503 times=1' });
  await click('DNS protection');
  await e2e.waitFor('the failure notification', () =>
    notices().some(([title, body]) => title === 'Norvessa error' &&
      body.startsWith('Could not change DNS protection: ')),
  );
  await admin('DELETE');

  // Quick connect probes the exits and connects to the fastest; the status poller follows.
  await click('Quick Connect');
  tray = await trayUntil('connected in the tray', (t) =>
    /^Norvessa — connected via [A-Z]{2}$/.test(t.title), 30000);
  assert.ok(find(tray.menu, 'Disconnect'));
  assert.equal((await bridgeCall(app, 'GetTunnelStatus')).connected, true);
  await click('Disconnect');
  await trayUntil('disconnected in the tray', (t) => t.title === 'Norvessa — disconnected');

  // "Show window" maps the window that --silent kept hidden.
  await click('Show window');
  await e2e.waitFor('the window shown', () =>
    e2e.windowsOf(world.x.display, app.proc.pid).some((w) => w.viewable));
  // "Settings…" reaches the page: its home screen opens the settings panel.
  const page = await world.browser.newPage();
  t.after(() => page.close());
  await page.goto(app.url);
  await page.getByRole('button', { name: 'Log out' }).waitFor();
  await click('Settings…');
  await e2e.waitFor('open-settings on the event stream', () =>
    events.names.includes('open-settings'),
  );
  await page.getByRole('dialog', { name: 'Settings' }).waitFor();

  // The country list is rebuilt from the probe results within 30 s; "Connect to" one of them.
  tray = await trayUntil('countries in the submenu', (t) =>
    visibleLabels(find(t.menu, 'Connect to')).includes('🌍 ALL COUNTRIES'), 40000);
  const sub = visibleLabels(find(tray.menu, 'Connect to'));
  assert.equal(sub[0], '⚡ Fastest');
  const entry = sub.find((l) => /^\S+ SE · /.test(l));
  assert.ok(entry, `no Swedish exit in ${JSON.stringify(sub)}`);
  await click(entry);
  await trayUntil('connected via SE', (t) => t.title === 'Norvessa — connected via SE', 30000);

  // Quit runs the shutdown and ends the program with status 0; the tunnel stays up.
  const quitAt = performance.now();
  await click('Quit Norvessa');
  const st = await app.proc.exitWithin(10000);
  assert.ok(st, 'the program did not end after Quit');
  assert.deepEqual({ code: st.code, signal: st.signal }, { code: 0, signal: null });
  t.diagnostic(`ended ${Math.round(performance.now() - quitAt)} ms after the Quit click`);
  await e2e.waitFor('the item gone from the watcher', () =>
    world.watcher.lines.some((l) => l.startsWith('unregistered ')));
});
