import { act, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ProbeEntry } from '../api/types';
import { deferred, installFakeShell } from '../test/fakeShell';
import { renderWithData } from '../test/render';
import { setMessageBoxForTests } from '../ui/messageBox';
import { Home } from './Home';

// The panels are their own module; here only which one the screen asks for matters.
vi.mock('../panels', () => ({
  Panels: ({ open, onClose }: { open: string | null; onClose: () => void }) =>
    open === null ? null : (
      <div role="dialog" aria-label={open}>
        <button onClick={onClose}>close panel</button>
      </div>
    ),
}));

const exit = (
  id: string,
  cc: string,
  city: string,
  latency: number,
  load?: number,
): ProbeEntry => ({
  server: {
    id,
    country_code: cc,
    city,
    hostname: `${id}.test`,
    endpoint: '',
    wg_public_key: '',
    load_pct: load,
  },
  latency_ms: latency,
});
const exits = [
  exit('se-1', 'SE', 'Stockholm', 3, 23),
  exit('de-1', 'DE', 'Berlin', 9, 61),
  exit('jp-1', 'JP', '', -1),
];

// Answers reach the views through a zero-delay timer of the data layer: let those run too.
async function settle(ms = 0) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  for (let i = 0; i < 5; i++) await act(() => vi.advanceTimersByTimeAsync(1));
}

function world(over: Record<string, (...args: unknown[]) => unknown> = {}, up = false) {
  const w = { up, rx: 0, since: 0 };
  const shell = installFakeShell({
    Me: () => ({ ok: true, user: { id: 'u', email: 'ana@example.test', tier: 'plus' } }),
    ProbeServers: () => ({ ok: true, results: exits }),
    IsWireGuardInstalled: () => true,
    GetTunnelStatus: () =>
      w.up
        ? {
            connected: true,
            assigned_ip: '10.64.0.2',
            endpoint: '127.0.0.11:51820',
            bytes_rx: 1536,
            bytes_tx: 5,
            kill_switch_on: true,
          }
        : { connected: false },
    Connect: () => {
      w.up = true;
      w.since = Date.now() - 65_000;
      return { ok: true };
    },
    QuickConnect: () => ({ ok: false }),
    Disconnect: () => {
      w.up = false;
      w.since = 0;
    },
    CurrentThroughput: () => ({
      connected: w.up,
      bytes_rx: (w.rx += 1_250_000),
      bytes_tx: 0,
      sampled_at_ms: Date.now(),
    }),
    ConnectedAt: () => w.since,
    GetPlaces: () => ({ recents: [], favorites: [] }),
    ToggleFavorite: () => ({ ok: true, places: { recents: [], favorites: ['de-1'] } }),
    VerifyConnection: () => ({
      ok: true,
      connected: true,
      exit_ip: '198.18.0.7',
      exit_country: 'SE',
      kill_switch_active: true,
      dns_inside_tunnel: true,
      ipv6_disabled: true,
    }),
    RunLeakTests: () => ({
      dns: { filter_enabled: true, leak: false, reason: 'blocked' },
      ipv6: { leak: false, reason: 'unreachable' },
    }),
    Logout: () => undefined,
    ...over,
  });
  const onSignedOut = vi.fn();
  renderWithData(<Home onSignedOut={onSignedOut} />);
  return { w, shell, onSignedOut };
}

const button = (name: string | RegExp) => screen.getByRole('button', { name });
const exitList = () => screen.getByRole('group', { name: 'Exits' });
const statusLine = () => document.querySelector('.status-line')?.textContent;
const ctrl = (key: string, extra: Partial<KeyboardEventInit> = {}) =>
  fireEvent.keyDown(window, { key, ctrlKey: true, shiftKey: true, ...extra });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('home screen', () => {
  it('connects to the fastest exit and shows the connection; disconnects without flicker', async () => {
    const { shell } = world();
    await settle();
    expect(screen.getByText('ana@example.test · plus')).toBeInTheDocument();
    expect(within(button(/SE/)).getByText('· Stockholm')).toBeInTheDocument();
    expect(screen.getByText('Disconnected')).toBeInTheDocument();
    expect(screen.getByText('⚠ Not protected')).toBeInTheDocument();

    fireEvent.click(button('Connect'));
    expect(button('Connecting…')).toBeDisabled();
    expect(button('Log out')).toBeDisabled();
    await settle();
    expect(shell.calls.find((c) => c.name === 'Connect')?.args).toEqual(['se-1']);
    expect(screen.getByText('Connected')).toBeInTheDocument();
    expect(screen.getByText('1.5 KiB')).toBeInTheDocument();
    expect(screen.getByText('5.0 B')).toBeInTheDocument();
    expect(screen.getByText('1m 05s')).toBeInTheDocument();
    expect(screen.getByLabelText('Kill switch: yes')).toBeInTheDocument();
    expect(screen.getByText('✓ Protected')).toBeInTheDocument();
    expect(screen.getByText('198.18.0.7')).toBeInTheDocument();
    expect(shell.count('VerifyConnection')).toBe(1);
    expect(shell.count('RunLeakTests')).toBe(1);

    await settle(1000); // 10 Mbit/s sampled each second, smoothed
    expect(screen.getByText('4.0')).toBeInTheDocument();
    await settle(1000);
    expect(screen.getByText('6.4')).toBeInTheDocument();
    expect(screen.getByText('1m 07s')).toBeInTheDocument();

    fireEvent.click(button('Disconnect'));
    expect(button('Disconnecting…')).toBeDisabled();
    await settle();
    expect(screen.getByText('Disconnected')).toBeInTheDocument();
    await settle(6000);
    expect(screen.getByText('Disconnected')).toBeInTheDocument();
    expect(shell.count('VerifyConnection')).toBe(1); // no new connection was seen
    expect(screen.queryByText('↓ Mbps')).toBeNull();
    expect(button('Log out')).toBeEnabled();
    const throughputCalls = shell.count('CurrentThroughput');
    await settle(5000);
    expect(shell.count('CurrentThroughput')).toBe(throughputCalls);
  });

  it('ignores a status read that began before the disconnect', async () => {
    const up = { connected: true, assigned_ip: '10.64.0.2', kill_switch_on: true };
    let release: () => void = () => {};
    let hold = false;
    let tunnelUp = true;
    const { shell } = world({
      GetTunnelStatus: () =>
        hold ? new Promise((r) => (release = () => r(up))) : tunnelUp ? up : { connected: false },
      Disconnect: () => void (tunnelUp = false),
    });
    await settle();
    expect(screen.getByText('Connected')).toBeInTheDocument();
    hold = true;
    await settle(2000); // a poll is on its way while the user disconnects
    hold = false;
    fireEvent.click(button('Disconnect'));
    await settle();
    expect(screen.getByText('Disconnected')).toBeInTheDocument();
    release();
    await settle();
    expect(screen.getByText('Disconnected')).toBeInTheDocument();
    expect(shell.count('VerifyConnection')).toBe(1);
  });

  it.each<[string, Record<string, () => unknown>, string, RegExp | null]>([
    ['a refusal without text', { Connect: () => ({ ok: false }) }, 'Connect failed', null],
    [
      'a refusal',
      { Connect: () => ({ ok: false, error: 'driver not installed' }) },
      'driver not installed',
      /^Norvessa's background service refused to connect\./,
    ],
    [
      'an account service out of reach',
      {
        Connect: () => ({
          ok: false,
          error: 'tunnel: /v1/connect: api: POST /v1/connect: Could not connect to server',
        }),
      },
      'tunnel: /v1/connect: api: POST /v1/connect: Could not connect to server',
      /^Norvessa can't reach its service\./,
    ],
    [
      'a failed call',
      { Connect: () => Promise.reject(new Error('bridge: gone')) },
      'bridge: gone',
      null,
    ],
    // Words without a module name are the tunnel service's only when it refused a connect.
    [
      'a failed call in plain words',
      { Connect: () => Promise.reject(new Error('Failed to fetch')) },
      'Failed to fetch',
      null,
    ],
  ])('shows %s and offers Connect again', async (_, over, line, plain) => {
    const { shell } = world(over);
    await settle();
    fireEvent.click(button('Connect'));
    await settle();
    expect(screen.getByText('Error')).toBeInTheDocument();
    const alert = screen.getByRole('alert');
    expect(alert.querySelector('.error-detail')?.textContent).toBe(line);
    const sentence = alert.querySelector('.error-plain')?.textContent ?? null;
    if (plain) expect(sentence).toMatch(plain);
    else expect(sentence).toBeNull();
    ctrl('C'); // the shortcut wants "idle"
    await settle();
    expect(shell.count('Connect')).toBe(1);
    fireEvent.click(button('Connect'));
    expect(screen.queryByRole('alert')).toBeNull();
    await settle();
    expect(shell.count('Connect')).toBe(2);
  });

  it('says "Quick Connect failed" for a refused quick connect without text', async () => {
    const { shell } = world();
    await settle();
    ctrl('q');
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Quick Connect failed');
    fireEvent.click(button('Quick Connect')); // the same by pointer, also from "error"
    await settle();
    expect(shell.count('QuickConnect')).toBe(2);
  });

  it('returns to the connected view when the Disconnect call fails, then follows the tunnel', async () => {
    const { w } = world({ Disconnect: () => Promise.reject(new Error('bridge: gone')) }, true);
    await settle();
    expect(screen.getByText('Connected')).toBeInTheDocument();
    fireEvent.click(button('Disconnect'));
    await settle();
    expect(screen.getByText('Connected')).toBeInTheDocument();
    expect(screen.getByRole('alert').textContent).toBe('bridge: gone');
    w.up = false; // it did go down after all
    await settle(2000);
    expect(screen.getByText('Disconnected')).toBeInTheDocument();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it("takes the status's word when a connect that returned ok never shows up, and offers Disconnect", async () => {
    const { shell } = world({ Connect: () => ({ ok: true }) }); // the tunnel dropped at once
    await settle();
    fireEvent.click(button('Connect'));
    await settle();
    await settle(9_000);
    expect(button('Connecting…')).toBeDisabled();
    await settle(1_000);
    expect(statusLine()).toBe('Disconnected');
    expect(screen.queryByRole('button', { name: 'Connecting…' })).toBeNull();
    const reads = shell.count('GetTunnelStatus');
    await settle(2_000);
    expect(shell.count('GetTunnelStatus')).toBeGreaterThan(reads); // still waiting for it
    fireEvent.click(button('Disconnect'));
    await settle();
    expect(shell.count('Disconnect')).toBe(1);
    expect(button('Connect')).toBeEnabled();
  });

  it('keeps reading the status after a failed connect, and shows a tunnel that came up', async () => {
    const { w } = world({
      Connect: () => {
        w.up = true; // the service brought it up after all
        return { ok: false, error: 'svcclient: read: timed out' };
      },
    });
    await settle();
    fireEvent.click(button('Connect'));
    await settle(2_000);
    expect(statusLine()).toBe('Connected');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(button('Disconnect')).toBeEnabled();
  });

  it('a Disconnect while a connect is on its way ends disconnected', async () => {
    const pending = deferred<unknown>();
    const { shell } = world({ Connect: () => pending.promise });
    await settle();
    fireEvent.click(button('Connect'));
    await settle();
    fireEvent.click(button('Disconnect'));
    await settle();
    expect(shell.count('Disconnect')).toBe(1);
    expect(statusLine()).toBe('Disconnected');
    pending.resolve({ ok: false, error: 'disconnected while connecting' });
    await settle(4_000);
    expect(statusLine()).toBe('Disconnected');
    expect(button('Connect')).toBeEnabled();
  });

  it('shows a reconnect by the program with Disconnect, then the connection again', async () => {
    let reconnecting = false;
    world({
      GetTunnelStatus: () =>
        reconnecting ? { connected: false, reconnecting: true } : { connected: true },
    });
    await settle();
    expect(statusLine()).toBe('Connected');
    reconnecting = true;
    await settle(2_000);
    expect(statusLine()).toBe('Reconnecting…');
    expect(button('Disconnect')).toBeEnabled();
    reconnecting = false;
    await settle(2_000);
    expect(statusLine()).toBe('Connected');
  });

  it('says a captive portal holds the network, while connected or reconnecting', async () => {
    const portal =
      'This network needs you to sign in before the VPN can connect. Disconnect to open its sign-in page.';
    let status: Record<string, unknown> = { connected: true, captive_portal: true };
    world({ GetTunnelStatus: () => status });
    await settle();
    expect(statusLine()).toBe('Connected');
    expect(screen.getByText(portal)).toBeInTheDocument();
    status = { connected: true, reconnecting: true, captive_portal: true };
    await settle(2_000);
    expect(statusLine()).toBe('Reconnecting…');
    expect(screen.getByText(portal)).toBeInTheDocument();
    expect(button('Disconnect')).toBeEnabled();
    status = { connected: true };
    await settle(2_000);
    expect(screen.queryByText(portal)).toBeNull();
  });

  it('says in words when the service finds the tunnel offline or stale', async () => {
    let health = 'offline';
    world({ GetTunnelStatus: () => ({ connected: true, assigned_ip: '10.64.0.2', health }) }, true);
    await settle();
    expect(screen.getByText('Connected')).toBeInTheDocument();
    expect(screen.getByText('Offline — no network to reach the server')).toBeInTheDocument();
    health = 'stale';
    await settle(2000);
    expect(screen.getByText('Stale — the server is not answering')).toBeInTheDocument();
    health = 'ok';
    await settle(2000);
    expect(screen.queryByText(/^(Offline|Stale) —/)).toBeNull();
    expect(screen.getByText('Connected')).toBeInTheDocument();
  });

  it('follows a tunnel brought up and taken down elsewhere, polling only while connected', async () => {
    const { w, shell } = world({}, true);
    await settle();
    expect(screen.getByText('Connected')).toBeInTheDocument();
    expect(screen.getByText('—')).toBeInTheDocument(); // not this client's connection: no uptime
    w.up = false;
    await settle(2000);
    expect(screen.getByText('Disconnected')).toBeInTheDocument();
    const reads = shell.count('GetTunnelStatus');
    w.up = true;
    await settle(10_000);
    expect(shell.count('GetTunnelStatus')).toBe(reads); // idle: not polled
    expect(shell.count('VerifyConnection')).toBe(1);
  });

  it('samples throughput only while the page is visible', async () => {
    const { shell } = world({}, true);
    await settle();
    await settle(3000);
    const visible = (v: boolean) => {
      Object.defineProperty(document, 'visibilityState', {
        configurable: true,
        get: () => (v ? 'visible' : 'hidden'),
      });
      document.dispatchEvent(new Event('visibilitychange'));
    };
    const samples = shell.count('CurrentThroughput');
    expect(samples).toBeGreaterThanOrEqual(3);
    try {
      visible(false);
      await settle(10_000);
      expect(shell.count('CurrentThroughput')).toBe(samples);
      expect(shell.count('GetTunnelStatus')).toBe(2);
    } finally {
      visible(true);
    }
    await settle(1000);
    expect(shell.count('CurrentThroughput')).toBe(samples + 1);
  });

  it('acts on shortcuts only when they apply', async () => {
    const { shell } = world({ ProbeServers: () => ({ ok: true }) });
    await settle();
    expect(screen.getByText('No exits available')).toBeInTheDocument();
    ctrl('C');
    ctrl('D');
    await settle();
    expect(shell.count('Connect') + shell.count('Disconnect')).toBe(0);

    const comma = new KeyboardEvent('keydown', {
      key: '<',
      code: 'Comma',
      ctrlKey: true,
      shiftKey: true,
      cancelable: true,
    });
    window.dispatchEvent(comma);
    await settle();
    expect(comma.defaultPrevented).toBe(true);
    expect(screen.getByRole('dialog', { name: 'settings' })).toBeInTheDocument();
    fireEvent.click(button('close panel'));
    ctrl('a');
    await settle();
    expect(screen.getByRole('dialog', { name: 'about' })).toBeInTheDocument();
    fireEvent.click(button('close panel'));
    expect(screen.queryByRole('dialog')).toBeNull();

    const copy = new KeyboardEvent('keydown', { key: 'c', ctrlKey: true, cancelable: true });
    window.dispatchEvent(copy);
    expect(copy.defaultPrevented).toBe(false);

    shell.emit('open-settings');
    await settle();
    expect(screen.getByRole('dialog', { name: 'settings' })).toBeInTheDocument();
  });

  it('shows the service warning until the service answers again', async () => {
    let present = false;
    const { shell } = world({ IsWireGuardInstalled: () => present });
    await settle();
    expect(screen.getByText('Background service unavailable.')).toBeInTheDocument();
    expect(button('Connect')).toBeDisabled();
    await settle(5000);
    expect(shell.count('IsWireGuardInstalled')).toBe(2);
    present = true;
    await settle(5000);
    expect(screen.queryByText('Background service unavailable.')).toBeNull();
    await settle(20_000);
    expect(shell.count('IsWireGuardInstalled')).toBe(3);
  });

  it('says how to join the group when the service refuses this user', async () => {
    const refused =
      'svcclient: dial /run/norvessa/tunnel.sock: open /run/norvessa/tunnel.sock: permission denied';
    world({
      IsWireGuardInstalled: () => false,
      GetTunnelStatus: () => ({ connected: false, error: refused }),
      QuickConnect: () => ({ ok: false, error: refused }),
    });
    await settle();
    const card = screen.getByRole('alert');
    expect(card.textContent).toContain('sudo adduser $USER norvessa');
    expect(card.textContent).not.toContain('svcclient');
    expect(screen.queryByText('Background service unavailable.')).toBeNull();
    expect(button('Connect')).toBeDisabled();
    // A quick connect (its shortcut does not wait for the service) says the same in plain words
    // above the program's own text.
    ctrl('q');
    await settle();
    const lines = screen.getAllByRole('alert');
    expect(lines).toHaveLength(2);
    expect(
      within(lines[1]).getByText(/^This user isn't in the group "norvessa"/),
    ).toBeInTheDocument();
    expect(lines[1].textContent).toContain('sudo adduser $USER norvessa');
  });

  it('keeps the generic warning when the service is missing rather than refusing', async () => {
    world({
      IsWireGuardInstalled: () => false,
      GetTunnelStatus: () => ({
        connected: false,
        error:
          'svcclient: dial /run/norvessa/tunnel.sock: open /run/norvessa/tunnel.sock: no such file or directory',
      }),
    });
    await settle();
    expect(screen.getByText('Background service unavailable.')).toBeInTheDocument();
    expect(screen.getByRole('alert').textContent).not.toContain('adduser');
  });

  it('picks exits from the list and stars favorites without closing it', async () => {
    let answer: (v: unknown) => void = () => {};
    let toggle: () => unknown = () => new Promise((r) => (answer = r));
    const { shell } = world({ ToggleFavorite: () => toggle() });
    const shown: string[] = [];
    const restore = setMessageBoxForTests((t) => shown.push(t));
    try {
      await settle();
      fireEvent.click(button(/Stockholm/));
      const list = exitList();
      expect(within(list).getByRole('group', { name: 'All countries' })).toBeInTheDocument();
      expect(within(list).getByText('· unreachable')).toBeInTheDocument();
      expect(within(list).getByRole('img', { name: 'Load: 61%' })).toBeInTheDocument();
      expect(within(list).getByRole('img', { name: 'Load: unknown' })).toBeInTheDocument();

      const star = within(list).getByRole('button', { name: 'Add to favorites: DE Berlin' });
      star.focus();
      fireEvent.click(star);
      await settle();
      expect(star).toHaveAttribute('aria-disabled', 'true'); // pending, and keeps the focus
      expect(star).toHaveFocus();
      fireEvent.click(star);
      answer({ ok: true, places: { recents: [], favorites: ['de-1'] } });
      await settle();
      expect(shell.count('ToggleFavorite')).toBe(1);
      expect(shell.calls.at(-1)).toEqual({ name: 'ToggleFavorite', args: ['de-1'] });
      const favorites = within(exitList()).getByRole('group', {
        name: '★ Favorites',
      });
      expect(
        within(favorites).getByRole('button', { name: 'Remove from favorites: DE Berlin' }),
      ).toHaveFocus();
      expect(
        within(favorites).getByRole('button', { name: /Remove from favorites/ }),
      ).toHaveAttribute('aria-pressed', 'true');
      expect(within(favorites).getByRole('button', { name: /· Berlin/ })).not.toHaveAttribute(
        'aria-current',
      );

      toggle = () => ({ ok: false, places: { recents: [], favorites: [] }, error: '' });
      fireEvent.click(within(favorites).getByRole('button', { name: /Remove from favorites/ }));
      await settle();
      expect(shown).toEqual(['Could not update favorites']);
      expect(screen.getByRole('group', { name: '★ Favorites' })).toBeInTheDocument();

      // Arrow keys move between rows, Enter picks, focus goes back to the picker's button.
      const options = [...exitList().querySelectorAll<HTMLElement>('.picker-option')];
      options[0].focus();
      fireEvent.keyDown(options[0], { key: 'ArrowDown' });
      expect(document.activeElement).toBe(options[1]);
      fireEvent.click(options[1]); // Enter on a button clicks it
      expect(screen.queryByRole('group', { name: 'Exits' })).toBeNull();
      expect(button(/Stockholm/)).toHaveFocus();

      fireEvent.click(button(/Stockholm/));
      fireEvent.keyDown(document.body, { key: 'Escape' });
      expect(screen.queryByRole('group', { name: 'Exits' })).toBeNull();
    } finally {
      restore();
    }
  });

  it('closes the list when the picker becomes disabled', async () => {
    world({ Connect: () => new Promise(() => {}) });
    await settle();
    fireEvent.click(button(/Stockholm/));
    expect(exitList()).toBeInTheDocument();
    ctrl('C');
    await settle();
    expect(screen.queryByRole('group', { name: 'Exits' })).toBeNull();
    fireEvent.click(button(/Stockholm/));
    expect(screen.queryByRole('group', { name: 'Exits' })).toBeNull();
  });

  it('says "Finding servers…" during the first probe', async () => {
    let answer: (v: unknown) => void = () => {};
    world({ ProbeServers: () => new Promise((r) => (answer = r)) });
    await settle();
    expect(screen.getByText('Finding servers…')).toBeInTheDocument();
    answer({ ok: false, error: 'api: servers: 503' });
    await settle();
    expect(screen.getByText('No exits available')).toBeInTheDocument();
  });
});

describe('home screen with panels, changing probes and places', () => {
  it('closes the exit list when a panel opens, from the keyboard or from the tray', async () => {
    const { shell } = world();
    await settle();
    for (const open of [() => ctrl(','), () => shell.emit('open-settings')]) {
      fireEvent.click(button(/Stockholm/));
      expect(exitList()).toBeInTheDocument();
      open();
      await settle();
      expect(screen.getByRole('dialog', { name: 'settings' })).toBeInTheDocument();
      expect(screen.queryByRole('group', { name: 'Exits' })).toBeNull();
      fireEvent.click(button('close panel'));
      await settle();
      expect(screen.queryByRole('group', { name: 'Exits' })).toBeNull();
    }
  });

  it('disables Connect while a later probe no longer lists the chosen exit', async () => {
    let results = exits;
    const { shell } = world({ ProbeServers: () => ({ ok: true, results }) });
    await settle();
    fireEvent.click(button(/Stockholm/));
    fireEvent.click(screen.getByRole('button', { name: /· Berlin/ }));
    expect(button(/Berlin/)).toBeInTheDocument();

    results = [exits[0], exits[2]];
    await settle(30_000);
    expect(button(/Choose a country/)).toBeInTheDocument();
    expect(button('Connect')).toBeDisabled();
    ctrl('C');
    await settle();
    expect(shell.count('Connect')).toBe(0);

    results = exits; // back again: the choice holds
    await settle(30_000);
    expect(button(/Berlin/)).toBeInTheDocument();
    expect(button('Connect')).toBeEnabled();
    ctrl('C');
    await settle();
    expect(shell.calls.find((c) => c.name === 'Connect')?.args).toEqual(['de-1']);
  });

  it('leaves the keys to an open panel: no switching panels, no disconnecting', async () => {
    const { shell } = world({}, true);
    await settle();
    expect(screen.getByText('Connected')).toBeInTheDocument();
    ctrl('s');
    await settle();
    expect(screen.getByRole('dialog', { name: 'settings' })).toBeInTheDocument();
    for (const key of ['a', 'd', 'q', 'c', ',']) {
      const e = new KeyboardEvent('keydown', {
        key,
        ctrlKey: true,
        shiftKey: true,
        cancelable: true,
      });
      window.dispatchEvent(e);
      expect(e.defaultPrevented).toBe(false);
    }
    await settle();
    expect(screen.getByRole('dialog', { name: 'settings' })).toBeInTheDocument();
    expect(shell.count('Disconnect') + shell.count('QuickConnect')).toBe(0);
    expect(screen.getByText('Connected')).toBeInTheDocument();

    fireEvent.click(button('close panel'));
    ctrl('d'); // closed again: the screen's keys are back
    await settle();
    expect(shell.count('Disconnect')).toBe(1);
  });

  it('reads the places again after a connect, so "Recent" lists the exit just used', async () => {
    const places = { recents: [] as string[], favorites: [] as string[] };
    const { shell, w } = world({
      GetPlaces: () => places,
      Connect: (id) => {
        w.up = true;
        places.recents = [String(id)];
        return { ok: true };
      },
    });
    await settle();
    fireEvent.click(button(/Stockholm/));
    fireEvent.click(screen.getByRole('button', { name: /· Berlin/ }));
    fireEvent.click(button('Connect'));
    await settle(2000);
    expect(screen.getByText('Connected')).toBeInTheDocument();
    fireEvent.click(button('Disconnect'));
    await settle();
    fireEvent.click(button(/Berlin/));
    const recent = within(exitList()).getByRole('group', { name: 'Recent' });
    expect(within(recent).getByRole('button', { name: /· Berlin/ })).toBeInTheDocument();
    expect(shell.count('GetPlaces')).toBe(2);
  });
});
