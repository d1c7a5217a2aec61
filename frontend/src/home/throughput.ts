// Rates of the throughput gauges, folded from successive byte-counter samples.
import type { Throughput } from '../api/types';

export interface Gauge {
  last: { rx: number; tx: number; at: number } | null;
  down: number; // smoothed megabits per second
  up: number;
}

export const initialGauge: Gauge = { last: null, down: 0, up: 0 };

const mbps = (bytes: number, seconds: number) => (Math.max(0, bytes) * 8) / seconds / 1_000_000;

// The first sample only primes; each later one moves the smoothed rates 40 % of the way to the
// rate it measured. Samples of a tunnel that is not connected are ignored.
export function foldSample(g: Gauge, s: Throughput): Gauge {
  if (!s.connected) return g;
  const next = { rx: s.bytes_rx ?? 0, tx: s.bytes_tx ?? 0, at: s.sampled_at_ms ?? 0 };
  if (!g.last) return { ...g, last: next };
  const seconds = Math.max((next.at - g.last.at) / 1000, 0.001);
  return {
    last: next,
    down: 0.4 * mbps(next.rx - g.last.rx, seconds) + 0.6 * g.down,
    up: 0.4 * mbps(next.tx - g.last.tx, seconds) + 0.6 * g.up,
  };
}
