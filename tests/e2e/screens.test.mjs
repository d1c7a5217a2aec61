// Every screen and panel of the real program, its page in Chromium through the dev bridge, in
// both palettes and at the window's initial (420×640) and minimum (380×560) sizes, signed out,
// idle and connected. axe-core finds no serious or critical violation; what must be seen
// without scrolling is checked by where it is drawn; and a screenshot of each view is written
// to build/screenshots/ for a person to look at.
import AxeBuilder from '@axe-core/playwright';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import * as e2e from './lib.mjs';

const UI_TIMEOUT = 15000;
const INITIAL = { width: 420, height: 640 };
const MINIMUM = { width: 380, height: 560 };
const SIZES = [INITIAL, MINIMUM];
const THEMES = ['dark', 'light'];
const shots = join(e2e.buildDir, 'screenshots');
const world = {};

before(async () => {
  mkdirSync(shots, { recursive: true });
  [world.x, world.bus, world.account, world.tunnel] = await Promise.all([
    e2e.startXvfb(),
    e2e.startSessionBus(),
    e2e.startAccount({ probe: true }),
    e2e.startTunnel(e2e.tempDir()),
  ]);
  // A file where the autostart folder goes: "Launch on Windows startup" is refused, which is
  // how a message box comes to be seen.
  const configHome = e2e.tempDir('norvessa-e2e-config-');
  writeFileSync(join(configHome, 'autostart'), '');
  world.app = await e2e.startApp({
    display: world.x.display,
    bus: world.bus.address,
    api: world.account.url,
    tunnelSocket: world.tunnel.socket,
    probePort: world.account.probePort,
    configHome,
    args: ['--silent'],
  });
  world.browser = await e2e.launchBrowser({ viewport: INITIAL });
  world.browser.setDefaultTimeout(UI_TIMEOUT);
  world.page = await world.browser.newPage();
  // The page's own message box only: a native dialog would fail the test.
  world.native = [];
  world.page.on('dialog', (d) => {
    world.native.push(d.message());
    void d.dismiss();
  });
  world.flags = [];
  world.page.on('request', (r) => {
    const m = r.url().match(/\/assets\/flags\/([A-Z]{2})\.svg$/);
    if (m) world.flags.push(m[1]);
  });
});

after(async () => {
  await world.browser?.close();
  await world.app?.proc.stop();
  await Promise.all(
    [world.tunnel, world.account, world.bus, world.x].filter(Boolean).map((p) => p.stop()),
  );
});

const tunnelAdmin = (cmd) => e2e.tunnelAdmin(world.tunnel, cmd);

// No violation of impact "serious" or "critical"; the lesser ones are reported.
async function axe(page, what) {
  const { violations } = await new AxeBuilder({ page }).analyze();
  const grave = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  const line = (v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`;
  assert.deepEqual(grave.map(line), [], `${what}: axe`);
  return violations.map(line);
}

// A screenshot of the window-sized page as `name-theme-WxH.png`.
async function shot(page, name, theme) {
  const { width, height } = page.viewportSize();
  await page.screenshot({
    path: join(shots, `${name}-${theme}-${width}x${height}.png`),
  });
}

// Each locator drawn whole inside the viewport with the page scrolled to its top.
async function withoutScrolling(page, what, locators) {
  await page.evaluate(() => window.scrollTo(0, 0));
  const { width, height } = page.viewportSize();
  for (const [name, loc] of Object.entries(locators)) {
    const b = await loc.boundingBox();
    assert.ok(b, `${what}: ${name} is not drawn`);
    const inside = b.x >= 0 && b.y >= 0 && b.x + b.width <= width && b.y + b.height <= height;
    assert.ok(inside, `${what}: ${name} at ${JSON.stringify(b)} is not inside ${width}×${height}`);
  }
}

// The contrast of two colours given as "rgb(r, g, b)", by WCAG's relative luminance.
function contrast(a, b) {
  const lum = (css) => {
    const [r, g, bl] = css
      .match(/[\d.]+/g)
      .slice(0, 3)
      .map((v) => Number(v) / 255);
    const lin = (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(bl);
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

async function useTheme(page, theme) {
  await e2e.bridgeCall(world.app, 'SetTheme', theme);
  await page.setViewportSize(INITIAL);
  await page.goto(world.app.url);
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
}

const statusLine = (page) => page.locator('.status-line');
const picker = (page) => page.locator('.picker-button');
const verdict = (page) => page.locator('.verify .verdict');
const connectButton = (page) => page.locator('.pill');
const panel = (page, name) => page.getByRole('dialog', { name });

// The fold rule: at the initial size the verdict and the connect or disconnect button, at the
// minimum size the status, the exit and that button.
async function foldHolds(page, phase) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    const must =
      size === INITIAL
        ? { verdict: verdict(page), button: connectButton(page) }
        : {
            status: statusLine(page),
            exit: picker(page),
            button: connectButton(page),
          };
    await withoutScrolling(page, `${phase} at ${size.width}×${size.height}`, must);
  }
  await page.setViewportSize(INITIAL);
}

async function untilStatus(page, text, timeout = UI_TIMEOUT) {
  await page.locator('.status-line', { hasText: new RegExp(`^${text}$`) }).waitFor({ timeout });
}

describe('signed out', () => {
  test('the page script is under 100 KiB gzipped', async (t) => {
    const { page } = world;
    const script = page.waitForResponse((r) => /\/assets\/index-[^/]*\.js$/.test(r.url()));
    await page.goto(world.app.url);
    const body = await (await script).body();
    const gzipped = gzipSync(body).length;
    t.diagnostic(`page script: ${body.length} bytes, ${(gzipped / 1024).toFixed(1)} KiB gzipped`);
    assert.ok(gzipped < 100 * 1024, `${gzipped} bytes gzipped`);
    // The flags are files of their own, not part of the script (every one of them is drawn on
    // the same 513×342 canvas).
    assert.equal(body.includes('0 0 513 342'), false);
  });

  test('the sign-in screen and a refused sign-in, in both palettes and sizes', async (t) => {
    const { page } = world;
    for (const theme of THEMES) {
      await useTheme(page, theme);
      await page.getByRole('button', { name: 'Log in' }).waitFor();
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await shot(page, 'signin', theme);
      }
      await page.setViewportSize(INITIAL);
      t.diagnostic(`sign-in, ${theme}: ${JSON.stringify(await axe(page, `sign-in ${theme}`))}`);

      await page.getByLabel('Email').fill('demo@norvessa.test');
      await page.getByLabel('Password').fill('not-the-password');
      await page.getByRole('button', { name: 'Log in' }).click();
      await page.getByRole('alert').waitFor();
      for (const size of SIZES) {
        await page.setViewportSize(size);
        await shot(page, 'signin-error', theme);
      }
      await page.setViewportSize(INITIAL);
      await axe(page, `refused sign-in ${theme}`);
    }
  });
});

describe('signed in', () => {
  before(async () => {
    const login = await e2e.bridgeCall(world.app, 'Login', 'demo@norvessa.test', 'norvessa-demo');
    assert.equal(login.ok, true, JSON.stringify(login));
  });

  for (const theme of THEMES)
    test(`home, exit list, panels and message box while idle, ${theme}`, async (t) => {
      const { page } = world;
      if (theme === THEMES[0]) await tunnelAdmin({ cmd: 'drop' });
      world.flags.length = 0;
      await useTheme(page, theme);
      await picker(page).waitFor({ timeout: 20000 });
      await untilStatus(page, 'Disconnected');
      await foldHolds(page, `idle, ${theme}`);
      // Only the flag of the country shown is fetched, then those of the listed exits (checked
      // on the first showing: later ones may take them from the browser's cache).
      const firstShowing = theme === THEMES[0];
      const shownCode = await picker(page).locator('.code').textContent();
      await page.waitForFunction(() => document.querySelector('.picker-button img')?.complete);
      if (firstShowing) assert.deepEqual([...new Set(world.flags)], [shownCode]);
      const views = [
        ['home', async () => {}],
        [
          'picker',
          async () => {
            await picker(page).click();
            await page.getByRole('group', { name: 'Exits' }).waitFor();
          },
        ],
        [
          'settings',
          async () => {
            await page.keyboard.press('Escape');
            await page.getByRole('button', { name: 'Settings' }).click();
            await panel(page, 'Settings').getByLabel('Theme').waitFor();
          },
        ],
        [
          'message-box',
          async () => {
            await panel(page, 'Settings').getByLabel('Launch on Windows startup').click();
            await page.getByRole('alertdialog').waitFor();
          },
        ],
        [
          'privacy',
          async () => {
            await page.keyboard.press('Enter');
            await page.getByRole('alertdialog').waitFor({ state: 'detached' });
            await page.getByRole('button', { name: 'Privacy (DNS + exclusions)…' }).click();
            await panel(page, 'Privacy').getByLabel('Block malware + ads').waitFor();
            await page.getByText('Loading prefs…').waitFor({ state: 'detached' });
          },
        ],
        [
          'about',
          async () => {
            await page.keyboard.press('Escape');
            await page.keyboard.press('Control+Shift+A');
            await panel(page, 'About Norvessa').getByText('Version').waitFor();
          },
        ],
      ];
      for (const [name, show] of views) {
        await show();
        for (const size of SIZES) {
          await page.setViewportSize(size);
          await shot(page, name, theme);
        }
        await page.setViewportSize(INITIAL);
        const lesser = await axe(page, `${name}, idle, ${theme}`);
        if (lesser.length) t.diagnostic(`${name}, ${theme}: ${JSON.stringify(lesser)}`);
        if (name === 'picker') await unknownLoadIsVisible(page, theme);
        if (name === 'picker' && firstShowing) {
          const listed = await page.locator('.picker-pop .code').allTextContents();
          const fetched = [...new Set(world.flags)];
          assert.ok(fetched.length > 1 && fetched.every((c) => listed.includes(c)), `${fetched}`);
        }
      }
      await page.keyboard.press('Escape');
      await panel(page, 'About Norvessa').waitFor({ state: 'detached' });
      assert.deepEqual(world.native, []);
    });

  test('a panel covers the open exit list and closes it', async () => {
    const { page } = world;
    await useTheme(page, 'dark');
    await picker(page).click();
    const list = page.getByRole('group', { name: 'Exits' });
    await list.waitFor();
    await page.keyboard.press('Control+,');
    const settings = panel(page, 'Settings');
    await settings.getByLabel('Theme').waitFor();
    await list.waitFor({ state: 'detached' });
    // What a pointer reaches at the panel's middle is the panel.
    const b = await settings.boundingBox();
    const onTop = await page.evaluate(
      ([x, y]) => !!document.elementFromPoint(x, y)?.closest('[role=dialog]'),
      [b.x + b.width / 2, b.y + b.height / 2],
    );
    assert.equal(onTop, true);
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
    assert.equal(await list.count(), 0);
    assert.equal(await picker(page).evaluate((el) => el === document.activeElement), true);
  });

  test('a long allowlist domain breaks; its "remove" stays whole', async () => {
    const { page } = world;
    await useTheme(page, 'dark');
    await page.setViewportSize(MINIMUM);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Privacy (DNS + exclusions)…' }).click();
    const privacy = panel(page, 'Privacy');
    const domain = 'a-rather-long-subdomain-name-for-the-allowlist.intranet-services.norvessa.test';
    const input = privacy.getByRole('textbox', { name: 'Allowlist' });
    await input.fill(domain);
    await input.press('Enter');
    const remove = privacy.getByRole('button', { name: `remove ${domain}` });
    await remove.waitFor();
    const lines = await remove.evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      return tops.size;
    });
    assert.equal(lines, 1, '"remove" is drawn on more than one line');
    const row = await remove.evaluate((el) => {
      const li = el.closest('li').getBoundingClientRect();
      const b = el.getBoundingClientRect();
      return {
        inside: b.right <= li.right + 0.5,
        rowLines: li.height > b.height * 1.5,
      };
    });
    assert.deepEqual(row, { inside: true, rowLines: true });
    await remove.click();
    await privacy.getByText(domain).waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
    await page.setViewportSize(INITIAL);
  });

  test('connecting', async (t) => {
    const { page } = world;
    await tunnelAdmin({ cmd: 'drop' });
    await useTheme(page, 'dark');
    await picker(page).waitFor({ timeout: 20000 });

    // Held answers keep "Connecting…" and "Disconnecting…" on screen long enough to measure.
    await tunnelAdmin({
      cmd: 'fault',
      mode: 'none',
      delay_ms: 4000,
      kinds: ['connect'],
    });
    t.after(() => tunnelAdmin({ cmd: 'fault', mode: 'none' }));
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await untilStatus(page, 'Connecting…');
    await foldHolds(page, 'connecting');
    await untilStatus(page, 'Connected', 20000);
  });

  for (const theme of THEMES)
    test(`home and panels while connected, ${theme}`, async (t) => {
      const { page } = world;
      await useTheme(page, theme);
      await untilStatus(page, 'Connected', 20000);
      await page.getByText('✓ Protected').waitFor({ timeout: 20000 });
      await foldHolds(page, `connected, ${theme}`);
      const badge = (name) => page.getByRole('listitem', { name: `${name}: yes` });
      await badge('DNS in tunnel').waitFor();
      await badge('IPv6 off').waitFor();
      const views = [
        ['home-connected', async () => {}],
        [
          'settings-connected',
          async () => {
            await page.getByRole('button', { name: 'Settings' }).click();
            await panel(page, 'Settings').getByLabel('Theme').waitFor();
          },
        ],
        [
          'privacy-connected',
          async () => {
            await page.getByRole('button', { name: 'Privacy (DNS + exclusions)…' }).click();
            await page.getByText('Loading prefs…').waitFor({ state: 'detached' });
          },
        ],
        [
          'about-connected',
          async () => {
            await page.keyboard.press('Escape');
            await page.keyboard.press('Control+Shift+A');
            await panel(page, 'About Norvessa').getByText('Version').waitFor();
          },
        ],
      ];
      for (const [name, show] of views) {
        await show();
        for (const size of SIZES) {
          await page.setViewportSize(size);
          await shot(page, name, theme);
        }
        await page.setViewportSize(INITIAL);
        const lesser = await axe(page, `${name}, ${theme}`);
        if (lesser.length) t.diagnostic(`${name}, ${theme}: ${JSON.stringify(lesser)}`);
      }
      await page.keyboard.press('Escape');
    });

  test('disconnecting, and a refused connect', async (t) => {
    const { page } = world;
    await tunnelAdmin({
      cmd: 'fault',
      mode: 'none',
      delay_ms: 4000,
      kinds: ['disconnect'],
    });
    t.after(() => tunnelAdmin({ cmd: 'fault', mode: 'none' }));
    await page.getByRole('button', { name: 'Disconnect' }).click();
    await untilStatus(page, 'Disconnecting…');
    await foldHolds(page, 'disconnecting');
    await untilStatus(page, 'Disconnected', 20000);

    await tunnelAdmin({
      cmd: 'fault',
      mode: 'refuse',
      message: 'driver not installed',
      kinds: ['connect'],
    });
    await page.getByRole('button', { name: 'Connect', exact: true }).click();
    await untilStatus(page, 'Error', 20000);
    await page.getByRole('alert').waitFor();
    await foldHolds(page, 'error');
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await shot(page, 'home-error', 'light');
    }
    await page.setViewportSize(INITIAL);
    await axe(page, 'error, light');
    assert.deepEqual(world.native, []);
  });
});

// The "load unknown" ring keeps 3:1 against the row it sits on (and the picker's button).
async function unknownLoadIsVisible(page, theme) {
  const pairs = await page.evaluate(() => {
    const behind = (el) => {
      for (let e = el.parentElement; e; e = e.parentElement) {
        const bg = getComputedStyle(e).backgroundColor;
        if (!/rgba\(.*, 0\)$/.test(bg) && bg !== 'transparent') return bg;
      }
      return getComputedStyle(document.body).backgroundColor;
    };
    return [...document.querySelectorAll('.load-unknown')].map((el) => [
      getComputedStyle(el).borderTopColor,
      behind(el),
    ]);
  });
  assert.ok(pairs.length > 0, 'no exit with an unknown load is listed');
  for (const [ring, bg] of pairs)
    assert.ok(contrast(ring, bg) >= 3, `${theme}: ring ${ring} on ${bg}: ${contrast(ring, bg)}`);
}
