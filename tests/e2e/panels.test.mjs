// The settings, privacy and about panels of the real program, through its dev bridge in
// Chromium, against the devstack account. What the panels change is checked where it lands:
// the settings file, the autostart entry, the account service, the system browser opener.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import * as e2e from './lib.mjs';

const UI_TIMEOUT = 15000;
const world = {};

// A default web browser of our own: GIO finds it through mimeapps.list in the program's config
// folder and the desktop file in a data folder put first on XDG_DATA_DIRS. It only writes down
// the addresses it is asked to open.
function fakeBrowser() {
  const dir = e2e.tempDir('norvessa-e2e-browser-');
  const log = join(dir, 'opened.log');
  const script = join(dir, 'fake-browser');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${log}'\n`);
  chmodSync(script, 0o755);
  mkdirSync(join(dir, 'applications'));
  writeFileSync(
    join(dir, 'applications/norvessa-e2e-browser.desktop'),
    [
      '[Desktop Entry]',
      'Type=Application',
      'Name=E2E browser',
      `Exec=${script} %u`,
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;',
      'NoDisplay=true',
      '',
    ].join('\n'),
  );
  return {
    dataDir: dir,
    opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
  };
}

function configHomeWithBrowser() {
  const configHome = e2e.tempDir('norvessa-e2e-config-');
  writeFileSync(
    join(configHome, 'mimeapps.list'),
    '[Default Applications]\n' +
      'x-scheme-handler/http=norvessa-e2e-browser.desktop\n' +
      'x-scheme-handler/https=norvessa-e2e-browser.desktop\n',
  );
  return configHome;
}

before(async () => {
  world.browserOpener = fakeBrowser();
  // Handed down to the program by the harness, which keeps this process's environment.
  process.env.XDG_DATA_DIRS = `${world.browserOpener.dataDir}:/usr/local/share:/usr/share`;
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

// The program signed in as `email`, its page open on the home screen. Every request the page
// makes is recorded, so a test can tell that no address outside the program was loaded.
async function signedIn(t, email, password, configHome = configHomeWithBrowser()) {
  const app = await e2e.startApp({
    display: world.x.display,
    bus: world.bus.address,
    api: world.account.url,
    tunnelSocket: world.tunnel.socket,
    configHome,
    args: ['--silent'],
  });
  t.after(() => app.proc.stop());
  const page = await world.browser.newPage();
  t.after(() => page.close());
  const requested = [];
  page.on('request', (r) => requested.push(r.url()));
  await page.goto(app.url);
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Password').fill(password);
  await page.getByLabel('Password').press('Enter');
  await page.getByRole('button', { name: 'Log out' }).waitFor();
  return { app, page, configHome, requested };
}

// The vendor addresses the program itself reports, so the test names no outside address.
async function aboutOf(app) {
  const r = await fetch(`http://127.0.0.1:${app.port}/__bridge/call`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Norvessa-Bridge-Token': app.token },
    body: JSON.stringify({ name: 'About', args: [] }),
  });
  assert.equal(r.status, 200);
  return r.json();
}

async function account(method, path, body) {
  const r = await fetch(`${world.account.url}${path}`, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  assert.ok(r.ok, `${method} ${path}: HTTP ${r.status}`);
  return r.status === 204 ? null : r.json();
}

// The seeded accounts again, with an empty request log and no faults left over.
async function resetAccount() {
  await account('POST', '/__admin/reset');
  await account('DELETE', '/__admin/requests');
  await account('DELETE', '/__admin/faults');
}

// The bodies the program sent to the account service for `method path`, oldest first.
async function sentToAccount(method, path) {
  const { requests } = await account('GET', '/__admin/requests');
  return requests
    .filter((r) => r.method === method && r.path === path && r.status < 300)
    .map((r) => JSON.parse(r.body));
}

const dialog = (page, name) => page.getByRole('dialog', { name });
const settingsFile = (configHome) =>
  JSON.parse(readFileSync(join(configHome, 'Norvessa/settings.json'), 'utf8'));
const autostartEntry = (configHome) => join(configHome, 'autostart/norvessa.desktop');
const bodyBackground = (page) =>
  page.evaluate(() => getComputedStyle(document.body).backgroundColor);

async function openSettings(page) {
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const d = dialog(page, 'Settings');
  await d.getByLabel('Theme').waitFor();
  return d;
}

describe('settings panel', () => {
  test('theme applies at once and is stored; auto-launch entry appears and goes', async (t) => {
    const { page, configHome } = await signedIn(t, 'free@norvessa.test', 'free-tier-pass');
    assert.equal(await bodyBackground(page), 'rgb(12, 13, 16)');

    let d = await openSettings(page);
    assert.equal(await d.getByLabel('Theme').inputValue(), 'dark');
    await d.getByLabel('Theme').selectOption('light');
    // The palette changes while the panel is still open.
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    assert.equal(await bodyBackground(page), 'rgb(245, 246, 248)');
    assert.ok(await d.isVisible());
    await e2e.waitFor(
      'the theme in the settings file',
      () => settingsFile(configHome).theme === 'light',
    );

    const launch = d.getByLabel('Launch on Windows startup');
    assert.equal(await launch.isChecked(), false);
    assert.equal(existsSync(autostartEntry(configHome)), false);
    await launch.click();
    await e2e.waitFor('the autostart entry', () => existsSync(autostartEntry(configHome)));
    assert.match(readFileSync(autostartEntry(configHome), 'utf8'), /^Exec=.*--silent/m);
    await e2e.waitFor('the checkbox enabled again', () => launch.isEnabled());

    // Reopened, the panel reads again and shows what was stored.
    await d.getByRole('button', { name: 'Close' }).click();
    await dialog(page, 'Settings').waitFor({ state: 'detached' });
    d = await openSettings(page);
    assert.equal(await d.getByLabel('Theme').inputValue(), 'light');
    assert.equal(await d.getByLabel('Launch on Windows startup').isChecked(), true);

    await d.getByLabel('Launch on Windows startup').click();
    await e2e.waitFor('the autostart entry gone', () => !existsSync(autostartEntry(configHome)));
    await d.getByLabel('Theme').selectOption('dark');
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    assert.equal(await bodyBackground(page), 'rgb(12, 13, 16)');
    await e2e.waitFor('dark in the settings file', () => settingsFile(configHome).theme === 'dark');
    assert.equal(settingsFile(configHome).auto_launch, false);

    // A click on the cover closes the panel.
    await page.mouse.click(5, 5);
    await dialog(page, 'Settings').waitFor({ state: 'detached' });
  });
  test('refused changes show the message box and keep the shown values', async (t) => {
    const configHome = configHomeWithBrowser();
    // A file where the autostart folder goes, and a folder where the settings file goes: both
    // writes fail, whoever runs the test.
    writeFileSync(join(configHome, 'autostart'), '');
    mkdirSync(join(configHome, 'Norvessa/settings.json'), { recursive: true });
    const { page } = await signedIn(t, 'free@norvessa.test', 'free-tier-pass', configHome);
    // The page's own message box, never the engine's native one.
    const native = [];
    page.on('dialog', (dlg) => {
      native.push(dlg.message());
      void dlg.dismiss();
    });
    const boxes = [];
    const box = page.getByRole('alertdialog');
    const takeBox = async () => {
      await box.waitFor();
      const ok = box.getByRole('button', { name: 'OK' });
      assert.equal(await ok.evaluate((b) => b === document.activeElement), true);
      boxes.push(await box.textContent());
      await page.keyboard.press('Enter');
      await box.waitFor({ state: 'detached' });
    };

    const d = await openSettings(page);
    const launch = d.getByLabel('Launch on Windows startup');
    await launch.click();
    await takeBox();
    assert.match(boxes[0], /^Couldn't change auto-launch: autostart: \S/);
    await e2e.waitFor('the checkbox usable', () => launch.isEnabled());
    assert.equal(await launch.isChecked(), false);
    // The box gave the keys back to the panel: the focus is on the checkbox again.
    assert.equal(await launch.evaluate((b) => b === document.activeElement), true);

    await d.getByLabel('Theme').selectOption('light');
    await takeBox();
    assert.match(boxes[1], /^Couldn't change theme: \S/);
    await e2e.waitFor('the select usable', () => d.getByLabel('Theme').isEnabled());
    assert.equal(await d.getByLabel('Theme').inputValue(), 'dark');
    assert.equal(await bodyBackground(page), 'rgb(12, 13, 16)');
    assert.deepEqual(native, []);
    await dialog(page, 'Settings').waitFor();
    t.diagnostic(`message boxes: ${JSON.stringify(boxes)}`);
  });
});

describe('privacy panel', () => {
  test('DNS filter, LAN access and exclusions are saved on the account and read back', async (t) => {
    await resetAccount();
    const { page } = await signedIn(t, 'test@norvessa.test', 'test-password');
    let d = await openSettings(page);
    await d.getByRole('button', { name: 'Privacy (DNS + exclusions)…' }).click();
    d = dialog(page, 'Privacy');
    const dns = d.getByLabel('Block malware + ads');
    const lan = d.getByLabel('Allow LAN devices (printer, NAS, IoT)');
    const editor = d.getByRole('textbox', {
      name: 'Bypass tunnel for these IPs / CIDRs (advanced)',
    });
    const note = d.getByText(/Reconnect|Save failed/);
    await e2e.waitFor('the preferences', () => dns.isEnabled());
    assert.equal(await dns.isChecked(), false);
    assert.equal(await d.getByText(/^⚠ With exclusions enabled/).count(), 0);

    await dns.click();
    await d.getByText('Saved. Reconnect for the new resolver to take effect.').waitFor();
    await e2e.waitFor('LAN checkbox usable', () => lan.isEnabled());
    await lan.click();
    await d.getByText('LAN access enabled. Reconnect to apply.').waitFor();

    await editor.fill('# lab\n\n  10.20.0.0/16  \n');
    await d.getByRole('button', { name: '+ Gaming (Steam + Xbox)' }).click();
    await d.getByRole('button', { name: 'Save exclusions' }).click();
    await d.getByText('Saved. Reconnect for the new exclusions to take effect.').waitFor();
    const saved = [
      '10.20.0.0/16',
      '155.133.224.0/22',
      '155.133.232.0/21',
      '155.133.244.0/22',
      '13.86.16.0/20',
    ];
    assert.equal(await editor.inputValue(), saved.join('\n'));
    await d.getByText(/^⚠ With exclusions enabled/).waitFor();
    assert.equal(await note.count(), 1);

    assert.deepEqual(await sentToAccount('PUT', '/v1/account/prefs'), [
      { dns_filter_on: true, excluded_cidrs: [], lan_access_enabled: false },
      { dns_filter_on: true, excluded_cidrs: [], lan_access_enabled: true },
      { dns_filter_on: true, excluded_cidrs: saved, lan_access_enabled: true },
    ]);

    // Closed and opened again: "Loading prefs…" first, then what the account holds.
    await d.getByRole('button', { name: 'Close' }).click();
    await d.waitFor({ state: 'detached' });
    let release;
    const held = new Promise((res) => (release = res));
    await page.route('**/__bridge/call', async (route) => {
      if (route.request().postDataJSON()?.name === 'GetPrivacyPrefs') await held;
      await route.continue();
    });
    const settings = await openSettings(page);
    await settings.getByRole('button', { name: 'Privacy (DNS + exclusions)…' }).click();
    await d.getByText('Loading prefs…').waitFor();
    assert.equal(await editor.inputValue(), '');
    assert.equal(await dns.isDisabled(), true);
    release();
    await e2e.waitFor('the preferences read again', () => dns.isEnabled());
    await page.unroute('**/__bridge/call');
    assert.equal(await dns.isChecked(), true);
    assert.equal(await lan.isChecked(), true);
    assert.equal(await editor.inputValue(), saved.join('\n'));
  });

  test('allowlist add and remove, a refused save, and the blocklist link', async (t) => {
    await resetAccount();
    const { page, requested } = await signedIn(t, 'demo@norvessa.test', 'norvessa-demo');
    let d = await openSettings(page);
    await d.getByRole('button', { name: 'Privacy (DNS + exclusions)…' }).click();
    d = dialog(page, 'Privacy');
    const input = d.getByRole('textbox', { name: 'Allowlist' });
    await d.getByText('intranet.norvessa.test').waitFor();

    await input.fill('  Added.Example.TEST ');
    await input.press('Enter');
    await d.getByText('added.example.test').waitFor();
    assert.equal(await input.inputValue(), '');
    assert.deepEqual(await sentToAccount('POST', '/v1/account/dns-allowlist'), [
      { domain: 'added.example.test' },
    ]);

    await d.getByRole('button', { name: 'remove added.example.test' }).click();
    await d.getByText('added.example.test').waitFor({ state: 'detached' });
    const log = await account('GET', '/__admin/requests');
    assert.ok(
      log.requests.some(
        (r) => r.method === 'DELETE' && r.path === '/v1/account/dns-allowlist/added.example.test',
      ),
    );

    // A domain the service refuses is noted, and the input keeps it.
    await input.fill('not a domain');
    await d.getByRole('button', { name: 'Add' }).click();
    await d.getByText(/^Could not add: api 400 /).waitFor();
    assert.equal(await input.inputValue(), 'not a domain');

    // The service refuses the next save of the preferences.
    await account('POST', '/__admin/faults', {
      spec: 'PUT /v1/account/prefs status=400 times=1 body={"error":"prefs_locked","message":"preferences are locked"}',
    });
    const lan = d.getByLabel('Allow LAN devices (printer, NAS, IoT)');
    assert.equal(await lan.isChecked(), true);
    await lan.click();
    await d.getByText('Save failed: api 400 prefs_locked: preferences are locked').waitFor();
    await e2e.waitFor('LAN checkbox usable', () => lan.isEnabled());
    assert.equal(await lan.isChecked(), true);
    // The kept values did not change: the next save goes through with them.
    await lan.click();
    await d.getByText('LAN access disabled. Reconnect to apply.').waitFor();

    const before = world.browserOpener.opened().length;
    const pages = world.browser.pages().length;
    await d.getByRole('link', { name: 'Pellorin DNS Blocklists' }).click();
    await e2e.waitFor(
      'the blocklist page in the system browser',
      () => world.browserOpener.opened().length > before,
    );
    const url = world.browserOpener.opened().at(-1);
    assert.match(url, /^https:\/\//);
    assert.equal(new URL(page.url()).hostname, '127.0.0.1');
    assert.deepEqual(
      requested.filter((u) => !u.startsWith('http://127.0.0.1:')),
      [],
    );
    assert.equal(world.browser.pages().length, pages);
  });
});

describe('about panel', () => {
  test('the facts, and its links reach the system browser, not the page', async (t) => {
    const { app, page, requested } = await signedIn(t, 'free@norvessa.test', 'free-tier-pass');
    const about = await aboutOf(app);
    await page.keyboard.press('Control+Shift+A');
    const d = dialog(page, 'About Norvessa');
    await d.getByText('Version').waitFor();
    const facts = await d.locator('dl').innerText();
    assert.match(facts, /API\s+http:\/\/127\.0\.0\.1:\d+/);
    const built = await d.locator('dt:text-is("Built") + dd').innerText();
    // Shown as a date when known (the build recorded a commit time), else a dash.
    assert.ok(built === '—' || !/^\d{4}-\d{2}-\d{2}T/.test(built), `Built: ${built}`);

    const before = world.browserOpener.opened().length;
    const pages = world.browser.pages().length;
    for (const name of [new URL(about.home_url).host, 'Privacy policy', 'Terms of service'])
      await d.getByRole('button', { name }).click();
    await e2e.waitFor(
      'three addresses in the system browser',
      () => world.browserOpener.opened().length >= before + 3,
    );
    assert.deepEqual(world.browserOpener.opened().slice(before), [
      about.home_url,
      about.privacy_url,
      about.tos_url,
    ]);
    assert.equal(new URL(page.url()).hostname, '127.0.0.1');
    assert.deepEqual(
      requested.filter((u) => !u.startsWith('http://127.0.0.1:')),
      [],
    );
    assert.equal(world.browser.pages().length, pages);
  });
});

describe('keyboard only', () => {
  test('every panel opened, used and closed without a mouse', async (t) => {
    await resetAccount();
    const { app, page, configHome } = await signedIn(t, 'free@norvessa.test', 'free-tier-pass');
    const focusedIn = (name) =>
      page.evaluate((n) => {
        const d = [...document.querySelectorAll('[role=dialog]')].find(
          (e) =>
            e.getAttribute('aria-labelledby') &&
            document.getElementById(e.getAttribute('aria-labelledby'))?.textContent === n,
        );
        return !!d && d.contains(document.activeElement);
      }, name);
    // Presses Tab until `target` holds the focus.
    async function tabTo(target, max = 30) {
      for (let i = 0; i < max; i++) {
        await page.keyboard.press('Tab');
        if (await target.evaluate((el) => el === document.activeElement)) return;
      }
      throw new Error(`${target} not reached with Tab`);
    }

    // Settings by its shortcut; focus moves in and Tab never leaves the panel.
    await page.keyboard.press('Control+,');
    const settings = dialog(page, 'Settings');
    await settings.getByLabel('Theme').waitFor();
    assert.ok(await focusedIn('Settings'));
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await focusedIn('Settings'), `Tab ${i + 1} left the settings panel`);
    }
    await tabTo(settings.getByLabel('Theme'));
    await page.keyboard.press('ArrowDown'); // Dark → Light
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await e2e.waitFor(
      'light in the settings file',
      () => settingsFile(configHome).theme === 'light',
    );
    await tabTo(settings.getByLabel('Launch on Windows startup'));
    await page.keyboard.press('Space');
    await e2e.waitFor('the autostart entry', () => existsSync(autostartEntry(configHome)));
    // Disabled while saving, the checkbox lost the focus; it has it back once usable again.
    await e2e.waitFor('the focus back on the checkbox', () =>
      settings
        .getByLabel('Launch on Windows startup')
        .evaluate((el) => !el.disabled && el === document.activeElement),
    );
    await page.keyboard.press('Space');
    await e2e.waitFor('the autostart entry gone', () => !existsSync(autostartEntry(configHome)));
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });

    // Privacy through the settings panel's link.
    await page.keyboard.press('Control+Shift+S');
    await settings.getByLabel('Theme').waitFor();
    await tabTo(settings.getByRole('button', { name: 'Privacy (DNS + exclusions)…' }));
    await page.keyboard.press('Enter');
    const privacy = dialog(page, 'Privacy');
    await privacy.waitFor();
    assert.ok(await focusedIn('Privacy'));
    await e2e.waitFor('the preferences', () =>
      privacy.getByLabel('Block malware + ads').isEnabled(),
    );
    await tabTo(privacy.getByLabel('Block malware + ads'));
    await page.keyboard.press('Space');
    await privacy.getByText('Saved. Reconnect for the new resolver to take effect.').waitFor();
    await tabTo(privacy.getByRole('textbox', { name: 'Allowlist' }));
    await page.keyboard.type('keys.example.test');
    await page.keyboard.press('Enter');
    await privacy.getByText('keys.example.test', { exact: true }).waitFor();
    await tabTo(privacy.getByRole('button', { name: 'remove keys.example.test' }));
    await page.keyboard.press('Enter');
    await privacy.getByText('keys.example.test', { exact: true }).waitFor({ state: 'detached' });
    await tabTo(privacy.getByRole('button', { name: '+ Netflix CDN' }));
    await page.keyboard.press('Enter');
    await tabTo(privacy.getByRole('button', { name: 'Save exclusions' }));
    await page.keyboard.press('Enter');
    await privacy.getByText('Saved. Reconnect for the new exclusions to take effect.').waitFor();
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press('Shift+Tab');
      assert.ok(await focusedIn('Privacy'), `Shift+Tab ${i + 1} left the privacy panel`);
    }
    await tabTo(privacy.getByRole('button', { name: 'Close' }));
    await page.keyboard.press('Enter');
    await privacy.waitFor({ state: 'detached' });
    const prefs = await sentToAccount('PUT', '/v1/account/prefs');
    assert.equal(prefs.at(-1).excluded_cidrs.length, 5);
    assert.equal(prefs.at(-1).dns_filter_on, true);

    // About by its shortcut; its links work from the keyboard too.
    await page.keyboard.press('Control+Shift+A');
    const about = dialog(page, 'About Norvessa');
    await about.getByText('Version').waitFor();
    const before = world.browserOpener.opened().length;
    await tabTo(about.getByRole('button', { name: 'Terms of service' }));
    await page.keyboard.press('Enter');
    await e2e.waitFor(
      'the terms in the system browser',
      () => world.browserOpener.opened().length > before,
    );
    assert.equal(world.browserOpener.opened().at(-1), (await aboutOf(app)).tos_url);
    await page.keyboard.press('Escape');
    await about.waitFor({ state: 'detached' });
    // Focus is back on the page, not lost with the closed panel.
    assert.equal(await page.evaluate(() => document.activeElement?.isConnected), true);
  });
});
