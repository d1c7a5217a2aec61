// Text forms of the figures on the connection card.

const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

// "0 B", "5.0 B", "1.5 KiB", "150 MiB": one decimal below 100, none from 100 on.
export function formatBytes(n: number | undefined | null): string {
  if (!n || !Number.isFinite(n)) return '0 B';
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v < 100 ? v.toFixed(1) : Math.round(v).toFixed(0)} ${units[u]}`;
}

// "1h 02m 05s", "1m 05s", "9s"; negative elapsed time counts as none.
export function formatUptime(elapsedMs: number): string {
  const s = Math.floor(Math.max(0, elapsedMs) / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const two = (x: number) => String(x).padStart(2, '0');
  if (h > 0) return `${h}h ${two(m)}m ${two(sec)}s`;
  if (m > 0) return `${m}m ${two(sec)}s`;
  return `${sec}s`;
}

// The uptime counter: "—" until the connection time is known.
export function uptimeText(connected: boolean, connectedAtMs: number | undefined, nowMs: number) {
  if (!connected || !connectedAtMs) return '—';
  return formatUptime(nowMs - connectedAtMs);
}

export function formatRate(mbps: number): string {
  if (!(mbps >= 0.1)) return '0.0';
  if (mbps < 10) return mbps.toFixed(1);
  return Math.round(mbps).toFixed(0);
}
