import { describe, expect, it } from 'vitest';
import { failureKind, type FailureKind, type Where } from './plainWords';

describe('plain words for failures', () => {
  it.each<[string, Where, FailureKind | null]>([
    // The tunnel service: missing, answering badly, refusing in its own words.
    [
      'svcclient: dial /run/norvessa/tunnel.sock: open: no such file or directory',
      'connect',
      'service-missing',
    ],
    [
      'svcclient: dial \\\\.\\pipe\\Norvessa: context deadline exceeded',
      'connect',
      'service-missing',
    ],
    [
      'svcclient: dial /run/norvessa/tunnel.sock: open /run/norvessa/tunnel.sock: permission denied',
      'connect',
      'service-not-in-group',
    ],
    [
      'svcclient: dial /run/norvessa/tunnel.sock: open /run/norvessa/tunnel.sock: permission denied',
      'other',
      'service-not-in-group',
    ],
    ['svcclient: recv connect: EOF', 'connect', 'service-not-answering'],
    ['svcclient: send connect: i/o timeout', 'connect', 'service-not-answering'],
    ['svcapi: frame too large: 9999999 > 4194304', 'connect', 'service-not-answering'],
    ['driver not installed', 'connect', 'service-refused'],
    ['driver not installed', 'other', null],
    ['tunnel already active; disconnect first', 'connect', null],
    ['tunnel: busy; another connect/disconnect in flight', 'connect', null],
    ['Connect failed', 'connect', null],
    // Exits, the account service and the session.
    ['no reachable exits', 'connect', 'no-reachable-exits'],
    [
      'tunnel: /v1/connect: api: POST /v1/connect: Could not connect to server',
      'connect',
      'account-unreachable',
    ],
    [
      'Cannot reach the Norvessa service: api: POST /v1/auth/login: Timeout was reached',
      'other',
      'account-unreachable',
    ],
    [
      'Save failed: api: PUT /v1/prefs/device: Could not resolve host',
      'other',
      'account-unreachable',
    ],
    ['api: decode /v1/servers: unexpected end of input', 'other', null],
    ['tunnel: /v1/connect: api: not logged in', 'connect', 'session-expired'],
    ['tunnel: /v1/connect: api 401 unauthorized: token expired', 'connect', 'session-expired'],
    ['Last check: api 503 : ', 'other', null],
    ['bridge: gone', 'connect', null],
    ['', 'connect', null],
  ])('%s (%s) is %s', (text, where, kind) => {
    expect(failureKind(text, where)).toBe(kind);
  });
});
