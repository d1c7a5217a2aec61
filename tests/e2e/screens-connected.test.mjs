// The screens of the real program while it connects, is connected and disconnects, and after a
// refused connect: the same checks as the idle screens (axe-core, the fold by element positions,
// screenshots in both palettes and sizes into build/screenshots/).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  INITIAL,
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
  untilStatus,
  useTheme,
  world,
} from './screens.mjs';

before(startWorld);
after(stopWorld);

describe('signed in, connected', () => {
  before(signIn);

  test('connecting', async (t) => {
    const { page } = world;
    await tunnelAdmin({ cmd: 'drop' });
    await useTheme(page, 'dark');
    await picker(page).waitFor({ timeout: 20000 });

    // Held answers keep "Connecting…" and "Disconnecting…" on screen long enough to measure.
    await tunnelAdmin({ cmd: 'fault', mode: 'none', delay_ms: 4000, kinds: ['connect'] });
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
    await tunnelAdmin({ cmd: 'fault', mode: 'none', delay_ms: 4000, kinds: ['disconnect'] });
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
