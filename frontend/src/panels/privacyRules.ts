// The privacy panel's rules that need no screen: what the range editor's lines mean, how a
// preset joins them, the record sent on a save, and the note lines.
import type { AllowlistResult, PrivacyPrefs } from '../api/types';

export interface RangePreset {
  label: string;
  ranges: readonly string[];
  tooltip: string;
}

export const RANGE_PRESETS: readonly RangePreset[] = [
  {
    label: 'Netflix CDN',
    ranges: [
      '23.246.0.0/18',
      '37.77.184.0/21',
      '45.57.0.0/17',
      '108.175.32.0/20',
      '192.173.64.0/18',
    ],
    tooltip: 'Bypass tunnel for Netflix streaming (lower latency, no geo-blocks)',
  },
  {
    label: 'Major banks',
    ranges: [],
    tooltip: "Add your bank's public IPs here. Many banks block VPN traffic.",
  },
  {
    label: 'Gaming (Steam + Xbox)',
    ranges: ['155.133.224.0/22', '155.133.232.0/21', '155.133.244.0/22', '13.86.16.0/20'],
    tooltip: 'Bypass tunnel for game traffic — lowest latency to game servers',
  },
];

const lines = (text: string) => text.split(/\r\n|\r|\n/).map((l) => l.trim());

// The ranges the editor holds: trimmed lines, without empty lines and comments. The panel does
// not judge the ranges themselves; the service's answer is what counts.
export function editorRanges(text: string): string[] {
  return lines(text).filter((l) => l !== '' && !l.startsWith('#'));
}

// The editor's trimmed non-empty lines (comments stay), then those of the preset's ranges not
// already among them, in the preset's order.
export function mergePreset(text: string, ranges: readonly string[]): string {
  const kept = lines(text).filter((l) => l !== '');
  const have = new Set(kept);
  for (const r of ranges) {
    if (!have.has(r)) {
      kept.push(r);
      have.add(r);
    }
  }
  return kept.join('\n');
}

export const rangesText = (ranges: readonly string[] | null | undefined) =>
  (ranges ?? []).join('\n');

// Only preferences that were read or saved without error let the panel change anything.
export const isLoaded = (prefs: PrivacyPrefs | null | undefined): prefs is PrivacyPrefs =>
  prefs?.ok === true;

export type PrefsChange =
  { dns_filter_on: boolean } | { lan_access_enabled: boolean } | { excluded_cidrs: string[] };

// The whole record the service stores: the kept values with the changed one in its place.
export function prefsRecord(kept: PrivacyPrefs, change: PrefsChange): PrivacyPrefs {
  return {
    ok: true,
    dns_filter_on: kept.dns_filter_on,
    excluded_cidrs: kept.excluded_cidrs ?? [],
    lan_access_enabled: kept.lan_access_enabled,
    ...change,
  };
}

export function savedNote(change: PrefsChange): string {
  if ('dns_filter_on' in change) return 'Saved. Reconnect for the new resolver to take effect.';
  if ('lan_access_enabled' in change)
    return change.lan_access_enabled
      ? 'LAN access enabled. Reconnect to apply.'
      : 'LAN access disabled. Reconnect to apply.';
  return 'Saved. Reconnect for the new exclusions to take effect.';
}

const reason = (error: string | undefined) => (error ? error : 'unknown error');
export const saveFailedNote = (error?: string) => `Save failed: ${reason(error)}`;
export const addFailedNote = (error?: string) => `Could not add: ${reason(error)}`;

export const normalizeDomain = (input: string) => input.trim().toLowerCase();

export const domainsOf = (result: AllowlistResult) => result.domains ?? [];

// The warning follows what the service holds, not what the editor shows.
export const showsExclusionWarning = (prefs: PrivacyPrefs | null | undefined) =>
  isLoaded(prefs) && (prefs.excluded_cidrs?.length ?? 0) > 0;
