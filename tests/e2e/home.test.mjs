// The home screen of the real program, driven as a user would: its page in Chromium through the
// dev bridge against the devstack (exits answering the latency probe on loopback), and the
// connected screen painted in its own window under Xvfb in both palettes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as e2e from './lib.mjs';

const UI_TIMEOUT = 15000;
const world = {};

before(async () => {
  [world.x, world.bus, world.account, world.tunnel] = await Promise.all([
    e2e.startXvfb(),
    e2e.startSessionBus(),
    e2e.startAccount({ probe: true }),
    e2e.startTunnel(e2e.tempDir()),
  ]);
  world.browser = await e2e.launchBrowser({ viewport: { width: 420, height: 640 } });
  world.browser.setDefaultTimeout(UI_TIMEOUT);
});

after(async () => {
  await world.browser?.close();
  await Promise.all(
    [world.tunnel, world.account, world.bus, world.x].filter(Boolean).map((p) => p.stop()),
  );
});

const tunnelAdmin = (cmd) => e2e.tunnelAdmin(world.tunnel, cmd);

async function bridgeCall(app, name, ...args) {
  const r = await fetch(`http://127.0.0.1:${app.port}/__bridge/call`, {
    method: 'POST',
    headers: {
      'Content-Type': 'application/json',
      'X-Norvessa-Bridge-Token': app.token,
    },
    body: JSON.stringify({ name, args }),
  });
  assert.equal(r.status, 200, `${name}: ${await r.clone().text()}`);
  const text = await r.text();
  return text ? JSON.parse(text) : null;
}

const appIn = (opts = {}) =>
  e2e.startApp({
    display: world.x.display,
    bus: world.bus.address,
    api: world.account.url,
    tunnelSocket: world.tunnel.socket,
    probePort: world.account.probePort,
    args: ['--silent'],
    ...opts,
  });

async function signedInPage(t, opts) {
  const app = await appIn(opts);
  t.after(() => app.proc.stop());
  const page = await world.browser.newPage();
  t.after(() => page.close());
  await page.goto(app.url);
  await page.getByLabel('Email').fill('demo@norvessa.test');
  await page.getByLabel('Password').fill('norvessa-demo');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByText('demo@norvessa.test · plus').waitFor();
  return { app, page };
}

const statusLine = (page) => page.locator('.status-line');
const picker = (page) => page.getByRole('button', { name: /Choose a country|·/ }).first();

async function untilStatus(page, text, timeout = UI_TIMEOUT) {
  await page.locator('.status-line', { hasText: new RegExp(`^${text}$`) }).waitFor({ timeout });
}

describe('home screen through the dev bridge', () => {
  test('pick, star, connect, see it protected and smooth, disconnect', async (t) => {
    await tunnelAdmin({ cmd: 'drop' });
    const { page } = await signedInPage(t);

    // The fastest reachable exit is chosen by itself once the probe answers.
    const chooser = page.locator('.picker-button');
    await chooser.waitFor({ timeout: 20000 });
    const chosen = await chooser.textContent();
    t.diagnostic(`default exit: ${chosen}`);
    assert.match(chosen, /· \d+ ms/);

    await chooser.click();
    const list = page.getByRole('group', { name: 'Exits' });
    await list.waitFor();
    assert.equal(await list.getByRole('group').count(), 1); // no places yet: only "All countries"
    assert.equal(await list.getByText('· unreachable').count(), 2);
    // Unreachable exits come last, after every reachable one.
    const lines = await list.locator('.picker-option').allTextContents();
    assert.ok(lines.at(-1).includes('unreachable') && lines.at(-2).includes('unreachable'));
    assert.ok(!lines.at(-3).includes('unreachable'));

    await list.getByRole('button', { name: 'Add to favorites: NL Amsterdam' }).click();
    await list.getByRole('group', { name: '★ Favorites' }).waitFor();
    assert.equal(
      await list
        .getByRole('button', { name: 'Remove from favorites: NL Amsterdam' })
        .getAttribute('aria-pressed'),
      'true',
    );
    await list.getByRole('button', { name: /· Frankfurt/ }).click();
    await list.waitFor({ state: 'detached' });
    assert.match(await chooser.textContent(), /^DE\s*Germany· Frankfurt/);

    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await untilStatus(page, 'Connected', 20000);
    assert.equal(await chooser.getAttribute('aria-disabled'), 'true');
    assert.equal(await page.getByRole('button', { name: 'Log out' }).isDisabled(), true);
    const figure = (label) =>
      page.locator('.figure', {
        has: page.locator('dt', { hasText: new RegExp(`^${label}$`) }),
      });
    assert.match(await figure('via').locator('dd').textContent(), /^127\.0\.0\.13:51822$/);
    assert.match(await figure('↓ total').locator('dd').textContent(), /^\d+(\.\d)? (B|KiB|MiB)$/);
    await page.waitForFunction(
      () => /^\d+s$/.test(document.querySelector('.figure.wide dd')?.textContent ?? ''),
      null,
      { timeout: UI_TIMEOUT },
    );
    assert.equal(await page.getByLabel('Kill switch: yes').count(), 1);

    const card = page.getByRole('region', { name: 'Verification' });
    await card.getByText('✓ Protected').waitFor({ timeout: 20000 });
    await card.getByText('Exit IP').waitFor();
    assert.equal(await card.locator('.checklist .fail').count(), 0);
    await card.getByRole('button', { name: 'Re-check' }).waitFor();

    // Thirty seconds of the connected screen: polls, gauges and the clock, and no long task.
    await page.evaluate(() => {
      window.__longTasks = [];
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) window.__longTasks.push(Math.round(e.duration));
      }).observe({ type: 'longtask', buffered: false });
    });
    const rateBefore = await page.locator('.gauge-value').first().textContent();
    await new Promise((r) => setTimeout(r, 30000));
    const longTasks = await page.evaluate(() => window.__longTasks);
    t.diagnostic(`long tasks over 30 s connected: ${JSON.stringify(longTasks)}`);
    assert.ok(
      longTasks.every((d) => d <= 50),
      `long tasks: ${longTasks}`,
    );
    t.diagnostic(
      `↓ Mbps ${rateBefore} → ${await page.locator('.gauge-value').first().textContent()}`,
    );
    await untilStatus(page, 'Connected');

    await page.getByRole('button', { name: 'Disconnect' }).click();
    await untilStatus(page, 'Disconnected', 20000);
    await card.getByText('⚠ Not protected').waitFor();
    await page.waitForTimeout(2500); // a stale "connected" must not bring the screen back
    await untilStatus(page, 'Disconnected');

    // The favorite leads the list, then the exit just used as a recent.
    await chooser.click();
    const groups = await list
      .getByRole('group')
      .evaluateAll((gs) =>
        gs.map(
          (g) =>
            `${g.getAttribute('aria-label')}: ${g.querySelector('.picker-option')?.textContent}`,
        ),
      );
    t.diagnostic(`sections after disconnecting: ${JSON.stringify(groups)}`);
    assert.match(groups[0], /^★ Favorites: .*NL\s*Netherlands· Amsterdam/);
    // The places are read again after the connect: the exit just used is a recent.
    assert.match(groups[1], /^Recent: DE\s*Germany· Frankfurt/);
    await page.keyboard.press('Escape');
    await list.waitFor({ state: 'detached' });
    assert.equal(await chooser.evaluate((b) => b === document.activeElement), true);
  });

  test('a DNS leak reads "Issues detected"; offline and stale in words; a dropped tunnel returns the screen to idle', async (t) => {
    await tunnelAdmin({ cmd: 'drop' });
    // The demo account's filter is on, and this canary resolves: the DNS leak test finds a leak.
    const { app, page } = await signedInPage(t, {
      env: { NORVESSA_DEV_LEAK_CANARY: 'localhost' },
    });
    await page.locator('.picker-button').waitFor({ timeout: 20000 });
    // A dropped tunnel is brought back by the program itself unless its user turned that off.
    assert.equal((await bridgeCall(app, 'SetAutoReconnect', false)).ok, true);
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await untilStatus(page, 'Connected', 20000);
    const card = page.getByRole('region', { name: 'Verification' });
    await card.getByText('⚠ Issues detected').waitFor({ timeout: 20000 });
    const leak = card.locator('.leak-lines .leak');
    await leak.waitFor();
    t.diagnostic(`leak line: ${await leak.textContent()}`);
    assert.match(await leak.textContent(), /^DNS: Canary domain resolved despite filter being ON/);
    assert.match(await leak.textContent(), / → \S/);
    assert.deepEqual(await card.locator('.checklist .fail').count(), 1);
    // The badge follows what was measured, not what was asked for.
    await page.getByRole('listitem', { name: 'DNS in tunnel: no' }).waitFor();
    assert.equal(await page.getByRole('listitem', { name: 'IPv6 off: yes' }).count(), 1);

    // What the service says of the tunnel comes through the program to the screen.
    await tunnelAdmin({ cmd: 'health', health: 'offline' });
    await page.getByText('Offline — no network to reach the server').waitFor({ timeout: 5000 });
    await tunnelAdmin({ cmd: 'health', health: 'stale' });
    await page.getByText('Stale — the server is not answering').waitFor({ timeout: 5000 });
    await untilStatus(page, 'Connected');
    await tunnelAdmin({ cmd: 'health', health: 'ok', captive_portal: true });
    await page
      .getByText(
        'This network needs you to sign in before the VPN can connect. Disconnect to open its sign-in page.',
      )
      .waitFor({ timeout: 5000 });

    const reply = await tunnelAdmin({ cmd: 'drop' });
    assert.equal(reply.ok, true);
    await untilStatus(page, 'Disconnected', 10000);
    await card.getByText('⚠ Not protected').waitFor();
    await page.getByRole('button', { name: 'Connect', exact: true }).waitFor();
  });

  test('no screen stays stuck when a connect and the tunnel disagree', async (t) => {
    await tunnelAdmin({ cmd: 'drop' });
    const { app, page } = await signedInPage(t);
    await page.locator('.picker-button').waitFor({ timeout: 20000 });
    // The program's own reconnect would take over a lost tunnel: here the screen is on its own.
    assert.equal((await bridgeCall(app, 'SetAutoReconnect', false)).ok, true);
    t.after(() => tunnelAdmin({ cmd: 'fault', mode: 'none' }));
    const connect = page.getByRole('button', { name: 'Connect', exact: true });

    // Reported done, but the tunnel is gone at once: after 10 s the screen takes the status's
    // word and offers Disconnect.
    await tunnelAdmin({ cmd: 'fault', mode: 'lost', kinds: ['connect'] });
    await connect.click();
    await untilStatus(page, 'Connecting…');
    await untilStatus(page, 'Disconnected', 20000);
    await page.getByRole('button', { name: 'Disconnect', exact: true }).click();
    await connect.waitFor();

    // Reported failed, but the tunnel came up: the error screen reads the status and shows it.
    await tunnelAdmin({
      cmd: 'fault',
      mode: 'refuse',
      message: 'answer lost on its way',
      carry_out: true,
      kinds: ['connect'],
    });
    await connect.click();
    await untilStatus(page, 'Connected', 20000);
    assert.equal(await page.getByRole('alert').count(), 0);
    await tunnelAdmin({ cmd: 'fault', mode: 'none' });
    await page.getByRole('button', { name: 'Disconnect', exact: true }).click();
    await untilStatus(page, 'Disconnected');
    await connect.waitFor();
  });

  test('a refused connect shows its reason and offers Connect again', async (t) => {
    await tunnelAdmin({ cmd: 'drop' });
    const { page } = await signedInPage(t);
    await page.locator('.picker-button').waitFor({ timeout: 20000 });
    await tunnelAdmin({
      cmd: 'fault',
      mode: 'refuse',
      message: 'driver not installed',
      kinds: ['connect'],
    });
    t.after(() => tunnelAdmin({ cmd: 'fault', mode: 'none' }));
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await untilStatus(page, 'Error', 20000);
    const alert = page.getByRole('alert');
    assert.equal(await alert.locator('.error-detail').textContent(), 'driver not installed');
    assert.match(
      await alert.locator('.error-plain').textContent(),
      /^Norvessa's background service refused to connect\./,
    );
    assert.equal(
      await page.getByRole('button', { name: 'Connect', exact: true }).isEnabled(),
      true,
    );
  });
});

// A private session bus with its own Secret Service, so that a second run of the program finds
// the session the first one signed in.
async function keyringBus() {
  const dir = e2e.tempDir('norvessa-e2e-keyring-');
  for (const sub of ['home', 'data', 'run']) mkdirSync(join(dir, sub), { mode: 0o700 });
  const bus = await e2e.startSessionBus();
  const env = {
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    HOME: join(dir, 'home'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_RUNTIME_DIR: join(dir, 'run'),
  };
  writeFileSync(join(dir, 'password'), 'e2e-login-password');
  const keyring = new e2e.Proc(
    'sh',
    ['-c', `exec gnome-keyring-daemon --foreground --login < '${join(dir, 'password')}'`],
    env,
  );
  await e2e.waitFor('the keyring', () => existsSync(join(dir, 'run/keyring/control')), 10000);
  execFileSync('gnome-keyring-daemon', ['--start', '--components=secrets'], {
    env: { ...process.env, ...env },
    timeout: 10000,
    stdio: 'ignore',
  });
  return {
    bus,
    keyring,
    stop: () => Promise.all([keyring.stop(), bus.stop()]),
  };
}

// Shares of a window's pixels within ±3 of each of `colours` (hex).
function colourShares(display, id, png, colours) {
  execFileSync('import', ['-window', id, png], {
    env: { ...process.env, DISPLAY: display },
    timeout: 15000,
  });
  const raw = execFileSync('convert', [png, '-depth', '8', 'rgb:-'], {
    timeout: 15000,
    maxBuffer: 64 << 20,
  });
  const want = Object.entries(colours).map(([name, hex]) => [
    name,
    [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)),
  ]);
  const counts = Object.fromEntries(want.map(([n]) => [n, 0]));
  for (let i = 0; i < raw.length; i += 3) {
    for (const [name, [r, g, b]] of want) {
      if (
        Math.abs(raw[i] - r) <= 3 &&
        Math.abs(raw[i + 1] - g) <= 3 &&
        Math.abs(raw[i + 2] - b) <= 3
      )
        counts[name]++;
    }
  }
  const n = raw.length / 3;
  return Object.fromEntries(Object.entries(counts).map(([k, v]) => [k, v / n]));
}

describe('the connected home screen in its window', () => {
  test('paints the connected screen in the dark and the light palette', async (t) => {
    const kb = await keyringBus();
    t.after(() => kb.stop());
    await tunnelAdmin({ cmd: 'drop' });

    // A first run signs in (the tokens go to the keyring) and connects, then ends: the tunnel
    // stays up, as it does when the program quits.
    const first = await appIn({ bus: kb.bus.address });
    t.after(() => first.proc.stop());
    // The bridge answers before the shell's start-up hook has run.
    let login;
    await e2e.waitFor('the program started', async () => {
      login = await bridgeCall(first, 'Login', 'demo@norvessa.test', 'norvessa-demo');
      return login.message !== 'app: not started';
    });
    assert.equal(login.ok, true, JSON.stringify(login));
    assert.equal((await bridgeCall(first, 'Connect', 'se-sto-1')).ok, true);
    await first.proc.stop();

    const palettes = [
      ['dark', { background: '#0c0d10', pill: '#ef4444', success: '#22c55e' }],
      ['light', { background: '#f5f6f8', pill: '#dc2626', success: '#16a34a' }],
    ];
    for (const [theme, colours] of palettes) {
      const configHome = e2e.tempDir('norvessa-e2e-config-');
      mkdirSync(join(configHome, 'Norvessa'));
      writeFileSync(join(configHome, 'Norvessa/settings.json'), JSON.stringify({ theme }));
      const app = await appIn({
        bus: kb.bus.address,
        configHome,
        args: [],
        bridge: false,
        // Each run its own instance: a run that found the one before it still on the bus would
        // hand over to it and end.
        env: { NORVESSA_DEV_INSTANCE: `paint_${theme}` },
      });
      const png = join(e2e.buildDir, `tests/e2e/home-connected-${theme}.png`);
      let shares;
      try {
        await e2e.waitFor(
          `the connected home screen painted (${theme})`,
          () => {
            if (!app.proc.running)
              throw new Error(`norvessa ended: ${JSON.stringify(app.proc.status)}`);
            const w = e2e.windowsOf(world.x.display, app.proc.pid).find((w) => w.viewable);
            if (!w) return null;
            shares = colourShares(world.x.display, w.id, png, colours);
            // The page's background (a quarter of the window or more: the cards cover most of
            // it at this size), the red Disconnect pill (a pill is thousands of pixels) and the
            // green dots of the badges.
            return shares.background > 0.2 && shares.pill > 0.015 && shares.success > 0.0002;
          },
          45000,
          500,
        );
      } catch (e) {
        throw new Error(`${e.message}\nits output:\n${app.proc.stderr}`);
      } finally {
        t.diagnostic(`${theme}: ${JSON.stringify(shares)} in ${png}`);
        await app.proc.stop();
      }
    }
    await tunnelAdmin({ cmd: 'drop' });
  });
});
