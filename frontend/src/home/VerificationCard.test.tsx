import { QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { LeakTestResult, VerifyResult } from '../api/types';
import { deferred, installFakeShell, type Deferred } from '../test/fakeShell';
import { renderWithData } from '../test/render';
import { VerificationCard } from './VerificationCard';

const verified = (exit_ip: string, over: Partial<VerifyResult> = {}): VerifyResult => ({
  ok: true,
  connected: true,
  exit_ip,
  exit_country: 'de',
  kill_switch_active: true,
  dns_inside_tunnel: true,
  ipv6_disabled: true,
  ...over,
});
const leaks = (dns: boolean): LeakTestResult => ({
  dns: {
    filter_enabled: true,
    leak: dns,
    resolved_ips: dns ? ['10.0.0.1', '10.0.0.2'] : [],
    reason: 'dns says',
  },
  ipv6: { leak: false, reason: 'v6 says' },
});

function setup() {
  const verify: Deferred<unknown>[] = [];
  const leak: Deferred<unknown>[] = [];
  const shell = installFakeShell({
    VerifyConnection: () => (verify.push(deferred()), verify.at(-1)!.promise),
    RunLeakTests: () => (leak.push(deferred()), leak.at(-1)!.promise),
  });
  const view = renderWithData(<VerificationCard connected={false} />);
  const show = (connected: boolean) =>
    view.rerender(
      <QueryClientProvider client={view.client}>
        <VerificationCard connected={connected} />
      </QueryClientProvider>,
    );
  return { shell, verify, leak, show };
}
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe('verification card', () => {
  it('runs both checks on each new connection and drops answers of an earlier one', async () => {
    const { shell, verify, leak, show } = setup();
    expect(screen.getByText('⚠ Not protected')).toBeInTheDocument();
    show(true);
    await flush();
    expect(screen.getByText('Verifying…')).toBeInTheDocument();
    expect([shell.count('VerifyConnection'), shell.count('RunLeakTests')]).toEqual([1, 1]);

    show(false);
    show(true);
    await flush();
    expect([shell.count('VerifyConnection'), shell.count('RunLeakTests')]).toEqual([2, 2]);
    await act(async () => {
      verify[0].resolve(verified('198.18.0.1', { kill_switch_active: false }));
      leak[0].resolve(leaks(true));
    });
    expect(screen.getByText('Verifying…')).toBeInTheDocument(); // the first connection's answers

    await act(async () => verify[1].resolve(verified('198.18.0.2')));
    // Leak tests still running count as passed.
    expect(screen.getByText('✓ Protected')).toBeInTheDocument();
    expect(screen.getByText('198.18.0.2')).toBeInTheDocument();
    expect(screen.getByRole('img', { name: 'Flag of de' })).toBeInTheDocument();
    expect(screen.getByText('Germany (de)')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Checking…' })).toBeDisabled();

    await act(async () => leak[1].resolve(leaks(true)));
    expect(screen.getByText('⚠ Issues detected')).toBeInTheDocument();
    expect(screen.getByText('DNS leak test').textContent).toBe('✗ DNS leak test: failed');
    expect(screen.getByText(/^dns says/).textContent).toBe('DNS: dns says → 10.0.0.1, 10.0.0.2');

    fireEvent.click(screen.getByRole('button', { name: 'Re-check' }));
    await flush();
    expect([shell.count('VerifyConnection'), shell.count('RunLeakTests')]).toEqual([3, 3]);
    await act(async () => {
      verify[2].resolve(verified('', { exit_country: '', error: 'api: whatismyip: 503' }));
      leak[2].reject(new Error('bridge: gone'));
    });
    expect(screen.getByText('—')).toBeInTheDocument();
    expect(screen.queryByRole('img', { name: /Flag of/ })).toBeNull();
    expect(screen.getByText('Last check: api: whatismyip: 503')).toBeInTheDocument();

    show(false);
    expect(screen.getByText('⚠ Not protected')).toBeInTheDocument();
    expect(screen.queryByText('Last check: api: whatismyip: 503')).toBeNull();
  });

  it('shows no card for the rest of a connection whose verification call failed', async () => {
    const { verify, show } = setup();
    show(true);
    await flush();
    await act(async () => verify[0].reject(new Error('bridge: gone')));
    await flush();
    expect(screen.queryByRole('region')).toBeNull();
    show(false);
    show(true);
    await flush();
    expect(screen.getByText('Verifying…')).toBeInTheDocument();
  });
});
