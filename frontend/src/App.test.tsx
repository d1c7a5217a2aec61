import { fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from './App';
import { deferred, installFakeShell } from './test/fakeShell';
import { renderWithData } from './test/render';

const me = {
  ok: true,
  user: { id: 'u1', email: 'ana@example.test', tier: 'free', email_verified: true, created_at: '' },
};

function shellWith(overrides: Record<string, (...args: unknown[]) => unknown> = {}) {
  return installFakeShell({
    IsLoggedIn: () => false,
    GetSettings: () => ({ auto_launch: false, theme: 'dark', minimize_to_tray_on_close: false }),
    Login: () => ({ ok: true }),
    Logout: () => undefined,
    Me: () => me,
    ...overrides,
  });
}

function preferLight(light: boolean | undefined) {
  window.matchMedia = ((query: string) => ({
    matches: light === true && query === '(prefers-color-scheme: light)',
  })) as typeof window.matchMedia;
}

afterEach(() => {
  // @ts-expect-error jsdom has no matchMedia of its own
  delete window.matchMedia;
});

describe('start of the page', () => {
  it('shows the splash until IsLoggedIn answers, asking for the settings at the same time', async () => {
    const answer = deferred<boolean>();
    const shell = shellWith({ IsLoggedIn: () => answer.promise });
    renderWithData(<App />);

    expect(screen.getByRole('heading', { name: 'Norvessa' })).toBeInTheDocument();
    expect(screen.getByText('Loading…')).toBeInTheDocument();
    await waitFor(() =>
      expect(shell.calls.map((c) => c.name).sort()).toEqual(['GetSettings', 'IsLoggedIn']),
    );

    answer.resolve(false);
    expect(await screen.findByRole('button', { name: 'Log in' })).toBeInTheDocument();
    expect(screen.queryByText('Loading…')).toBeNull();
  });

  it('keeps the splash when IsLoggedIn fails', async () => {
    const shell = shellWith({ IsLoggedIn: () => Promise.reject(new Error('shell gone')) });
    renderWithData(<App />);
    await waitFor(() => expect(shell.count('IsLoggedIn')).toBe(1));
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.getByText('Loading…')).toBeInTheDocument();
    expect(shell.count('IsLoggedIn')).toBe(1);
  });

  it('keeps calling the program while the browser believes it is offline', async () => {
    const shell = shellWith({ IsLoggedIn: () => true });
    const user = userEvent.setup();
    renderWithData(<App />);
    await screen.findByText('ana@example.test · free');
    window.dispatchEvent(new Event('offline'));
    try {
      await user.click(screen.getByRole('button', { name: 'Log out' }));
      expect(await screen.findByLabelText('Email')).toBeInTheDocument();
      expect(shell.count('Logout')).toBe(1);
    } finally {
      window.dispatchEvent(new Event('online'));
    }
  });

  it('switches between home and sign-in without asking IsLoggedIn again', async () => {
    const shell = shellWith({ IsLoggedIn: () => true });
    const user = userEvent.setup();
    renderWithData(<App />);

    expect(await screen.findByText('ana@example.test · free')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Log out' }));
    await user.type(await screen.findByLabelText('Email'), 'ana@example.test');
    await user.type(screen.getByLabelText('Password'), 'secret{Enter}');
    expect(await screen.findByRole('button', { name: 'Log out' })).toBeInTheDocument();

    expect(shell.count('IsLoggedIn')).toBe(1);
    expect(shell.count('Logout')).toBe(1);
    expect(shell.count('Me')).toBe(2); // read again each time the home screen is shown
  });

  it("never shows the previous account's reads to the next one", async () => {
    const next = deferred<unknown>();
    const answers: (() => unknown)[] = [() => me, () => next.promise];
    shellWith({ IsLoggedIn: () => true, Me: () => answers.shift()!() });
    const user = userEvent.setup();
    renderWithData(<App />);
    await user.click(await screen.findByRole('button', { name: 'Log out' }));
    await user.type(await screen.findByLabelText('Email'), 'bo@example.test');
    await user.type(screen.getByLabelText('Password'), 'secret{Enter}');
    await screen.findByRole('button', { name: 'Log out' });
    expect(screen.queryByText(/ana@example\.test/)).toBeNull();

    next.resolve({ ok: true, user: { ...me.user, email: 'bo@example.test', tier: 'plus' } });
    expect(await screen.findByText('bo@example.test · plus')).toBeInTheDocument();
  });

  it('stays on the home screen when Logout cannot be delivered', async () => {
    shellWith({ IsLoggedIn: () => true, Logout: () => Promise.reject(new Error('shell gone')) });
    const user = userEvent.setup();
    renderWithData(<App />);
    await user.click(await screen.findByRole('button', { name: 'Log out' }));
    expect(await screen.findByRole('button', { name: 'Log out' })).toBeEnabled();
    expect(screen.queryByLabelText('Email')).toBeNull();
  });

  it('acts on "open-settings" only on the home screen, also for one raised on the sign-in screen', async () => {
    const shell = shellWith();
    const user = userEvent.setup();
    renderWithData(<App />);
    await screen.findByRole('button', { name: 'Log in' });
    shell.emit('open-settings');
    expect(screen.queryByRole('dialog')).toBeNull();

    // The window keeps an event nobody listens to for the next subscriber: the sign-in screen
    // takes it, so it does not open the settings after signing in.
    await user.type(screen.getByLabelText('Email'), 'ana@example.test');
    await user.type(screen.getByLabelText('Password'), 'secret{Enter}');
    await screen.findByRole('button', { name: 'Log out' });
    await new Promise((r) => setTimeout(r, 30));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(shell.subscribers('open-settings')).toBe(1);

    shell.emit('open-settings');
    const panel = await screen.findByRole('dialog', { name: 'Settings' });
    fireEvent.click(panel);
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    fireEvent.click(panel.parentElement!);
    expect(screen.queryByRole('dialog')).toBeNull();

    // Signed out, the event is taken and dropped again.
    await user.click(screen.getByRole('button', { name: 'Log out' }));
    await screen.findByRole('button', { name: 'Log in' });
    shell.emit('open-settings');
    await new Promise((r) => setTimeout(r, 30));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('opens the settings for an "open-settings" raised while the page was still starting', async () => {
    const answer = deferred<boolean>();
    const shell = shellWith({ IsLoggedIn: () => answer.promise });
    renderWithData(<App />);
    shell.emit('open-settings');
    answer.resolve(true);
    expect(await screen.findByRole('dialog', { name: 'Settings' })).toBeInTheDocument();
  });

  it.each<[string, boolean | undefined, string]>([
    ['system', true, 'light'],
    ['system', false, 'dark'],
    ['system', undefined, 'dark'],
    ['light', false, 'light'],
    ['dark', true, 'dark'],
  ])('applies the stored theme %s (prefers light: %s) as %s', async (theme, light, expected) => {
    preferLight(light);
    if (light === undefined) {
      // @ts-expect-error an environment without media queries
      delete window.matchMedia;
    }
    shellWith({
      GetSettings: () => ({ auto_launch: false, theme, minimize_to_tray_on_close: false }),
    });
    renderWithData(<App />);
    await waitFor(() => expect(document.documentElement.getAttribute('data-theme')).toBe(expected));
  });

  it('leaves the dark default when GetSettings fails', async () => {
    preferLight(true);
    const shell = shellWith({ GetSettings: () => Promise.reject(new Error('shell gone')) });
    renderWithData(<App />);
    await screen.findByRole('button', { name: 'Log in' });
    expect(shell.count('GetSettings')).toBe(1);
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
  });
});
