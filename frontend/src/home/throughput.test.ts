import { describe, expect, it } from 'vitest';
import { foldSample, initialGauge, type Gauge } from './throughput';

const sample = (rx: number, tx: number, at: number, connected = true) => ({
  connected,
  bytes_rx: rx,
  bytes_tx: tx,
  sampled_at_ms: at,
});

describe('throughput gauges', () => {
  it('primes on the first sample, then smooths 0.4 new + 0.6 old', () => {
    let g: Gauge = foldSample(initialGauge, sample(1000, 500, 10_000));
    expect([g.down, g.up]).toEqual([0, 0]);
    g = foldSample(g, sample(1000 + 1_250_000, 500 + 125_000, 11_000)); // 10 and 1 Mbit/s
    expect(g.down).toBeCloseTo(4);
    expect(g.up).toBeCloseTo(0.4);
    g = foldSample(g, sample(1000 + 2_500_000, 500 + 250_000, 12_000));
    expect(g.down).toBeCloseTo(0.4 * 10 + 0.6 * 4);
  });

  it.each([
    ['ignores a sample of a tunnel that is down', sample(9e9, 9e9, 11_000, false), 0],
    ['counts a counter that went back as no traffic', sample(0, 0, 11_000), 0],
    // Two samples with the same time: at least a millisecond apart.
    ['takes elapsed time of at least 1 ms', sample(1000 + 125, 500, 10_000), 0.4 * 1],
  ])('%s', (_, next, down) => {
    const primed = foldSample(initialGauge, sample(1000, 500, 10_000));
    const g = foldSample(primed, next);
    expect(g.down).toBeCloseTo(down);
    expect(g.up).toBe(0);
  });
});
