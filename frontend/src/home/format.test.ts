import { describe, expect, it } from 'vitest';
import { formatBytes, formatRate, formatUptime, uptimeText } from './format';

describe('formatters', () => {
  it.each<[number | undefined, string]>([
    [undefined, '0 B'],
    [0, '0 B'],
    [5, '5.0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [99.94 * 1024, '99.9 KiB'],
    [150 * 1024 * 1024, '150 MiB'],
    [3 * 1024 ** 3, '3.0 GiB'],
    [2048 * 1024 ** 4, '2048 TiB'],
  ])('bytes %s → %s', (n, text) => expect(formatBytes(n)).toBe(text));

  it.each<[number, string]>([
    [3725_000, '1h 02m 05s'],
    [65_000, '1m 05s'],
    [9_999, '9s'],
    [0, '0s'],
    [-5_000, '0s'],
    [36_000_000, '10h 00m 00s'],
  ])('uptime %s ms → %s', (ms, text) => expect(formatUptime(ms)).toBe(text));

  it.each<[boolean, number | undefined, string]>([
    [false, 1_000, '—'],
    [true, 0, '—'],
    [true, undefined, '—'],
    [true, 1_000, '1m 05s'],
  ])('uptime counter (connected %s, since %s) → %s', (connected, since, text) =>
    expect(uptimeText(connected, since, 66_000)).toBe(text),
  );

  it.each<[number, string]>([
    [0, '0.0'],
    [0.0999, '0.0'],
    [0.1, '0.1'],
    [9.94, '9.9'],
    [10, '10'],
    [123.5, '124'],
    [NaN, '0.0'],
  ])('rate %s → %s', (mbps, text) => expect(formatRate(mbps)).toBe(text));
});
