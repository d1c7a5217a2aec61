// The real program, driven as a user would: its page in Chromium through the dev bridge, and its
// own window under Xvfb. Everything it talks to runs on this machine.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as e2e from './lib.mjs';

const UI_TIMEOUT = 15000;
const world = {};

before(async () => {
  world.dir = e2e.tempDir();
  [world.x, world.bus, world.account, world.tunnel] = await Promise.all([
    e2e.startXvfb(),
    e2e.startSessionBus(),
    e2e.startAccount(),
    e2e.startTunnel(e2e.tempDir()),
  ]);
  world.browser = await e2e.launchBrowser();
  world.browser.setDefaultTimeout(UI_TIMEOUT);
});

after(async () => {
  await world.browser?.close();
  await Promise.all(
    [world.tunnel, world.account, world.bus, world.x].filter(Boolean).map((p) => p.stop()),
  );
});

const appIn = (opts = {}) =>
  e2e.startApp({
    display: world.x.display,
    bus: world.bus.address,
    api: world.account.url,
    tunnelSocket: world.tunnel.socket,
    args: ['--silent'],
    ...opts,
  });

async function signIn(page, email, password) {
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
}

describe('page through the dev bridge', () => {
  test('splash, sign-in errors, sign-in, home and log out', async (t) => {
    const app = await appIn();
    t.after(() => app.proc.stop());
    const page = await world.browser.newPage();
    t.after(() => page.close());

    // Hold the first IsLoggedIn answer so the splash is certainly on screen to be seen.
    let release;
    const held = new Promise((res) => (release = res));
    await page.route('**/__bridge/call', async (route) => {
      if (route.request().postDataJSON()?.name === 'IsLoggedIn') await held;
      await route.continue();
    });
    await page.goto(app.url);
    await page.getByRole('heading', { name: 'Norvessa' }).waitFor();
    await page.getByText('Loading…').waitFor();
    release();
    await page.getByRole('button', { name: 'Log in' }).waitFor();
    await page.getByText('Free 10 Mbps · No card needed').waitFor();
    await page.unroute('**/__bridge/call');

    const alert = page.getByRole('alert');
    const cases = [
      ['demo@norvessa.test', 'not-the-password', 'Invalid email or password.'],
      ['nobody@norvessa.test', 'norvessa-demo', 'Invalid email or password.'],
      [
        'unverified@norvessa.test',
        'unverified-pass',
        'Please verify your email first (check your inbox).',
      ],
    ];
    for (const [email, password, line] of cases) {
      await signIn(page, email, password);
      await assert.doesNotReject(
        alert.filter({ hasText: line }).waitFor(),
        `${email}: expected the error line "${line}"`,
      );
      assert.equal(await alert.textContent(), line);
      // The fields keep what was typed after a failure.
      assert.equal(await page.getByLabel('Email').inputValue(), email);
    }

    await signIn(page, 'demo@norvessa.test', 'norvessa-demo');
    await page.getByText('demo@norvessa.test · plus').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Log in' }).count(), 0);

    await page.getByRole('button', { name: 'Log out' }).click();
    await page.getByRole('button', { name: 'Log in' }).waitFor();
    assert.equal(await page.getByLabel('Email').inputValue(), '');
    assert.equal(await page.getByRole('alert').count(), 0);

    // The program itself agrees that the session is over.
    const r = await page.request.post(`http://127.0.0.1:${app.port}/__bridge/call`, {
      headers: { 'X-Norvessa-Bridge-Token': app.token },
      data: { name: 'IsLoggedIn', args: [] },
    });
    assert.equal(await r.json(), false);
  });

  test('light theme from the settings file, and the account service down', async (t) => {
    const configHome = e2e.tempDir('norvessa-e2e-config-');
    mkdirSync(join(configHome, 'Norvessa'));
    writeFileSync(join(configHome, 'Norvessa/settings.json'), '{"theme":"light"}');
    // A loopback port with nothing listening.
    const api = `http://127.0.0.1:${await e2e.freePort()}`;
    const app = await appIn({ configHome, api });
    t.after(() => app.proc.stop());
    const page = await world.browser.newPage();
    t.after(() => page.close());

    await page.goto(app.url);
    await page.getByRole('button', { name: 'Log in' }).waitFor();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light', null, {
      timeout: UI_TIMEOUT,
    });
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgb(245, 246, 248)');

    await signIn(page, 'demo@norvessa.test', 'norvessa-demo');
    const alert = page.getByRole('alert');
    await alert.waitFor();
    const text = await alert.locator('.error-detail').textContent();
    t.diagnostic(`network error line: ${text}`);
    assert.match(text, /^Cannot reach the Norvessa service: api: POST \/v1\/auth\/login: \S/);
    // A plain sentence above the exact text says what to do.
    assert.equal(
      await alert.locator('.error-plain').textContent(),
      "Norvessa can't reach its service. Check your internet connection, then try again.",
    );
    assert.equal(await page.getByRole('button', { name: 'Log in' }).isEnabled(), true);
  });
});

describe('the window under Xvfb', () => {
  test('paints the sign-in screen, and closing it ends the program with status 0', async (t) => {
    const app = await appIn({ args: [], bridge: false });
    t.after(() => app.proc.stop());
    const png = join(e2e.buildDir, 'tests/e2e/window.png');
    let share;
    const win = await e2e.waitFor(
      'the sign-in screen painted in the window',
      () => {
        const w = e2e.windowsOf(world.x.display, app.proc.pid).find((w) => w.viewable);
        if (!w) return null;
        share = e2e.paintedShare(world.x.display, w.id, png);
        // Mostly the dark background, with light text on it (headings, labels).
        return share.dark > 0.6 && share.light > 200 ? w : null;
      },
      40000,
      300,
    );
    const paintedMs = Math.round(performance.now() - app.proc.startedAt);
    t.diagnostic(
      `painted after ${paintedMs} ms; dark ${share.dark.toFixed(2)}, light px ${share.light}`,
    );
    assert.equal(win.width, 420);
    assert.equal(win.height, 640);
    assert.ok(share.white < 0.05, `white share ${share.white}`);

    e2e.closeWindow(world.x.display, win.id);
    const st = await app.proc.exitWithin(15000);
    assert.ok(st, 'the program did not end after its window was closed');
    assert.deepEqual({ code: st.code, signal: st.signal }, { code: 0, signal: null });
  });

  // The program alone in a folder of its own: the window's module is neither beside it nor in
  // a library folder beside its bin/.
  test('without its window module: one error record, status 0 at a shown start; hidden, the program runs on', async (t) => {
    const bin = join(e2e.tempDir('norvessa-e2e-alone-'), 'bin');
    mkdirSync(bin);
    copyFileSync(e2e.bin('norvessa'), join(bin, 'norvessa'));
    const program = join(bin, 'norvessa');
    const errors = (proc) => proc.stderr.split('\n').filter((l) => /\blevel=ERROR\b/.test(l));

    const shown = await appIn({ program, args: [], bridge: false });
    t.after(() => shown.proc.stop());
    const st = await shown.proc.exitWithin(15000);
    assert.ok(st, 'the program did not end');
    assert.deepEqual({ code: st.code, signal: st.signal }, { code: 0, signal: null });
    const shownErrors = errors(shown.proc);
    assert.equal(shownErrors.length, 1, shown.proc.stderr);
    assert.match(shownErrors[0], /msg=shell\.Run .*norvessa-webview\.so/);

    const hidden = await appIn({ program });
    t.after(() => hidden.proc.stop());
    assert.equal(await e2e.bridgeCall(hidden, 'IsLoggedIn'), false);
    // Asked twice to show its window, as a user would by starting it again.
    for (let i = 0; i < 2; i++) {
      const again = new e2e.Proc(program, [], {
        DISPLAY: world.x.display,
        WAYLAND_DISPLAY: '',
        DBUS_SESSION_BUS_ADDRESS: world.bus.address,
        NO_AT_BRIDGE: '1',
      });
      t.after(() => again.stop());
      const ended = await again.exitWithin(10000);
      assert.deepEqual({ code: ended?.code, signal: ended?.signal }, { code: 0, signal: null });
    }
    await e2e.waitFor('the error record', () => errors(hidden.proc).length > 0, 10000);
    assert.equal(await e2e.bridgeCall(hidden, 'IsLoggedIn'), false, 'bound calls still answer');
    const hiddenErrors = errors(hidden.proc);
    assert.equal(hiddenErrors.length, 1, hidden.proc.stderr);
    assert.match(hiddenErrors[0], /msg=shell\.ShowWindow .*norvessa-webview\.so/);
    assert.deepEqual(
      e2e.windowsOf(world.x.display, hidden.proc.pid).filter((w) => w.viewable),
      [],
    );
  });

  test('--silent maps no window', async (t) => {
    const app = await appIn(); // silent, with the dev bridge to know the shell is up
    t.after(() => app.proc.stop());
    // The page loads and answers while no window is shown.
    const page = await world.browser.newPage();
    t.after(() => page.close());
    await page.goto(app.url);
    await page.getByRole('button', { name: 'Log in' }).waitFor();
    const ws = e2e.windowsOf(world.x.display, app.proc.pid);
    assert.deepEqual(
      ws.filter((w) => w.viewable),
      [],
    );
  });
});
