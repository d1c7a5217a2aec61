// What the tunnel service says of a tunnel that is up but carries nothing, in words: "offline"
// while the machine has no network to reach the server, "stale" while the server has stopped
// answering; a captive portal, which holds the network until its user signs in, before either.
// Nothing while the tunnel is fine, or when the service does not say.
import type { TunnelStatus } from '../api/types';

export const healthWords: Partial<Record<NonNullable<TunnelStatus['health']>, string>> = {
  offline: 'Offline — no network to reach the server',
  stale: 'Stale — the server is not answering',
};

// The sign-in page is the user's to open: the kill switch lets the browser nowhere until the
// tunnel is disconnected.
export const portalWords =
  'This network needs you to sign in before the VPN can connect. Disconnect to open its sign-in page.';

export function TunnelHealth({ status }: { status: TunnelStatus }) {
  if (status.captive_portal) {
    return (
      <p className="tunnel-health portal" role="status">
        {portalWords}
      </p>
    );
  }
  const words = status.health && healthWords[status.health];
  if (!words) return null;
  return (
    <p className={`tunnel-health ${status.health}`} role="status">
      {words}
    </p>
  );
}
