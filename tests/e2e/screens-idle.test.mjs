// Every screen and panel of the real program signed in and idle, its page in Chromium through
// the dev bridge, in both palettes and at the window's initial (420×640) and minimum (380×560)
// sizes: axe-core finds no serious or critical violation, what must be seen without scrolling is
// checked by where it is drawn, and a screenshot of each view goes to build/screenshots/.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  INITIAL,
  MINIMUM,
  SIZES,
  THEMES,
  axe,
  foldHolds,
  panel,
  picker,
  shot,
  signIn,
  startWorld,
  stopWorld,
  tunnelAdmin,
  unknownLoadIsVisible,
  untilStatus,
  useTheme,
  world,
} from './screens.mjs';

before(startWorld);
after(stopWorld);

describe('signed in, idle', () => {
  before(signIn);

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
      return { inside: b.right <= li.right + 0.5, rowLines: li.height > b.height * 1.5 };
    });
    assert.deepEqual(row, { inside: true, rowLines: true });
    await remove.click();
    await privacy.getByText(domain).waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
    await page.setViewportSize(INITIAL);
  });
});
