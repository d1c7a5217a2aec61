// The connection phase of the home screen, drawn here and changed only through `phaseReducer`.
//
//   idle ──connect/quick connect──▶ connecting ──status connected──▶ connected
//   error ──connect (button)──────▶ connecting ──refused / failed──▶ error
//   idle ──status connected──▶ connected ──status not connected──▶ idle
//   connected ──disconnect──▶ disconnecting ──call returned──▶ idle
//   connecting ──returned ok, no tunnel after 10 s──▶ stalled ──status connected──▶ connected
//   any but disconnecting ──status reconnecting──▶ reconnecting ──status connected──▶ connected
//   reconnecting ──status neither──▶ idle
//   error ──status connected──▶ connected
//   connecting, stalled, reconnecting ──disconnect──▶ disconnecting
//
// "stalled" takes the status's word ("Disconnected") while it keeps reading it, and offers
// Disconnect: a connect the program reported done may have left the kill switch on.
//
// A status read is judged only when it began after the phase last changed: the cached status of
// a tunnel that was just taken down still says "connected" until it is read again, and acting
// on it would put the screen straight back to "connected". Reads and changes are ordered by one
// counter (`nextMark`), not by the clock.

export type Phase =
  'idle' | 'connecting' | 'connected' | 'disconnecting' | 'error' | 'stalled' | 'reconnecting';

export interface PhaseState {
  phase: Phase;
  error: string | null;
  changedAt: number; // the mark taken when the phase last changed
  returned?: boolean; // "connecting": the call returned ok, the tunnel is awaited
}

// How long "Connecting…" waits for the status to agree with a connect that returned ok.
export const connectOverdueMs = 10_000;

export type PhaseAction =
  | { type: 'connect-started'; at: number }
  | { type: 'connect-refused'; error: string; at: number }
  | { type: 'connect-returned'; at: number }
  | { type: 'connect-overdue'; at: number }
  | { type: 'disconnect-started'; at: number }
  | { type: 'disconnect-returned'; at: number }
  | { type: 'disconnect-failed'; error: string; at: number }
  | {
      type: 'status';
      connected: boolean;
      reconnecting?: boolean;
      readStartedAt: number;
      at: number;
    };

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
    case 'connect-returned':
      return s.phase === 'connecting' ? { ...s, returned: true } : s;
    case 'connect-overdue':
      return s.phase === 'connecting' && s.returned ? to(s, 'stalled', a.at) : s;
    case 'disconnect-started':
      return disconnectable.includes(s.phase) ? to(s, 'disconnecting', a.at, null) : s;
    case 'disconnect-returned':
      return s.phase === 'disconnecting' ? to(s, 'idle', a.at) : s;
    case 'disconnect-failed':
      // Whether the tunnel is still up is unknown: back to the connected view, whose next status
      // read settles it (rule 3 moves on to "idle" when the tunnel is in fact down).
      return s.phase === 'disconnecting' ? to(s, 'connected', a.at, a.error) : s;
    case 'status': {
      if (a.readStartedAt <= s.changedAt) return s;
      if (a.reconnecting)
        return s.phase === 'disconnecting' || s.phase === 'connecting'
          ? s
          : to(s, 'reconnecting', a.at, null);
      if (a.connected && s.phase !== 'disconnecting' && s.phase !== 'connected')
        return to(s, 'connected', a.at, null);
      if (!a.connected && (s.phase === 'connected' || s.phase === 'reconnecting'))
        return to(s, 'idle', a.at, null);
      return s;
    }
  }
}

const disconnectable: Phase[] = ['connected', 'connecting', 'stalled', 'reconnecting'];

// Views of the phase that the screen's layout and shortcuts use: the connected view offers
// Disconnect in place of Connect.
export const isConnectedView = (p: Phase) =>
  p === 'connected' || p === 'disconnecting' || p === 'stalled' || p === 'reconnecting';

// The phases in which the screen reads the tunnel's status every 2 s.
export const pollsStatus = (p: Phase) => p !== 'idle' && p !== 'disconnecting';

export const statusLine: Record<Phase, string> = {
  connecting: 'Connecting…',
  disconnecting: 'Disconnecting…',
  idle: 'Disconnected',
  error: 'Error',
  connected: 'Connected',
  stalled: 'Disconnected',
  reconnecting: 'Reconnecting…',
};
