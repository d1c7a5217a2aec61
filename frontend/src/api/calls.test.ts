import { describe, expect, it } from 'vitest';
import { installFakeShell } from '../test/fakeShell';
import { ConnectedAt, IsLoggedIn, Login, Logout, Me } from './calls';

describe('typed calls', () => {
  it.each<[string, () => Promise<unknown>, unknown, boolean]>([
    ['a flag', IsLoggedIn, true, true],
    ['a flag given as text', IsLoggedIn, 'true', false],
    ['a record', Me, { ok: false, error: 'api: not logged in' }, true],
    ['no record', Me, undefined, false],
    ['a list for a record', Login.bind(null, 'a@example.test', 'pw'), [], false],
    ['a number', ConnectedAt, 0, true],
    ['no number', ConnectedAt, undefined, false],
    ['nothing where nothing is due', Logout, undefined, true],
  ])('checks the shape of the answer: %s', async (_, fn, answer, accepted) => {
    installFakeShell({
      IsLoggedIn: () => answer,
      Me: () => answer,
      Login: () => answer,
      ConnectedAt: () => answer,
      Logout: () => answer,
    });
    const result = fn();
    if (accepted) await expect(result).resolves.toEqual(answer ?? null);
    else await expect(result).rejects.toThrow('unexpected answer');
  });
});
