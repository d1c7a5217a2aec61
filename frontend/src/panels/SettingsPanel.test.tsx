import { screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { SettingsView, ToggleResult } from '../api/types';
import { deferred, installFakeShell } from '../test/fakeShell';
import { setMessageBoxForTests } from '../ui/messageBox';
import { renderPanels } from './testHost';

const settings = (over: Partial<SettingsView> = {}): SettingsView => ({
  auto_launch: false,
  theme: 'dark',
  minimize_to_tray_on_close: false,
  ...over,
});

let boxes: string[];
let restoreBox: () => void;
beforeEach(() => {
  boxes = [];
  restoreBox = setMessageBoxForTests((t) => boxes.push(t));
});
afterEach(() => restoreBox());

const dialog = () => screen.getByRole('dialog', { name: 'Settings' });

describe('settings panel', () => {
  it('shows Loading… until the settings answer, then the current values', async () => {
    const answer = deferred<SettingsView>();
    installFakeShell({ GetSettings: () => answer.promise });
    renderPanels('settings');
    expect(within(dialog()).getByText('Loading…')).toBeInTheDocument();
    expect(within(dialog()).getByRole('button', { name: 'Close' })).toBeInTheDocument();
    expect(screen.queryByLabelText('Theme')).toBeNull();

    answer.resolve(settings({ auto_launch: true, theme: 'system' }));
    expect(await screen.findByLabelText('Theme')).toHaveValue('system');
    expect(screen.getByLabelText('Launch on Windows startup')).toBeChecked();
    expect(screen.queryByText('Loading…')).toBeNull();
  });

  it('applies a new theme at once, while the panel is still open', async () => {
    const shell = installFakeShell({
      GetSettings: () => settings(),
      SetTheme: () => ({ ok: true }),
    });
    const { user } = renderPanels('settings');
    await user.selectOptions(await screen.findByLabelText('Theme'), 'light');
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe('light'));
    expect(dialog()).toBeInTheDocument();
    expect(screen.getByLabelText('Theme')).toHaveValue('light');
    expect(shell.calls.filter((c) => c.name !== 'GetSettings')).toEqual([
      { name: 'SetTheme', args: ['light'] },
    ]);
    // Only the panel's own read: the start-up settings are not asked again.
    expect(shell.count('GetSettings')).toBe(1);
  });

  it.each<[string, string, Record<string, () => unknown>, string]>([
    [
      'auto-launch',
      'Launch on Windows startup',
      { SetAutoLaunch: () => ({ ok: false, error: 'autostart: write entry: denied' }) },
      "Couldn't change auto-launch: autostart: write entry: denied",
    ],
    [
      'theme',
      'Theme',
      { SetTheme: () => ({ ok: false, error: 'settings: write: disk full' }) },
      "Couldn't change theme: settings: write: disk full",
    ],
  ])('a refused %s change shows a message box and keeps the value', async (_, label, ops, box) => {
    installFakeShell({ GetSettings: () => settings(), ...ops });
    const { user } = renderPanels('settings');
    const control = await screen.findByLabelText(label);
    if (label === 'Theme') await user.selectOptions(control, 'light');
    else await user.click(control);
    await waitFor(() => expect(boxes).toEqual([box]));
    await waitFor(() => expect(control).toBeEnabled());
    if (label === 'Theme') expect(control).toHaveValue('dark');
    else expect(control).not.toBeChecked();
    expect(document.documentElement.dataset.theme).toBeUndefined();
  });

  it('automatic reconnect reads as on when the program does not say, and switches off', async () => {
    const shell = installFakeShell({
      GetSettings: () => settings(),
      SetAutoReconnect: () => ({ ok: true }),
    });
    const { user } = renderPanels('settings');
    const box = await screen.findByLabelText('Reconnect automatically');
    expect(box).toBeChecked();
    await user.click(box);
    await waitFor(() => expect(box).not.toBeChecked());
    expect(shell.calls.filter((c) => c.name !== 'GetSettings')).toEqual([
      { name: 'SetAutoReconnect', args: [false] },
    ]);
  });

  it('a failed call leaves the value without a message, and the controls usable again', async () => {
    installFakeShell({
      GetSettings: () => settings(),
      SetAutoLaunch: () => Promise.reject(new Error('bridge: SetAutoLaunch: HTTP 500')),
    });
    const { user } = renderPanels('settings');
    const box = await screen.findByLabelText('Launch on Windows startup');
    await user.click(box);
    await waitFor(() => expect(box).toBeEnabled());
    expect(box).not.toBeChecked();
    expect(boxes).toEqual([]);
  });

  it('disables both controls while saving', async () => {
    const pending = deferred<ToggleResult>();
    const shell = installFakeShell({
      GetSettings: () => settings(),
      SetAutoLaunch: () => pending.promise,
      SetTheme: () => ({ ok: true }),
    });
    const { user } = renderPanels('settings');
    const box = await screen.findByLabelText('Launch on Windows startup');
    await user.click(box);
    await waitFor(() => expect(screen.getByLabelText('Theme')).toBeDisabled());
    expect(box).toBeDisabled();
    // The new value shows at once, marked as on its way, instead of snapping back.
    expect(box).toBeChecked();
    expect(within(dialog()).getByRole('status')).toHaveTextContent('Saving…');
    pending.resolve({ ok: true });
    await waitFor(() => expect(box).toBeChecked());
    expect(box).toBeEnabled();
    expect(shell.count('SetAutoLaunch')).toBe(1);
    expect(shell.count('SetTheme')).toBe(0);
    expect(within(dialog()).queryByRole('status')).toBeNull();
  });

  it('shows a theme on its way, and the old one again when it is refused', async () => {
    const answer = deferred<ToggleResult>();
    installFakeShell({ GetSettings: () => settings(), SetTheme: () => answer.promise });
    const { user } = renderPanels('settings');
    const select = await screen.findByLabelText('Theme');
    await user.selectOptions(select, 'light');
    expect(select).toHaveValue('light');
    expect(within(dialog()).getByRole('status')).toHaveTextContent('Saving…');
    answer.resolve({ ok: false, error: 'settings: write: disk full' });
    await waitFor(() => expect(select).toHaveValue('dark'));
    expect(within(dialog()).queryByRole('status')).toBeNull();
  });

  it.each([
    ['Privacy (DNS + exclusions)…', 'Privacy'],
    ['About Norvessa…', 'About Norvessa'],
  ])('"%s" closes settings and opens its panel', async (link, title) => {
    installFakeShell({
      GetSettings: () => settings(),
      GetPrivacyPrefs: () => new Promise(() => {}),
      GetAllowlist: () => new Promise(() => {}),
      About: () => new Promise(() => {}),
    });
    const { user } = renderPanels('settings');
    await user.click(await screen.findByRole('button', { name: link }));
    expect(screen.getByRole('dialog', { name: title })).toBeInTheDocument();
    expect(screen.queryByRole('dialog', { name: 'Settings' })).toBeNull();
  });

  it('reads again on every opening and shows nothing from the last one meanwhile', async () => {
    let answer = deferred<SettingsView>();
    const shell = installFakeShell({ GetSettings: () => answer.promise });
    const { user } = renderPanels();
    await user.click(screen.getByRole('button', { name: 'open settings' }));
    answer.resolve(settings({ theme: 'light' }));
    expect(await screen.findByLabelText('Theme')).toHaveValue('light');
    await user.click(within(dialog()).getByRole('button', { name: 'Close' }));

    answer = deferred<SettingsView>();
    await user.click(screen.getByRole('button', { name: 'open settings' }));
    expect(within(dialog()).getByText('Loading…')).toBeInTheDocument();
    expect(screen.queryByLabelText('Theme')).toBeNull();
    answer.resolve(settings({ theme: 'system' }));
    expect(await screen.findByLabelText('Theme')).toHaveValue('system');
    expect(shell.count('GetSettings')).toBe(2);
  });
});
