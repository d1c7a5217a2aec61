import { describe, expect, it } from 'vitest';
import type { LeakTestResult, VerifyResult } from '../api/types';
import { badges, cardView, checklist, isProtected, leakLines } from './verdict';

const verified: VerifyResult = {
  ok: true,
  connected: true,
  kill_switch_active: true,
  dns_inside_tunnel: true,
  ipv6_disabled: true,
};
const clean: LeakTestResult = {
  dns: { filter_enabled: true, leak: false, reason: 'Canary blocked' },
  ipv6: { leak: false, reason: 'IPv6 unreachable' },
};
const dnsLeak: LeakTestResult = {
  dns: {
    filter_enabled: true,
    leak: true,
    resolved_ips: ['10.0.0.1', '10.0.0.2'],
    reason: 'resolved',
  },
  ipv6: { leak: false, reason: 'IPv6 unreachable' },
};

describe('verdict', () => {
  it.each<[string, VerifyResult, LeakTestResult | undefined, boolean, string[]]>([
    ['everything passes', verified, clean, true, []],
    ['leak tests still running count as passed', verified, undefined, true, []],
    ['kill switch off', { ...verified, kill_switch_active: false }, clean, false, ['Kill switch']],
    [
      'DNS outside the tunnel',
      { ...verified, dns_inside_tunnel: false },
      clean,
      false,
      ['DNS in tunnel'],
    ],
    ['IPv6 on', { ...verified, ipv6_disabled: false }, clean, false, ['IPv6 disabled']],
    ['DNS leak', verified, dnsLeak, false, ['DNS leak test']],
    [
      'IPv6 leak',
      verified,
      { ...clean, ipv6: { leak: true, reason: 'bypass' } },
      false,
      ['IPv6 leak test'],
    ],
  ])('%s', (_, v, l, protectedNow, failed) => {
    expect(isProtected(v, l)).toBe(protectedNow);
    expect(
      checklist(v, l)
        .filter((c) => !c.passed)
        .map((c) => c.label),
    ).toEqual(failed);
  });

  it('lists the checks in their fixed order', () => {
    expect(checklist(verified, clean).map((c) => c.label)).toEqual([
      'Kill switch',
      'DNS in tunnel',
      'IPv6 disabled',
      'DNS leak test',
      'IPv6 leak test',
    ]);
  });

  it.each<[boolean, boolean, unknown, string]>([
    [false, false, undefined, 'not-connected'],
    [false, true, verified, 'not-connected'],
    [true, true, undefined, 'verifying'],
    [true, false, undefined, 'none'],
    [true, true, verified, 'full'],
    [true, false, verified, 'full'],
  ])('connected %s, verifying %s, result %s → %s', (connected, verifying, result, view) =>
    expect(cardView(connected, verifying, result)).toBe(view),
  );

  it('words the leak details', () => {
    expect(leakLines(undefined)).toEqual([]);
    expect(
      leakLines({ dns: { ...clean.dns, reason: '' }, ipv6: { leak: false, reason: '' } }),
    ).toEqual([]);
    expect(leakLines(dnsLeak)).toEqual([
      { label: 'DNS:', reason: 'resolved', addresses: '10.0.0.1, 10.0.0.2', leak: true },
      { label: 'IPv6:', reason: 'IPv6 unreachable', addresses: '', leak: false },
    ]);
  });

  it.each<[string, boolean, VerifyResult | undefined, LeakTestResult | undefined, string[]]>([
    ['not measured yet', true, undefined, undefined, ['good', 'good', 'good']],
    ['verified, leak tests running', true, verified, undefined, ['good', 'good', 'good']],
    ['measured clean', true, verified, clean, ['good', 'good', 'good']],
    ['a DNS leak', true, verified, dnsLeak, ['good', 'good', 'warn']],
    [
      'an IPv6 leak, kill switch off',
      false,
      verified,
      { ...clean, ipv6: { leak: true, reason: 'reached' } },
      ['bad', 'warn', 'good'],
    ],
    [
      'a verification that says DNS is outside',
      true,
      { ...verified, dns_inside_tunnel: false },
      undefined,
      ['good', 'good', 'warn'],
    ],
  ])('badges when %s', (_, killSwitch, v, l, states) => {
    expect(badges(killSwitch, v, l).map((b) => b.state)).toEqual(states);
  });
});
