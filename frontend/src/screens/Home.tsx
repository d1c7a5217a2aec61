// The signed-in screen: the account, the tunnel service's presence, the connection card with its
// status, figures and connect or disconnect button, the exit picker, the verification card,
// "Log out" and the panels. The screen keeps its own connection phase (home/phase.ts) and
// reconciles it with the tunnel status it reads.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useReducer, useRef, useState } from 'react';
import {
  Connect,
  Disconnect,
  GetTunnelStatus,
  IsWireGuardInstalled,
  Logout,
  Me,
  ProbeServers,
  QuickConnect,
} from '../api/calls';
import { markOutdated, queryKeys } from '../data/queryClient';
import { useBridgeEvent } from '../data/useBridgeEvent';
import { ConnectionFigures } from '../home/ConnectionFigures';
import { ExitPicker } from '../home/ExitPicker';
import {
  connectOverdueMs,
  initialPhase,
  isConnectedView,
  nextMark,
  phaseReducer,
  pollsStatus,
  statusLine,
} from '../home/phase';
import { shortcutFor } from '../home/shortcuts';
import { TunnelHealth } from '../home/TunnelHealth';
import { VerificationCard, type Results as Measured } from '../home/VerificationCard';
import { Panels, type PanelName } from '../panels';
import { ErrorText } from '../ui/ErrorText';
import { anyLayerOpen } from '../ui/layers';
import { failureKind, plainSentence } from '../ui/plainWords';

interface Props {
  onSignedOut: () => void;
}

// Each status answer carries the mark taken when its read began.
async function readStatus() {
  const readStartedAt = nextMark();
  return { status: await GetTunnelStatus(), readStartedAt };
}

type ConnectHow = { quick: true } | { quick: false; id: string };

export function Home({ onSignedOut }: Props) {
  const client = useQueryClient();
  const [state, dispatch] = useReducer(phaseReducer, initialPhase);
  const { phase, error } = state;
  const [selected, setSelected] = useState<string | null>(null);
  const [panel, setPanel] = useState<PanelName | null>(null);
  // The text of the last refused connect: the tunnel service's own words may be in it.
  const [refusal, setRefusal] = useState<string | null>(null);
  const [measured, setMeasured] = useState<Measured>({});

  const me = useQuery({ queryKey: queryKeys.me, queryFn: Me });
  const probed = useQuery({
    queryKey: queryKeys.serversProbed,
    queryFn: ProbeServers,
    refetchInterval: phase === 'idle' ? 30_000 : false,
  });
  const installed = useQuery({
    queryKey: queryKeys.wgInstalled,
    queryFn: IsWireGuardInstalled,
    refetchInterval: (q) => (q.state.data === false ? 5_000 : false),
  });
  const status = useQuery({
    queryKey: queryKeys.tunnelStatus,
    queryFn: readStatus,
    refetchInterval: pollsStatus(phase) ? 2_000 : false,
  });

  const available = installed.data ?? true;
  const exits = probed.data?.ok ? (probed.data.results ?? []) : [];
  const connectedView = isConnectedView(phase);
  // A choice that the latest probe no longer lists cannot be connected to.
  const chosen = exits.find((e) => e.server.id === selected);

  // Rule 1: the fastest exit is the default choice.
  const firstExit = exits[0]?.server.id;
  useEffect(() => {
    if (selected === null && firstExit !== undefined) setSelected(firstExit);
  }, [selected, firstExit]);

  // Rules 2 and 3: follow the tunnel, judging only reads begun after the last change of phase.
  const latest = status.data;
  useEffect(() => {
    if (latest)
      dispatch({
        type: 'status',
        connected: latest.status.connected === true,
        reconnecting: latest.status.reconnecting === true,
        readStartedAt: latest.readStartedAt,
        at: nextMark(),
      });
  }, [latest]);

  // A connect that returned ok while the status keeps saying otherwise does not hold the
  // screen at "Connecting…" for ever.
  useEffect(() => {
    if (phase !== 'connecting' || !state.returned) return;
    const overdue = () => dispatch({ type: 'connect-overdue', at: nextMark() });
    const id = setTimeout(overdue, connectOverdueMs);
    return () => clearTimeout(id);
  }, [phase, state.returned]);

  // Rule 4.
  useBridgeEvent('open-settings', () => setPanel('settings'));

  // A connection, made here or elsewhere, has just added its exit to the recents.
  useEffect(() => {
    if (phase === 'connected') void markOutdated(client, queryKeys.places);
  }, [phase, client]);

  const statusOutdated = () => void markOutdated(client, queryKeys.tunnelStatus);

  const connect = useMutation({
    mutationFn: (how: ConnectHow) => (how.quick ? QuickConnect() : Connect(how.id)),
    onMutate: () => {
      setRefusal(null);
      dispatch({ type: 'connect-started', at: nextMark() });
    },
    onSuccess: (r, how) => {
      if (!r.ok) {
        const fallback = how.quick ? 'Quick Connect failed' : 'Connect failed';
        setRefusal(r.error || fallback);
        dispatch({ type: 'connect-refused', error: r.error || fallback, at: nextMark() });
      } else {
        dispatch({ type: 'connect-returned', at: nextMark() });
      }
    },
    onError: (err) => dispatch({ type: 'connect-refused', error: messageOf(err), at: nextMark() }),
    onSettled: statusOutdated,
  });
  const disconnect = useMutation({
    mutationFn: Disconnect,
    onMutate: () => dispatch({ type: 'disconnect-started', at: nextMark() }),
    onSuccess: () => dispatch({ type: 'disconnect-returned', at: nextMark() }),
    onError: (err) =>
      dispatch({ type: 'disconnect-failed', error: messageOf(err), at: nextMark() }),
    onSettled: statusOutdated,
  });
  const logout = useMutation({ mutationFn: Logout, onSuccess: onSignedOut });

  const connectSelected = () => {
    if (chosen) connect.mutate({ quick: false, id: chosen.server.id });
  };
  const quickConnect = () => connect.mutate({ quick: true });

  // Shortcuts see the state of the latest render.
  const current = useRef({ phase, chosen, panel, connectSelected });
  current.current = { phase, chosen, panel, connectSelected };
  const { mutate: disconnectNow } = disconnect;
  const { mutate: connectNow } = connect;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // Inside a panel or a message box only its own keys act.
      const { phase, chosen, panel, connectSelected } = current.current;
      if (panel !== null || anyLayerOpen()) return;
      const action = shortcutFor(e, { phase, selected: chosen !== undefined });
      if (!action) return;
      e.preventDefault();
      if (action === 'connect') connectSelected();
      else if (action === 'disconnect') disconnectNow();
      else if (action === 'quick-connect') connectNow({ quick: true });
      else setPanel(action);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [disconnectNow, connectNow]);

  const user = me.data?.ok ? me.data.user : undefined;
  const tunnel = latest?.status;
  // A service that refuses this user for want of its group: the card says how to join it
  // rather than that the service is unavailable.
  const statusError = tunnel?.error ?? '';
  const groupRefusal =
    failureKind(statusError) === 'service-not-in-group' ? plainSentence(statusError) : null;
  const finding = exits.length === 0 && probed.isPending;

  return (
    <main className="screen home">
      <header className="home-header">
        <div>
          <h1>Norvessa</h1>
          {user && (
            <p className="muted">
              {user.email} · {user.tier}
            </p>
          )}
        </div>
        <button
          type="button"
          className="icon-button"
          title="Settings (Ctrl+,)"
          aria-label="Settings"
          onClick={() => setPanel('settings')}
        >
          ⚙
        </button>
      </header>

      {!available && groupRefusal && (
        <div className="card warning" role="alert">
          <p>
            <b>This user can't use Norvessa's background service yet.</b>
          </p>
          <p>{groupRefusal}</p>
        </div>
      )}
      {!available && !groupRefusal && (
        <div className="card warning" role="alert">
          <p>
            <b>Background service unavailable.</b>
          </p>
          <p>
            Norvessa can't reach its background service. This usually means the service stopped or
            is restarting. Try Reconnect, or restart Norvessa from the Start menu.
          </p>
        </div>
      )}

      <section className="card connection" aria-label="Connection">
        <p className="status-line" role="status" aria-live="polite">
          {statusLine[phase]}
        </p>
        {(phase === 'connected' || phase === 'reconnecting' || phase === 'stalled') && tunnel && (
          <TunnelHealth status={tunnel} />
        )}
        {phase === 'connected' && tunnel && (
          <ConnectionFigures status={tunnel} verify={measured.verify} leaks={measured.leaks} />
        )}
        <div className="exit-row">
          <span className="label">Country</span>
          {exits.length === 0 ? (
            <span className="muted">{finding ? 'Finding servers…' : 'No exits available'}</span>
          ) : (
            <ExitPicker
              exits={exits}
              selected={selected}
              onSelect={setSelected}
              disabled={phase === 'connecting' || connectedView}
              covered={panel !== null}
            />
          )}
        </div>
        {connectedView ? (
          <button
            type="button"
            className="pill disconnect"
            disabled={phase === 'disconnecting'}
            onClick={() => disconnect.mutate()}
          >
            {phase === 'disconnecting' ? 'Disconnecting…' : 'Disconnect'}
          </button>
        ) : (
          <div className="connect-actions">
            <button
              type="button"
              className="pill connect"
              disabled={!available || !chosen || phase === 'connecting'}
              onClick={connectSelected}
            >
              {phase === 'connecting' ? 'Connecting…' : 'Connect'}
            </button>
            <button
              type="button"
              className="link-button"
              title="Quick Connect (Ctrl+Shift+Q)"
              disabled={!available || phase === 'connecting'}
              onClick={quickConnect}
            >
              Quick Connect
            </button>
          </div>
        )}
        {phase === 'connecting' && (
          // A connect still on its way can be called off; the program undoes it when it ends.
          <button type="button" className="link-button" onClick={() => disconnect.mutate()}>
            Disconnect
          </button>
        )}
        {error && (
          <ErrorText text={error} where={error === refusal ? 'connect' : 'other'} role="alert" />
        )}
      </section>

      <VerificationCard connected={phase === 'connected'} onResults={setMeasured} />

      <footer className="footer">
        <button
          type="button"
          className="link-button"
          disabled={connectedView || phase === 'connecting' || logout.isPending}
          onClick={() => logout.mutate()}
        >
          Log out
        </button>
      </footer>
      <Panels open={panel} onOpen={setPanel} onClose={() => setPanel(null)} />
    </main>
  );
}

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
