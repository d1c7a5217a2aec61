// What the screen tests share: one world (the devstack, the real program with its dev bridge,
// Chromium at the window's size) per test file, axe-core, screenshots into build/screenshots/,
// and checks of what is drawn where.
import AxeBuilder from '@axe-core/playwright';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import * as e2e from './lib.mjs';

export const UI_TIMEOUT = 15000;
export const INITIAL = { width: 420, height: 640 };
export const MINIMUM = { width: 380, height: 560 };
export const SIZES = [INITIAL, MINIMUM];
export const THEMES = ['dark', 'light'];
const shots = join(e2e.buildDir, 'screenshots');
export const world = {};

export async function startWorld() {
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
}

export async function stopWorld() {
  await world.browser?.close();
  await world.app?.proc.stop();
  await Promise.all(
    [world.tunnel, world.account, world.bus, world.x].filter(Boolean).map((p) => p.stop()),
  );
}

export async function signIn() {
  const login = await e2e.bridgeCall(world.app, 'Login', 'demo@norvessa.test', 'norvessa-demo');
  assert.equal(login.ok, true, JSON.stringify(login));
}

export const tunnelAdmin = (cmd) => e2e.tunnelAdmin(world.tunnel, cmd);

// No violation of impact "serious" or "critical"; the lesser ones are reported.
export async function axe(page, what) {
  const { violations } = await new AxeBuilder({ page }).analyze();
  const grave = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  const line = (v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`;
  assert.deepEqual(grave.map(line), [], `${what}: axe`);
  return violations.map(line);
}

// A screenshot of the window-sized page as `name-theme-WxH.png`.
export async function shot(page, name, theme) {
  const { width, height } = page.viewportSize();
  await page.screenshot({ path: join(shots, `${name}-${theme}-${width}x${height}.png`) });
}

// Each locator drawn whole inside the viewport with the page scrolled to its top.
export async function withoutScrolling(page, what, locators) {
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
export function contrast(a, b) {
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

export async function useTheme(page, theme) {
  await e2e.bridgeCall(world.app, 'SetTheme', theme);
  await page.setViewportSize(INITIAL);
  // The address carries the token in its fragment: going to the same address again would only
  // move to the fragment, so leave the page first to make it load (and read the theme) afresh.
  await page.goto('about:blank');
  await page.goto(world.app.url);
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
}

export const statusLine = (page) => page.locator('.status-line');
export const picker = (page) => page.locator('.picker-button');
export const verdict = (page) => page.locator('.verify .verdict');
export const connectButton = (page) => page.locator('.pill');
export const panel = (page, name) => page.getByRole('dialog', { name });

// The fold rule: at the initial size the verdict and the connect or disconnect button, at the
// minimum size the status, the exit and that button.
export async function foldHolds(page, phase) {
  for (const size of SIZES) {
    await page.setViewportSize(size);
    const must =
      size === INITIAL
        ? { verdict: verdict(page), button: connectButton(page) }
        : { status: statusLine(page), exit: picker(page), button: connectButton(page) };
    await withoutScrolling(page, `${phase} at ${size.width}×${size.height}`, must);
  }
  await page.setViewportSize(INITIAL);
}

export async function untilStatus(page, text, timeout = UI_TIMEOUT) {
  await page.locator('.status-line', { hasText: new RegExp(`^${text}$`) }).waitFor({ timeout });
}

// The "load unknown" ring keeps 3:1 against the row it sits on (and the picker's button).
export async function unknownLoadIsVisible(page, theme) {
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
