import { screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { AboutInfo } from '../api/types';
import { deferred, installFakeShell } from '../test/fakeShell';
import { renderPanels } from './testHost';

const info = (over: Partial<AboutInfo> = {}): AboutInfo => ({
  version: '1.5.0',
  commit: '0123456789ab',
  build_time: '2026-12-15T10:20:30Z',
  api_base: 'http://127.0.0.1:8080',
  home_url: 'https://norvessa.net',
  privacy_url: 'https://norvessa.net/privacy',
  tos_url: 'https://norvessa.net/terms',
  ...over,
});

const dialog = () => screen.getByRole('dialog', { name: 'About Norvessa' });
const value = (label: string) => within(dialog()).getByText(label).nextElementSibling?.textContent;

describe('about panel', () => {
  it('shows Loading… until About answers, then the facts', async () => {
    const answer = deferred<AboutInfo>();
    installFakeShell({ About: () => answer.promise });
    renderPanels('about');
    expect(within(dialog()).getByText('Loading…')).toBeInTheDocument();
    answer.resolve(info());
    await waitFor(() => expect(value('Version')).toBe('1.5.0'));
    expect(value('Commit')).toBe('0123456789ab');
    expect(value('Built')).toBe(new Date(Date.UTC(2026, 11, 15, 10, 20, 30)).toLocaleString());
    expect(value('API')).toBe('http://127.0.0.1:8080');
  });

  it.each<[string, Partial<AboutInfo>, Record<string, string>]>([
    [
      'empty values',
      { version: '', commit: '', build_time: '', api_base: '' },
      { Version: '—', Commit: '—', Built: '—', API: '—' },
    ],
    [
      'a build time that is not a date',
      { build_time: '2026-12-15 10:20' },
      { Built: '2026-12-15 10:20' },
    ],
  ])('%s', async (_, over, want) => {
    installFakeShell({ About: () => info(over) });
    renderPanels('about');
    await screen.findByText('Version');
    for (const [label, v] of Object.entries(want)) expect(value(label)).toBe(v);
  });

  it('opens its three links in the system browser', async () => {
    const shell = installFakeShell({ About: () => info() });
    const { user } = renderPanels('about');
    await user.click(await screen.findByRole('button', { name: 'norvessa.net' }));
    await user.click(screen.getByRole('button', { name: 'Privacy policy' }));
    await user.click(screen.getByRole('button', { name: 'Terms of service' }));
    expect(shell.opened).toEqual([
      'https://norvessa.net',
      'https://norvessa.net/privacy',
      'https://norvessa.net/terms',
    ]);
  });

  it('keeps Loading… when About fails', async () => {
    const shell = installFakeShell({ About: () => Promise.reject(new Error('bridge: gone')) });
    renderPanels('about');
    await waitFor(() => expect(shell.count('About')).toBe(1));
    await new Promise((r) => setTimeout(r, 30));
    expect(within(dialog()).getByText('Loading…')).toBeInTheDocument();
    expect(shell.count('About')).toBe(1);
  });
});
