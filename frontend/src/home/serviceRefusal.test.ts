import { describe, expect, it } from 'vitest';
import { connectErrorText, refusedForGroup } from './serviceRefusal';

const sock = '/run/norvessa/tunnel.sock';

describe('refusedForGroup', () => {
  it.each([
    [`svcclient: dial ${sock}: open ${sock}: permission denied`, true],
    [`svcclient: dial ${sock}: open ${sock}: no such file or directory`, false],
    [`svcclient: dial ${sock}: open ${sock}: connection refused`, false],
    [`svcclient: recv ping: permission denied`, false],
    ['tunnel: busy; another connect/disconnect in flight', false],
    ['', false],
    [undefined, false],
  ])('%s → %s', (text, want) => {
    expect(refusedForGroup(text)).toBe(want);
  });

  it('leaves other connect errors as they are', () => {
    expect(connectErrorText('no reachable exits')).toBe('no reachable exits');
    expect(connectErrorText(`svcclient: dial ${sock}: open ${sock}: permission denied`)).toContain(
      'sudo adduser $USER norvessa',
    );
  });
});
