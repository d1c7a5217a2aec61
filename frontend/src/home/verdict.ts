// What the verification card shows, from the two checks' results.
import type { LeakTestResult, VerifyResult } from '../api/types';

export interface Check {
  label: string;
  passed: boolean;
}

export const dnsLeak = (l: LeakTestResult | undefined) => l?.dns?.leak === true;
export const ipv6Leak = (l: LeakTestResult | undefined) => l?.ipv6?.leak === true;

// Leak checks still running, or whose call failed, count as passed.
export function checklist(v: VerifyResult, l: LeakTestResult | undefined): Check[] {
  return [
    { label: 'Kill switch', passed: v.kill_switch_active === true },
    { label: 'DNS in tunnel', passed: v.dns_inside_tunnel === true },
    { label: 'IPv6 disabled', passed: v.ipv6_disabled === true },
    { label: 'DNS leak test', passed: !dnsLeak(l) },
    { label: 'IPv6 leak test', passed: !ipv6Leak(l) },
  ];
}

export const isProtected = (v: VerifyResult, l: LeakTestResult | undefined) =>
  checklist(v, l).every((c) => c.passed);

export type CardView = 'not-connected' | 'verifying' | 'none' | 'full';

// Which form of the card shows. A verification that failed as a call leaves no card.
export function cardView(connected: boolean, verifying: boolean, result: unknown): CardView {
  if (!connected) return 'not-connected';
  if (result) return 'full';
  return verifying ? 'verifying' : 'none';
}

export interface LeakLine {
  label: 'DNS:' | 'IPv6:';
  reason: string;
  addresses: string; // "" when there are none
  leak: boolean;
}

// The explanations under the checklist; none unless some part carries a reason.
export function leakLines(l: LeakTestResult | undefined): LeakLine[] {
  if (!l || !(l.dns?.reason || l.ipv6?.reason)) return [];
  const lines: LeakLine[] = [];
  if (l.dns)
    lines.push({
      label: 'DNS:',
      reason: l.dns.reason ?? '',
      addresses: (l.dns.resolved_ips ?? []).join(', '),
      leak: l.dns.leak === true,
    });
  if (l.ipv6)
    lines.push({
      label: 'IPv6:',
      reason: l.ipv6.reason ?? '',
      addresses: '',
      leak: l.ipv6.leak === true,
    });
  return lines;
}

export type BadgeState = 'good' | 'bad' | 'warn';

export interface Badge {
  label: 'Kill switch' | 'IPv6 off' | 'DNS in tunnel';
  state: BadgeState;
}

// The badges of the connected card. The kill switch is what the tunnel status says. IPv6 and
// DNS read as asked for until the verification has measured them; from then on a leak found
// (or a verification that says otherwise) turns the badge into a warning.
export function badges(
  killSwitchOn: boolean,
  v: VerifyResult | undefined,
  l: LeakTestResult | undefined,
): Badge[] {
  const ipv6Off = !ipv6Leak(l) && v?.ipv6_disabled !== false;
  const dnsInTunnel = !dnsLeak(l) && v?.dns_inside_tunnel !== false;
  return [
    { label: 'Kill switch', state: killSwitchOn ? 'good' : 'bad' },
    { label: 'IPv6 off', state: ipv6Off ? 'good' : 'warn' },
    { label: 'DNS in tunnel', state: dnsInTunnel ? 'good' : 'warn' },
  ];
}
