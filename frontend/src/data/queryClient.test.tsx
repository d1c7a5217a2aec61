import { useMutation, useQuery } from '@tanstack/react-query';
import { act } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Disconnect, GetTunnelStatus } from '../api/calls';
import { installFakeShell } from '../test/fakeShell';
import { renderWithData } from '../test/render';
import { markOutdated, queryKeys } from './queryClient';

function setVisible(visible: boolean) {
  Object.defineProperty(document, 'visibilityState', {
    configurable: true,
    get: () => (visible ? 'visible' : 'hidden'),
  });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => !visible });
  document.dispatchEvent(new Event('visibilitychange', { bubbles: true }));
}

const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));

function StatusReader({ interval }: { interval?: number }) {
  useQuery({
    queryKey: queryKeys.tunnelStatus,
    queryFn: GetTunnelStatus,
    refetchInterval: interval,
  });
  return null;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  setVisible(true);
  vi.useRealTimers();
});

describe('data layer', () => {
  it('pauses interval re-reads while the page is hidden and resumes them when shown', async () => {
    const shell = installFakeShell({ GetTunnelStatus: () => ({ connected: true }) });
    renderWithData(<StatusReader interval={2000} />);
    await settle();
    await settle(4000);
    expect(shell.count('GetTunnelStatus')).toBe(3);

    setVisible(false);
    await settle(10000);
    expect(shell.count('GetTunnelStatus')).toBe(3);

    setVisible(true);
    await settle();
    expect(shell.count('GetTunnelStatus')).toBe(3); // showing the window alone re-reads nothing
    await settle(2000);
    expect(shell.count('GetTunnelStatus')).toBe(4);
  });

  it('does not retry a failed read, nor re-read when the window comes back', async () => {
    const shell = installFakeShell({
      GetTunnelStatus: () => Promise.reject(new Error('shell gone')),
    });
    renderWithData(<StatusReader />);
    await settle(30000);
    setVisible(false);
    setVisible(true);
    await settle(30000);
    expect(shell.count('GetTunnelStatus')).toBe(1);
  });

  it('re-reads at once a read marked outdated', async () => {
    const shell = installFakeShell({ GetTunnelStatus: () => ({ connected: false }) });
    const { client } = renderWithData(<StatusReader />);
    await settle();
    await act(() => markOutdated(client, queryKeys.tunnelStatus));
    expect(shell.count('GetTunnelStatus')).toBe(2);
  });

  it('does not retry a failed change', async () => {
    const shell = installFakeShell({ Disconnect: () => Promise.reject(new Error('shell gone')) });
    let mutate: () => void = () => {};
    function Changer() {
      mutate = useMutation({ mutationFn: Disconnect }).mutate;
      return null;
    }
    renderWithData(<Changer />);
    act(() => mutate());
    await settle(30000);
    expect(shell.count('Disconnect')).toBe(1);
  });
});
