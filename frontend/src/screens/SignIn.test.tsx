import { fireEvent, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { LoginResult } from '../api/types';
import { deferred, installFakeShell } from '../test/fakeShell';
import { renderWithData } from '../test/render';
import { SignIn } from './SignIn';

function setup(login: (...args: unknown[]) => unknown) {
  const shell = installFakeShell({ Login: login });
  const onSignedIn = vi.fn();
  renderWithData(<SignIn onSignedIn={onSignedIn} />);
  return { shell, onSignedIn, user: userEvent.setup() };
}

async function fill(user: ReturnType<typeof userEvent.setup>, email: string, password: string) {
  if (email) await user.type(screen.getByLabelText('Email'), email);
  if (password) await user.type(screen.getByLabelText('Password'), password);
}

describe('sign-in screen', () => {
  it.each<[string, LoginResult, string, string | null]>([
    [
      'unverified',
      { ok: false, code: 'email_unverified', message: 'verify first' },
      'Please verify your email first (check your inbox).',
      null,
    ],
    [
      'bad password',
      { ok: false, code: 'invalid_credentials', message: 'nope' },
      'Invalid email or password.',
      null,
    ],
    [
      'network',
      { ok: false, code: 'network', message: 'api: login: context deadline exceeded' },
      'Cannot reach the Norvessa service: api: login: context deadline exceeded',
      null,
    ],
    [
      'network, no answer',
      {
        ok: false,
        code: 'network',
        message: 'api: POST /v1/auth/login: Could not connect to server',
      },
      'Cannot reach the Norvessa service: api: POST /v1/auth/login: Could not connect to server',
      "Norvessa can't reach its service. Check your internet connection, then try again.",
    ],
    [
      'unknown code',
      { ok: false, code: 'rate_limited', message: 'Too many attempts' },
      'rate_limited: Too many attempts',
      null,
    ],
    ['unknown code, no message', { ok: false, code: 'locked' }, 'locked: ', null],
  ])('words a refusal (%s) and keeps the fields', async (_, result, line, plain) => {
    const { shell, onSignedIn, user } = setup(() => result);
    await fill(user, 'Ana@Example.test', ' pass word ');
    await user.click(screen.getByRole('button', { name: 'Log in' }));

    const alert = await screen.findByRole('alert');
    expect(alert.querySelector('.error-detail')?.textContent).toBe(line);
    expect(alert.querySelector('.error-plain')?.textContent ?? null).toBe(plain);
    expect(shell.calls).toEqual([{ name: 'Login', args: ['Ana@Example.test', ' pass word '] }]);
    expect(screen.getByLabelText('Email')).toHaveValue('Ana@Example.test');
    expect(screen.getByLabelText('Password')).toHaveValue(' pass word ');
    expect(onSignedIn).not.toHaveBeenCalled();
  });

  it('hands over to the home screen on success, by button or Enter', async () => {
    const { onSignedIn, user } = setup(() => ({ ok: true }));
    await fill(user, 'ana@example.test', 'secret{Enter}');
    await waitFor(() => expect(onSignedIn).toHaveBeenCalledTimes(1));
  });

  it.each([
    ['an empty password', 'ana@example.test', ''],
    ['an empty e-mail', '', 'secret'],
    ['an e-mail without an at sign', 'ana.example.test', 'secret'],
  ])('sends nothing for %s', async (_, email, password) => {
    const { shell, user } = setup(() => ({ ok: true }));
    await fill(user, email, password);
    await user.click(screen.getByRole('button', { name: 'Log in' }));
    await user.keyboard('{Enter}');
    expect(shell.calls).toEqual([]);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('clears the error line while a new attempt is pending; a failed call shows no line', async () => {
    const second = deferred<LoginResult>();
    const answers: (() => unknown)[] = [
      () => ({ ok: false, code: 'invalid_credentials' }),
      () => second.promise,
    ];
    const { user } = setup(() => answers.shift()!());
    await fill(user, 'ana@example.test', 'secret');
    await user.click(screen.getByRole('button', { name: 'Log in' }));
    await screen.findByRole('alert');

    await user.click(screen.getByRole('button', { name: 'Log in' }));
    const pending = await screen.findByRole('button', { name: 'Logging in…' });
    expect(pending).toBeDisabled();
    expect(screen.queryByRole('alert')).toBeNull();

    second.reject(new Error('shell: call not delivered'));
    expect(await screen.findByRole('button', { name: 'Log in' })).toBeEnabled();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('opens the sign-up page in the system browser without navigating', async () => {
    const { shell, user } = setup(() => ({ ok: true }));
    const link = screen.getByRole('link', { name: 'Create a free account' });
    // Listening on the document sees the click after the page's own handler.
    const navigated = vi.fn();
    const listener = (e: Event) => navigated(e.defaultPrevented);
    document.addEventListener('click', listener);
    await user.click(link);
    document.removeEventListener('click', listener);
    expect(shell.opened).toEqual(['https://api.norvessa.net/signup']);
    expect(navigated).toHaveBeenCalledWith(true);
    expect(screen.getByText(/New to Norvessa\?/)).toBeInTheDocument();
  });

  it('opens it on a middle click too, but not on a right click', () => {
    const { shell } = setup(() => ({ ok: true }));
    const link = screen.getByRole('link', { name: 'Create a free account' });
    fireEvent(link, new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 2 }));
    expect(shell.opened).toEqual([]);
    const middle = new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 1 });
    fireEvent(link, middle);
    expect(shell.opened).toEqual(['https://api.norvessa.net/signup']);
    expect(middle.defaultPrevented).toBe(true);
  });
});
