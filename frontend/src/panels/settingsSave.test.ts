import { describe, expect, it, vi } from 'vitest';
import type { SettingsView, ToggleResult } from '../api/types';
import { saveSettingsChange, type SettingsChange } from './settingsSave';

const shown: SettingsView = { auto_launch: false, theme: 'dark', minimize_to_tray_on_close: true };
const ok: ToggleResult = { ok: true };

function deps(autoLaunch: () => Promise<ToggleResult>, theme: () => Promise<ToggleResult>) {
  return {
    setAutoLaunch: vi.fn(autoLaunch),
    setTheme: vi.fn(theme),
    applyTheme: vi.fn(),
    messageBox: vi.fn(),
  };
}

describe('saving a settings change', () => {
  it.each<{
    name: string;
    change: SettingsChange;
    autoLaunch?: () => Promise<ToggleResult>;
    theme?: () => Promise<ToggleResult>;
    want: SettingsView | null;
    calls: [number, number];
    box?: string;
    applied?: string;
  }>([
    {
      name: 'auto-launch switched on',
      change: { auto_launch: true },
      want: { ...shown, auto_launch: true },
      calls: [1, 0],
    },
    {
      name: 'theme changed: applied at once',
      change: { theme: 'light' },
      want: { ...shown, theme: 'light' },
      calls: [0, 1],
      applied: 'light',
    },
    {
      name: 'nothing differs: nothing called',
      change: { theme: 'dark' },
      want: shown,
      calls: [0, 0],
    },
    {
      name: 'auto-launch refused',
      change: { auto_launch: true },
      autoLaunch: async () => ({ ok: false, error: 'autostart: write entry: read-only' }),
      want: null,
      calls: [1, 0],
      box: "Couldn't change auto-launch: autostart: write entry: read-only",
    },
    {
      name: 'theme refused',
      change: { theme: 'system' },
      theme: async () => ({ ok: false, error: 'settings: write: disk full' }),
      want: null,
      calls: [0, 1],
      box: "Couldn't change theme: settings: write: disk full",
    },
    {
      name: 'a refusal without a text',
      change: { theme: 'system' },
      theme: async () => ({ ok: false }),
      want: null,
      calls: [0, 1],
      box: "Couldn't change theme: ",
    },
    {
      name: 'auto-launch refused stops before the theme',
      change: { auto_launch: true, theme: 'light' },
      autoLaunch: async () => ({ ok: false, error: 'no' }),
      want: null,
      calls: [1, 0],
      box: "Couldn't change auto-launch: no",
    },
    {
      name: 'a failed call says nothing',
      change: { auto_launch: true },
      autoLaunch: () => Promise.reject(new Error('bridge: SetAutoLaunch: HTTP 500')),
      want: null,
      calls: [1, 0],
    },
  ])('$name', async (c) => {
    const d = deps(c.autoLaunch ?? (async () => ok), c.theme ?? (async () => ok));
    expect(await saveSettingsChange(shown, c.change, d)).toStrictEqual(c.want);
    expect([d.setAutoLaunch.mock.calls.length, d.setTheme.mock.calls.length]).toEqual(c.calls);
    expect(d.messageBox.mock.calls).toEqual(c.box === undefined ? [] : [[c.box]]);
    expect(d.applyTheme.mock.calls).toEqual(c.applied ? [[c.applied]] : []);
  });
});
