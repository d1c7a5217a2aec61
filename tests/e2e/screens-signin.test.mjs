// The sign-in screen of the real program, its page in Chromium through the dev bridge, in both
// palettes and at the window's initial and minimum sizes, and a refused sign-in: axe-core finds
// no serious or critical violation, and a screenshot of each goes to build/screenshots/. Also
// the size of the page's script.
import assert from 'node:assert/strict';
import { gzipSync } from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import {
  INITIAL,
  SIZES,
  THEMES,
  axe,
  shot,
  startWorld,
  stopWorld,
  useTheme,
  world,
} from './screens.mjs';

before(startWorld);
after(stopWorld);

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
