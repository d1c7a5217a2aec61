// DNS protection, local network access, the DNS allowlist and the ranges that bypass the
// tunnel, all kept by the account service. One busy flag covers every action of the panel.
import { useId, useRef, useState } from 'react';
import {
  AddAllowlistDomain,
  GetAllowlist,
  GetPrivacyPrefs,
  RemoveAllowlistDomain,
  SetPrivacyPrefs,
} from '../api/calls';
import type { AllowlistResult, PrivacyPrefs } from '../api/types';
import { Panel } from '../components/Panel';
import { ErrorText } from '../ui/ErrorText';
import { outsideLink } from '../ui/outside';
import { BLOCKLIST_PROJECT_URL } from './links';
import {
  RANGE_PRESETS,
  addFailedNote,
  domainsOf,
  editorRanges,
  isLoaded,
  mergePreset,
  normalizeDomain,
  prefsRecord,
  rangesText,
  saveFailedNote,
  savedNote,
  showsExclusionWarning,
  type PrefsChange,
  type RangePreset,
} from './privacyRules';
import { ControlRow } from './ControlRow';
import { usePanelRead } from './usePanelRead';

const WARNING =
  '⚠ With exclusions enabled, the kernel-level kill switch is no longer auto-engaged for the ' +
  "full address space. Traffic to excluded destinations uses your real IP. We're shipping full " +
  'WFP guard rules in a future update.';

interface Props {
  onClose: () => void;
}

function useBusy() {
  const now = useRef(false);
  const [busy, setBusy] = useState(false);
  // Runs `action` unless another one is running; the flag is checked synchronously, so a second
  // press before the next render is ignored too.
  const run = async <T,>(action: () => Promise<T>): Promise<T | undefined> => {
    if (now.current) return undefined;
    now.current = true;
    setBusy(true);
    try {
      return await action();
    } catch {
      return undefined; // the shell could not deliver the call: nothing to show
    } finally {
      now.current = false;
      setBusy(false);
    }
  };
  return { busy, run };
}

export function PrivacyPanel({ onClose }: Props) {
  const prefsRead = usePanelRead('privacy-prefs', GetPrivacyPrefs);
  const allowlistRead = usePanelRead('privacy-allowlist', GetAllowlist);
  const { busy, run } = useBusy();
  const [savedPrefs, setSavedPrefs] = useState<PrivacyPrefs | null>(null);
  const [editor, setEditor] = useState<string | null>(null);
  const [changedDomains, setChangedDomains] = useState<string[] | null>(null);
  const [domainInput, setDomainInput] = useState('');
  const [note, setNote] = useState<string | null>(null);
  // The change being saved: the checkboxes show it at once, with a note, until the answer.
  const [pending, setPending] = useState<Partial<PrivacyPrefs> | null>(null);
  const ids = { dns: useId(), lan: useId(), allow: useId(), ranges: useId(), rangesHelp: useId() };

  const prefs = savedPrefs ?? prefsRead.data ?? null;
  const loaded = isLoaded(prefs);
  const editorText =
    editor ?? (isLoaded(prefsRead.data) ? rangesText(prefsRead.data.excluded_cidrs) : '');
  const readDomains: AllowlistResult | undefined = allowlistRead.data;
  // An answer of an add or remove is newer than the opening read, whenever that one lands.
  const domains = changedDomains ?? (readDomains?.ok ? domainsOf(readDomains) : []);
  const locked = !loaded || busy;

  const save = async (change: PrefsChange): Promise<PrivacyPrefs | null> => {
    if (!isLoaded(prefs)) return null;
    const record = prefsRecord(prefs, change);
    const answer = await run(async () => {
      setNote(null);
      setPending(change);
      try {
        const a = await SetPrivacyPrefs(record);
        if (a.ok) {
          setSavedPrefs(a);
          setNote(savedNote(change));
          return a;
        }
        setNote(saveFailedNote(a.error));
        return null;
      } finally {
        setPending(null);
      }
    });
    return answer ?? null;
  };

  const saveExclusions = async () => {
    const answer = await save({ excluded_cidrs: editorRanges(editorText) });
    if (answer) setEditor(rangesText(answer.excluded_cidrs));
  };

  const pressPreset = (p: RangePreset) => {
    if (locked) return;
    if (p.ranges.length === 0) setNote(p.tooltip);
    else setEditor(mergePreset(editorText, p.ranges));
  };

  const add = () => {
    const domain = normalizeDomain(domainInput);
    if (!domain) return;
    void run(async () => {
      setNote(null);
      const a = await AddAllowlistDomain(domain);
      if (!a.ok) {
        setNote(addFailedNote(a.error));
        return;
      }
      setChangedDomains(domainsOf(a));
      setDomainInput('');
    });
  };

  const remove = (domain: string) =>
    void run(async () => {
      const a = await RemoveAllowlistDomain(domain);
      if (a.ok) setChangedDomains(domainsOf(a));
    });

  return (
    <Panel title="Privacy" onClose={onClose} wide>
      {!loaded && (
        <p className="muted" role="status">
          Loading prefs…
        </p>
      )}
      <section className="panel-section" aria-labelledby={ids.dns}>
        <h3 id={ids.dns}>DNS protection</h3>
        <p className="panel-help">
          Blocks malware, phishing, and ads at the DNS level using{' '}
          <a {...outsideLink(BLOCKLIST_PROJECT_URL)}>Pellorin DNS Blocklists</a> (GPL-3.0).
          Refreshed daily.
        </p>
        <ControlRow label="Block malware + ads" saving={pending?.dns_filter_on !== undefined}>
          {(id) => (
            <input
              id={id}
              type="checkbox"
              className="panel-check"
              checked={pending?.dns_filter_on ?? prefs?.dns_filter_on ?? false}
              disabled={locked}
              onChange={(e) => void save({ dns_filter_on: e.target.checked })}
            />
          )}
        </ControlRow>
      </section>

      <section className="panel-section" aria-labelledby={ids.lan}>
        <h3 id={ids.lan}>Local network access</h3>
        <p className="panel-help">
          Reach printers, NAS, IoT devices, and other PCs on your home or office network even while
          connected to the VPN.
        </p>
        <ControlRow
          label="Allow LAN devices (printer, NAS, IoT)"
          saving={pending?.lan_access_enabled !== undefined}
        >
          {(id) => (
            <input
              id={id}
              type="checkbox"
              className="panel-check"
              checked={pending?.lan_access_enabled ?? prefs?.lan_access_enabled ?? false}
              disabled={locked}
              onChange={(e) => void save({ lan_access_enabled: e.target.checked })}
            />
          )}
        </ControlRow>
      </section>

      <section className="panel-section" aria-labelledby={ids.allow}>
        <h3 id={ids.allow}>Allowlist</h3>
        <p className="panel-help">
          Domains added here bypass the blocklist. Use for false-positives (e.g. a legit site
          flagged as a tracker).
        </p>
        <div className="panel-add">
          <input
            type="text"
            placeholder="example.com"
            aria-labelledby={ids.allow}
            value={domainInput}
            disabled={busy}
            onChange={(e) => setDomainInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                add();
              }
            }}
          />
          <button type="button" disabled={busy || domainInput.trim() === ''} onClick={add}>
            Add
          </button>
        </div>
        {domains.length > 0 && (
          <ul className="panel-domains" aria-labelledby={ids.allow}>
            {domains.map((d) => (
              <li key={d}>
                <span>{d}</span>
                <button
                  type="button"
                  className="link-button"
                  aria-label={`remove ${d}`}
                  disabled={busy}
                  onClick={() => remove(d)}
                >
                  remove
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>

      <section className="panel-section" aria-labelledby={ids.ranges}>
        <h3 id={ids.ranges}>Bypass tunnel for these IPs / CIDRs (advanced)</h3>
        <p className="panel-help" id={ids.rangesHelp}>
          Traffic to these destinations routes via your normal connection, not the VPN. One CIDR per
          line; comments start with #.
        </p>
        <div className="panel-presets">
          {RANGE_PRESETS.map((p) => (
            <button
              key={p.label}
              type="button"
              className="panel-pill"
              title={p.tooltip}
              disabled={locked}
              onClick={() => pressPreset(p)}
            >
              + {p.label}
            </button>
          ))}
        </div>
        <textarea
          className="panel-ranges"
          rows={5}
          aria-labelledby={ids.ranges}
          aria-describedby={ids.rangesHelp}
          placeholder={'# One CIDR per line, e.g.\n8.8.8.8/32\n1.1.1.0/24'}
          spellCheck={false}
          value={editorText}
          disabled={locked}
          onChange={(e) => setEditor(e.target.value)}
        />
        <button type="button" disabled={locked} onClick={() => void saveExclusions()}>
          Save exclusions
        </button>
        {showsExclusionWarning(prefs) && <p className="panel-warning">{WARNING}</p>}
      </section>

      {note !== null && <ErrorText text={note} detailClass="panel-note" role="status" />}
    </Panel>
  );
}
