// The connection phase of the home screen, drawn here and changed only through `phaseReducer`.
//
//   idle ──connect/quick connect──▶ connecting ──status connected──▶ connected
//   error ──connect (button)──────▶ connecting ──refused / failed──▶ error
//   idle ──status connected──▶ connected ──status not connected──▶ idle
//   connected ──disconnect──▶ disconnecting ──call returned──▶ idle
//
// A status read is judged only when it began after the phase last changed: the cached status of
// a tunnel that was just taken down still says "connected" until it is read again, and acting
// on it would put the screen straight back to "connected". Reads and changes are ordered by one
// counter (`nextMark`), not by the clock.

export type Phase = 'idle' | 'connecting' | 'connected' | 'disconnecting' | 'error';

export interface PhaseState {
  phase: Phase;
  error: string | null;
  changedAt: number; // the mark taken when the phase last changed
}

export type PhaseAction =
  | { type: 'connect-started'; at: number }
  | { type: 'connect-refused'; error: string; at: number }
  | { type: 'disconnect-started'; at: number }
  | { type: 'disconnect-returned'; at: number }
  | { type: 'disconnect-failed'; error: string; at: number }
  | { type: 'status'; connected: boolean; readStartedAt: number; at: number };

export const initialPhase: PhaseState = { phase: 'idle', error: null, changedAt: 0 };

let mark = 0;
// A number larger than every one handed out before.
export function nextMark(): number {
  return ++mark;
}

const to = (s: PhaseState, phase: Phase, at: number, error = s.error): PhaseState =>
  s.phase === phase && s.error === error ? s : { phase, error, changedAt: at };

export function phaseReducer(s: PhaseState, a: PhaseAction): PhaseState {
  switch (a.type) {
    case 'connect-started':
      return s.phase === 'idle' || s.phase === 'error' ? to(s, 'connecting', a.at, null) : s;
    case 'connect-refused':
      return s.phase === 'connecting' ? to(s, 'error', a.at, a.error) : s;
    case 'disconnect-started':
      return s.phase === 'connected' ? to(s, 'disconnecting', a.at, null) : s;
    case 'disconnect-returned':
      return s.phase === 'disconnecting' ? to(s, 'idle', a.at) : s;
    case 'disconnect-failed':
      // Whether the tunnel is still up is unknown: back to the connected view, whose next status
      // read settles it (rule 3 moves on to "idle" when the tunnel is in fact down).
      return s.phase === 'disconnecting' ? to(s, 'connected', a.at, a.error) : s;
    case 'status': {
      if (a.readStartedAt <= s.changedAt) return s;
      if (a.connected && (s.phase === 'connecting' || s.phase === 'idle'))
        return to(s, 'connected', a.at);
      if (!a.connected && s.phase === 'connected') return to(s, 'idle', a.at, null);
      return s;
    }
  }
}

// Views of the phase that the screen's layout and shortcuts use.
export const isConnectedView = (p: Phase) => p === 'connected' || p === 'disconnecting';

export const statusLine: Record<Phase, string> = {
  connecting: 'Connecting…',
  disconnecting: 'Disconnecting…',
  idle: 'Disconnected',
  error: 'Error',
  connected: 'Connected',
};
