import { describe, expect, it } from 'vitest';
import { initialPhase, phaseReducer, type Phase, type PhaseAction, type PhaseState } from './phase';

const at = (phase: Phase, changedAt = 10, error: string | null = null): PhaseState => ({
  phase,
  error,
  changedAt,
});
const status = (connected: boolean, readStartedAt: number): PhaseAction => ({
  type: 'status',
  connected,
  readStartedAt,
  at: 99,
});

describe('phase reducer', () => {
  it.each<[string, PhaseState, PhaseAction, Phase, string | null]>([
    ['connect from idle', at('idle'), { type: 'connect-started', at: 11 }, 'connecting', null],
    [
      'connect from error clears it',
      at('error', 10, 'boom'),
      { type: 'connect-started', at: 11 },
      'connecting',
      null,
    ],
    [
      'no connect while connected',
      at('connected'),
      { type: 'connect-started', at: 11 },
      'connected',
      null,
    ],
    ['refusal', at('connecting'), { type: 'connect-refused', error: 'no', at: 11 }, 'error', 'no'],
    [
      'late refusal after the tunnel came up',
      at('connected'),
      { type: 'connect-refused', error: 'no', at: 11 },
      'connected',
      null,
    ],
    ['status up completes a connect', at('connecting'), status(true, 11), 'connected', null],
    ['status up follows from idle', at('idle'), status(true, 11), 'connected', null],
    ['status down follows from connected', at('connected'), status(false, 11), 'idle', null],
    ['status down leaves connecting', at('connecting'), status(false, 11), 'connecting', null],
    ['status up ends an error', at('error', 10, 'x'), status(true, 11), 'connected', null],
    ['status down leaves error', at('error', 10, 'x'), status(false, 11), 'error', 'x'],
    ['status up ends a stall', at('stalled'), status(true, 11), 'connected', null],
    ['status down leaves a stall', at('stalled'), status(false, 11), 'stalled', null],
    [
      'a reconnect shows from connected',
      at('connected'),
      { ...status(true, 11), reconnecting: true } as PhaseAction,
      'reconnecting',
      null,
    ],
    [
      'a reconnect shows from idle',
      at('idle'),
      { ...status(false, 11), reconnecting: true } as PhaseAction,
      'reconnecting',
      null,
    ],
    ['a reconnect done', at('reconnecting'), status(true, 11), 'connected', null],
    ['a reconnect ended', at('reconnecting'), status(false, 11), 'idle', null],
    [
      'the overdue connect stalls',
      { ...at('connecting'), returned: true },
      { type: 'connect-overdue', at: 11 },
      'stalled',
      null,
    ],
    [
      'a connect still in flight is not overdue',
      at('connecting'),
      { type: 'connect-overdue', at: 11 },
      'connecting',
      null,
    ],
    [
      'disconnect while connecting',
      at('connecting'),
      { type: 'disconnect-started', at: 11 },
      'disconnecting',
      null,
    ],
    [
      'disconnect while stalled',
      at('stalled'),
      { type: 'disconnect-started', at: 11 },
      'disconnecting',
      null,
    ],
    [
      'disconnect while reconnecting',
      at('reconnecting'),
      { type: 'disconnect-started', at: 11 },
      'disconnecting',
      null,
    ],
    [
      'status up leaves disconnecting',
      at('disconnecting'),
      status(true, 11),
      'disconnecting',
      null,
    ],
    ['a read begun before the change is ignored (up)', at('idle'), status(true, 10), 'idle', null],
    [
      'a read begun before the change is ignored (down)',
      at('connected'),
      status(false, 9),
      'connected',
      null,
    ],
    ['disconnect', at('connected'), { type: 'disconnect-started', at: 11 }, 'disconnecting', null],
    ['no disconnect while idle', at('idle'), { type: 'disconnect-started', at: 11 }, 'idle', null],
    [
      'disconnect returns',
      at('disconnecting'),
      { type: 'disconnect-returned', at: 11 },
      'idle',
      null,
    ],
    [
      'disconnect call fails',
      at('disconnecting'),
      { type: 'disconnect-failed', error: 'gone', at: 11 },
      'connected',
      'gone',
    ],
    ['a drop clears that error', at('connected', 10, 'gone'), status(false, 11), 'idle', null],
  ])('%s', (_, from, action, phase, error) => {
    const next = phaseReducer(from, action);
    expect([next.phase, next.error]).toEqual([phase, error]);
    if (next !== from) expect(next.changedAt).toBe(action.at);
  });

  it('does not flicker back to connected on the stale status after a disconnect', () => {
    let s = phaseReducer(initialPhase, status(true, 1)); // at start, the tunnel is already up
    expect(s.phase).toBe('connected');
    s = phaseReducer(s, { type: 'disconnect-started', at: 20 });
    s = phaseReducer(s, { type: 'disconnect-returned', at: 30 });
    s = phaseReducer(s, status(true, 5)); // the cached answer, read long before
    expect(s.phase).toBe('idle');
    s = phaseReducer(s, status(false, 31));
    expect(s.phase).toBe('idle');
    s = phaseReducer(s, status(true, 32)); // brought up from the tray
    expect(s.phase).toBe('connected');
  });
});
