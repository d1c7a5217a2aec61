import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { AllowlistResult, PrivacyPrefs } from '../api/types';
import { deferred, installFakeShell } from '../test/fakeShell';
import { BLOCKLIST_PROJECT_URL } from './links';
import { renderPanels } from './testHost';

type Handler = (...args: unknown[]) => unknown;

const prefs = (over: Partial<PrivacyPrefs> = {}): PrivacyPrefs => ({
  ok: true,
  dns_filter_on: true,
  excluded_cidrs: ['192.168.0.0/16'],
  lan_access_enabled: false,
  ...over,
});
const allow = (domains: string[] | null, over: Partial<AllowlistResult> = {}): AllowlistResult => ({
  ok: true,
  domains,
  ...over,
});

// A stand-in account that stores what it is sent, as the program's SetPrivacyPrefs answers.
function shellWith(ops: Record<string, Handler> = {}, start: PrivacyPrefs = prefs()) {
  let stored = start;
  return installFakeShell({
    GetPrivacyPrefs: () => stored,
    SetPrivacyPrefs: (p) => {
      const { dns_filter_on, excluded_cidrs, lan_access_enabled } = p as PrivacyPrefs;
      stored = { ok: true, dns_filter_on, excluded_cidrs, lan_access_enabled };
      return stored;
    },
    GetAllowlist: () => allow(['example.test']),
    AddAllowlistDomain: (d) => allow(['example.test', String(d)]),
    RemoveAllowlistDomain: () => allow([]),
    ...ops,
  });
}

const dialog = () => screen.getByRole('dialog', { name: 'Privacy' });
const dnsBox = () => screen.getByLabelText('Block malware + ads');
const lanBox = () => screen.getByLabelText('Allow LAN devices (printer, NAS, IoT)');
const editor = () =>
  screen.getByRole('textbox', { name: 'Bypass tunnel for these IPs / CIDRs (advanced)' });
const domainInput = () => screen.getByRole('textbox', { name: 'Allowlist' });
const note = () =>
  within(dialog())
    .queryAllByRole('status')
    .find((e) => e.textContent !== 'Loading prefs…');
const sent = (shell: ReturnType<typeof shellWith>) =>
  shell.calls.filter((c) => c.name === 'SetPrivacyPrefs').map((c) => c.args[0]);

async function loaded() {
  await waitFor(() => expect(screen.queryByText('Loading prefs…')).toBeNull());
}

describe('privacy panel: reading', () => {
  it('reads preferences and allowlist together and stays locked until the preferences are ok', async () => {
    const p = deferred<PrivacyPrefs>();
    const a = deferred<AllowlistResult>();
    const shell = shellWith({ GetPrivacyPrefs: () => p.promise, GetAllowlist: () => a.promise });
    renderPanels('privacy');
    await waitFor(() =>
      expect(shell.calls.map((c) => c.name).sort()).toEqual(['GetAllowlist', 'GetPrivacyPrefs']),
    );
    expect(within(dialog()).getByText('Loading prefs…')).toBeInTheDocument();

    a.resolve(allow(['example.test', 'intranet.norvessa.test']));
    expect(await screen.findByText('intranet.norvessa.test')).toBeInTheDocument();
    for (const el of [
      dnsBox(),
      lanBox(),
      editor(),
      screen.getByRole('button', { name: 'Save exclusions' }),
    ])
      expect(el).toBeDisabled();
    for (const b of screen.getAllByRole('button', { name: /^\+ / })) expect(b).toBeDisabled();
    // The allowlist does not need the preferences.
    expect(domainInput()).toBeEnabled();

    p.resolve(prefs({ excluded_cidrs: ['10.0.0.0/8', '172.16.0.0/12'], lan_access_enabled: true }));
    await loaded();
    expect(dnsBox()).toBeChecked();
    expect(lanBox()).toBeChecked();
    expect(editor()).toHaveValue('10.0.0.0/8\n172.16.0.0/12');
    expect(editor()).toBeEnabled();
    expect(screen.getByText(/^⚠ With exclusions enabled/)).toBeInTheDocument();
  });

  it.each<[string, Handler]>([
    [
      'refused',
      () => ({
        ok: false,
        dns_filter_on: false,
        excluded_cidrs: null,
        lan_access_enabled: false,
        error: 'api: not logged in',
      }),
    ],
    ['failed call', () => Promise.reject(new Error('bridge: GetPrivacyPrefs: HTTP 500'))],
  ])('preferences %s: the panel stays in its loading state', async (_, read) => {
    shellWith({ GetPrivacyPrefs: read });
    renderPanels('privacy');
    expect(await screen.findByText('example.test')).toBeInTheDocument();
    await new Promise((r) => setTimeout(r, 30));
    expect(screen.getByText('Loading prefs…')).toBeInTheDocument();
    expect(dnsBox()).toBeDisabled();
    expect(editor()).toHaveValue('');
    expect(screen.queryByText(/^⚠/)).toBeNull();
  });

  it('an allowlist that is refused or absent shows no domains', async () => {
    shellWith({ GetAllowlist: () => allow(['x.test'], { ok: false, error: 'nope' }) });
    renderPanels('privacy');
    await loaded();
    expect(screen.queryByRole('list')).toBeNull();
  });

  it('reopening reads afresh and shows nothing from the last opening meanwhile', async () => {
    const shell = shellWith({}, prefs({ excluded_cidrs: ['10.0.0.0/8'] }));
    const { user } = renderPanels('privacy');
    await loaded();
    await user.click(within(dialog()).getByRole('button', { name: 'Close' }));

    const p = deferred<PrivacyPrefs>();
    shellWith({ GetPrivacyPrefs: () => p.promise });
    await user.click(screen.getByRole('button', { name: 'open privacy' }));
    expect(screen.getByText('Loading prefs…')).toBeInTheDocument();
    expect(editor()).toHaveValue('');
    p.resolve(prefs({ excluded_cidrs: ['1.1.1.0/24'] }));
    await waitFor(() => expect(editor()).toHaveValue('1.1.1.0/24'));
    expect(shell.count('GetPrivacyPrefs')).toBe(1);
  });
});

describe('privacy panel: saving', () => {
  it('sends the whole record with one field replaced on each change, and words each success', async () => {
    const shell = shellWith({}, prefs({ excluded_cidrs: null }));
    const { user } = renderPanels('privacy');
    await loaded();

    await user.click(dnsBox());
    await waitFor(() =>
      expect(note()).toHaveTextContent('Saved. Reconnect for the new resolver to take effect.'),
    );
    expect(dnsBox()).not.toBeChecked();

    await user.click(lanBox());
    await waitFor(() =>
      expect(note()).toHaveTextContent('LAN access enabled. Reconnect to apply.'),
    );
    await user.click(lanBox());
    await waitFor(() =>
      expect(note()).toHaveTextContent('LAN access disabled. Reconnect to apply.'),
    );

    await user.type(editor(), '# office{enter}{enter}  10.0.0.0/8  {enter}');
    await user.click(screen.getByRole('button', { name: 'Save exclusions' }));
    await waitFor(() =>
      expect(note()).toHaveTextContent('Saved. Reconnect for the new exclusions to take effect.'),
    );
    // Refilled with the answer's ranges: the comment and blanks are gone.
    expect(editor()).toHaveValue('10.0.0.0/8');

    expect(sent(shell)).toStrictEqual([
      { ok: true, dns_filter_on: false, excluded_cidrs: [], lan_access_enabled: false },
      { ok: true, dns_filter_on: false, excluded_cidrs: [], lan_access_enabled: true },
      { ok: true, dns_filter_on: false, excluded_cidrs: [], lan_access_enabled: false },
      { ok: true, dns_filter_on: false, excluded_cidrs: ['10.0.0.0/8'], lan_access_enabled: false },
    ]);
  });

  it.each<[string, string]>([
    ['api: validation: invalid CIDR "nope"', 'Save failed: api: validation: invalid CIDR "nope"'],
    ['', 'Save failed: unknown error'],
  ])(
    'a refused save puts its reason in the note and keeps the shown values (%s)',
    async (error, line) => {
      shellWith({
        SetPrivacyPrefs: () => ({
          ok: false,
          dns_filter_on: false,
          excluded_cidrs: null,
          lan_access_enabled: false,
          error,
        }),
      });
      const { user } = renderPanels('privacy');
      await loaded();
      await user.clear(editor());
      await user.type(editor(), 'nope');
      await user.click(screen.getByRole('button', { name: 'Save exclusions' }));
      await waitFor(() => expect(note()).toHaveTextContent(line));
      expect(editor()).toHaveValue('nope');
      expect(dnsBox()).toBeChecked();
      // Still the saved range's warning.
      expect(screen.getByText(/^⚠ With exclusions enabled/)).toBeInTheDocument();
    },
  );

  it('the warning follows the saved ranges, not the editor', async () => {
    shellWith({}, prefs({ excluded_cidrs: [] }));
    const { user } = renderPanels('privacy');
    await loaded();
    await user.type(editor(), '10.0.0.0/8');
    expect(screen.queryByText(/^⚠/)).toBeNull();
    await user.click(screen.getByRole('button', { name: 'Save exclusions' }));
    expect(await screen.findByText(/^⚠ With exclusions enabled/)).toBeInTheDocument();
    await user.clear(editor());
    expect(screen.getByText(/^⚠ With exclusions enabled/)).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Save exclusions' }));
    await waitFor(() => expect(screen.queryByText(/^⚠/)).toBeNull());
  });

  it('one busy flag: while a save runs every action is disabled and a second one is ignored', async () => {
    const answer = deferred<PrivacyPrefs>();
    const shell = shellWith({ SetPrivacyPrefs: () => answer.promise });
    const { user } = renderPanels('privacy');
    await loaded();
    await user.click(dnsBox());
    await waitFor(() => expect(lanBox()).toBeDisabled());
    for (const el of [
      dnsBox(),
      editor(),
      domainInput(),
      screen.getByRole('button', { name: 'Save exclusions' }),
      screen.getByRole('button', { name: 'remove example.test' }),
      ...screen.getAllByRole('button', { name: /^\+ / }),
    ])
      expect(el).toBeDisabled();
    answer.resolve(prefs({ dns_filter_on: false }));
    await waitFor(() => expect(lanBox()).toBeEnabled());
    expect(shell.count('SetPrivacyPrefs')).toBe(1);
  });

  it('shows a switch on its way instead of snapping back, and its old state when refused', async () => {
    let answer = deferred<PrivacyPrefs>();
    shellWith({ SetPrivacyPrefs: () => answer.promise });
    const { user } = renderPanels('privacy');
    await loaded();
    const saving = () => within(dialog()).queryByText('Saving…');

    await user.click(lanBox());
    expect(lanBox()).toBeChecked();
    expect(saving()).toBeInTheDocument();
    answer.resolve(prefs({ lan_access_enabled: true }));
    await waitFor(() => expect(saving()).toBeNull());
    expect(lanBox()).toBeChecked();

    answer = deferred<PrivacyPrefs>();
    await user.click(dnsBox());
    expect(dnsBox()).not.toBeChecked();
    expect(saving()).toBeInTheDocument();
    answer.resolve(prefs({ ok: false, error: 'api: PUT /v1/prefs/device: Timeout was reached' }));
    await waitFor(() => expect(saving()).toBeNull());
    expect(dnsBox()).toBeChecked();
    // The note keeps the exact text, with a plain sentence above it.
    expect(note()).toHaveTextContent(
      "Norvessa can't reach its service. Check your internet connection, then try again." +
        'Save failed: api: PUT /v1/prefs/device: Timeout was reached',
    );
  });

  it('a failed call ends the busy state without a note', async () => {
    shellWith({ SetPrivacyPrefs: () => Promise.reject(new Error('bridge: gone')) });
    const { user } = renderPanels('privacy');
    await loaded();
    await user.click(lanBox());
    await waitFor(() => expect(lanBox()).toBeEnabled());
    expect(lanBox()).not.toBeChecked();
    expect(note()).toBeUndefined();
  });
});

describe('privacy panel: presets', () => {
  it('Netflix twice adds its ranges once, and nothing is saved', async () => {
    const shell = shellWith({}, prefs({ excluded_cidrs: ['45.57.0.0/17'] }));
    const { user } = renderPanels('privacy');
    await loaded();
    const netflix = screen.getByRole('button', { name: '+ Netflix CDN' });
    expect(netflix).toHaveAttribute(
      'title',
      'Bypass tunnel for Netflix streaming (lower latency, no geo-blocks)',
    );
    await user.click(netflix);
    await user.click(netflix);
    expect(editor()).toHaveValue(
      [
        '45.57.0.0/17',
        '23.246.0.0/18',
        '37.77.184.0/21',
        '108.175.32.0/20',
        '192.173.64.0/18',
      ].join('\n'),
    );
    expect(shell.count('SetPrivacyPrefs')).toBe(0);
  });

  it('Major banks writes its tooltip into the note and leaves the editor', async () => {
    shellWith();
    const { user } = renderPanels('privacy');
    await loaded();
    await user.type(editor(), '{enter}# mine');
    const before = (editor() as HTMLTextAreaElement).value;
    await user.click(screen.getByRole('button', { name: '+ Major banks' }));
    expect(note()).toHaveTextContent(
      "Add your bank's public IPs here. Many banks block VPN traffic.",
    );
    expect(editor()).toHaveValue(before);
  });
});

describe('privacy panel: allowlist', () => {
  it('adds a domain trimmed and lower-cased, by button or Enter, then empties the input', async () => {
    const shell = shellWith();
    const { user } = renderPanels('privacy');
    await loaded();
    const add = screen.getByRole('button', { name: 'Add' });
    expect(add).toBeDisabled();
    await user.type(domainInput(), '   ');
    expect(add).toBeDisabled();
    await user.clear(domainInput());
    await user.type(domainInput(), '  Intranet.Example.TEST ');
    await user.click(add);
    expect(await screen.findByText('intranet.example.test')).toBeInTheDocument();
    expect(domainInput()).toHaveValue('');
    await user.type(domainInput(), 'Second.Test{enter}');
    expect(await screen.findByText('second.test')).toBeInTheDocument();
    expect(shell.calls.filter((c) => c.name === 'AddAllowlistDomain').map((c) => c.args)).toEqual([
      ['intranet.example.test'],
      ['second.test'],
    ]);
  });

  it.each<[string, AllowlistResult, string]>([
    [
      'with its reason',
      allow(null, { ok: false, error: 'api: validation: invalid domain "a b"' }),
      'Could not add: api: validation: invalid domain "a b"',
    ],
    ['without one', allow(null, { ok: false }), 'Could not add: unknown error'],
  ])('a refused add is noted %s and keeps the input', async (_, answer, line) => {
    shellWith({ AddAllowlistDomain: () => answer });
    const { user } = renderPanels('privacy');
    await loaded();
    await user.type(domainInput(), 'a b{enter}');
    await waitFor(() => expect(note()).toHaveTextContent(line));
    expect(domainInput()).toHaveValue('a b');
    expect(screen.getByText('example.test')).toBeInTheDocument();
  });

  it('removes a domain; a refused remove changes nothing and says nothing', async () => {
    let refuse = true;
    const shell = shellWith({
      RemoveAllowlistDomain: () =>
        refuse ? allow(null, { ok: false, error: 'api: not found' }) : allow([]),
    });
    const { user } = renderPanels('privacy');
    await loaded();
    await user.click(await screen.findByRole('button', { name: 'remove example.test' }));
    await waitFor(() => expect(shell.count('RemoveAllowlistDomain')).toBe(1));
    await waitFor(() =>
      expect(screen.getByRole('button', { name: 'remove example.test' })).toBeEnabled(),
    );
    expect(note()).toBeUndefined();

    refuse = false;
    await user.click(screen.getByRole('button', { name: 'remove example.test' }));
    await waitFor(() => expect(screen.queryByText('example.test')).toBeNull());
    expect(
      shell.calls.filter((c) => c.name === 'RemoveAllowlistDomain').map((c) => c.args),
    ).toEqual([['example.test'], ['example.test']]);
  });

  it('an opening read that lands after an add does not bring back the older list', async () => {
    const read = deferred<AllowlistResult>();
    shellWith({ GetAllowlist: () => read.promise });
    const { user } = renderPanels('privacy');
    await loaded();
    await user.type(domainInput(), 'new.test{enter}');
    expect(await screen.findByText('new.test')).toBeInTheDocument();
    read.resolve(allow(['old.test']));
    await new Promise((r) => setTimeout(r, 30));
    expect(screen.queryByText('old.test')).toBeNull();
    expect(screen.getByText('new.test')).toBeInTheDocument();
  });

  it('opens the blocklist project in the system browser, not in the page', async () => {
    const shell = shellWith();
    const { user } = renderPanels('privacy');
    await user.click(screen.getByRole('link', { name: 'Pellorin DNS Blocklists' }));
    expect(shell.opened).toEqual([BLOCKLIST_PROJECT_URL]);
    expect(window.location.href).not.toContain('pellorin');
  });

  it('opens it on a middle click too, but not on a right or a back-button click', () => {
    const shell = shellWith();
    renderPanels('privacy');
    const link = screen.getByRole('link', { name: 'Pellorin DNS Blocklists' });
    for (const button of [2, 3, 4])
      fireEvent(link, new MouseEvent('auxclick', { bubbles: true, cancelable: true, button }));
    expect(shell.opened).toEqual([]);
    const middle = new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 1 });
    fireEvent(link, middle);
    expect(shell.opened).toEqual([BLOCKLIST_PROJECT_URL]);
    expect(middle.defaultPrevented).toBe(true);
  });
});
