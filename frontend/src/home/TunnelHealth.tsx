// What the tunnel service says of a tunnel that is up but carries nothing, in words: "offline"
// while the machine has no network to reach the server, "stale" while the server has stopped
// answering. Nothing while the tunnel is fine, or when the service does not say.
import type { TunnelStatus } from '../api/types';

export const healthWords: Partial<Record<NonNullable<TunnelStatus['health']>, string>> = {
  offline: 'Offline — no network to reach the server',
  stale: 'Stale — the server is not answering',
};

export function TunnelHealth({ status }: { status: TunnelStatus }) {
  const words = status.health && healthWords[status.health];
  if (!words) return null;
  return (
    <p className={`tunnel-health ${status.health}`} role="status">
      {words}
    </p>
  );
}
