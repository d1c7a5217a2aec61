import { describe, expect, it } from 'vitest';
import type { PrivacyPrefs } from '../api/types';
import {
  RANGE_PRESETS,
  addFailedNote,
  editorRanges,
  isLoaded,
  mergePreset,
  normalizeDomain,
  prefsRecord,
  saveFailedNote,
  savedNote,
  showsExclusionWarning,
  type PrefsChange,
} from './privacyRules';

const netflix = RANGE_PRESETS[0].ranges;

describe('range editor lines', () => {
  it.each<[string, string, string[]]>([
    ['empty', '', []],
    ['blanks only', '  \n\t\n', []],
    ['comment, empty line, blanks around a range', '# office\n\n  10.0.0.0/8  \n', ['10.0.0.0/8']],
    ['comment after blanks', '   # not a range\n1.1.1.1/32', ['1.1.1.1/32']],
    [
      'CRLF and CR line breaks',
      '10.0.0.0/8\r\n172.16.0.0/12\r192.168.0.0/16',
      ['10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16'],
    ],
    ['a # inside a line stays', '10.0.0.0/8 # lab', ['10.0.0.0/8 # lab']],
    ['unchecked text is kept for the service to judge', 'not-a-range', ['not-a-range']],
  ])('%s', (_, text, want) => {
    expect(editorRanges(text)).toEqual(want);
  });
});

describe('preset merging', () => {
  it.each<[string, string, readonly string[], string]>([
    ['into an empty editor', '', netflix, netflix.join('\n')],
    ['twice adds once', mergePreset('', netflix), netflix, netflix.join('\n')],
    [
      'keeps comments, drops empty lines, trims',
      '# mine\n\n  10.0.0.0/8 \n',
      ['1.2.3.0/24'],
      '# mine\n10.0.0.0/8\n1.2.3.0/24',
    ],
    [
      'skips ranges already there, in the preset order',
      ' 45.57.0.0/17\n',
      netflix,
      [
        '45.57.0.0/17',
        '23.246.0.0/18',
        '37.77.184.0/21',
        '108.175.32.0/20',
        '192.173.64.0/18',
      ].join('\n'),
    ],
    ['a preset without ranges only tidies', ' a \n\n b', [], 'a\nb'],
  ])('%s', (_, text, ranges, want) => {
    expect(mergePreset(text, ranges)).toBe(want);
  });

  it('has the three presets in order, banks without ranges', () => {
    expect(RANGE_PRESETS.map((p) => [p.label, p.ranges.length])).toEqual([
      ['Netflix CDN', 5],
      ['Major banks', 0],
      ['Gaming (Steam + Xbox)', 4],
    ]);
  });
});

describe('record sent on a save', () => {
  const kept: PrivacyPrefs = {
    ok: true,
    dns_filter_on: true,
    excluded_cidrs: ['10.0.0.0/8'],
    lan_access_enabled: false,
    error: 'left over',
  };
  it.each<[string, PrivacyPrefs, PrefsChange, PrivacyPrefs]>([
    [
      'DNS filter',
      kept,
      { dns_filter_on: false },
      { ok: true, dns_filter_on: false, excluded_cidrs: ['10.0.0.0/8'], lan_access_enabled: false },
    ],
    [
      'LAN access',
      kept,
      { lan_access_enabled: true },
      { ok: true, dns_filter_on: true, excluded_cidrs: ['10.0.0.0/8'], lan_access_enabled: true },
    ],
    [
      'exclusions',
      kept,
      { excluded_cidrs: [] },
      { ok: true, dns_filter_on: true, excluded_cidrs: [], lan_access_enabled: false },
    ],
    [
      'absent ranges are sent as an empty list',
      { ok: true, dns_filter_on: false, excluded_cidrs: null, lan_access_enabled: true },
      { dns_filter_on: true },
      { ok: true, dns_filter_on: true, excluded_cidrs: [], lan_access_enabled: true },
    ],
  ])('%s', (_, from, change, want) => {
    expect(prefsRecord(from, change)).toStrictEqual(want);
  });
});

describe('notes', () => {
  it.each<[string, string]>([
    [savedNote({ dns_filter_on: true }), 'Saved. Reconnect for the new resolver to take effect.'],
    [savedNote({ dns_filter_on: false }), 'Saved. Reconnect for the new resolver to take effect.'],
    [savedNote({ lan_access_enabled: true }), 'LAN access enabled. Reconnect to apply.'],
    [savedNote({ lan_access_enabled: false }), 'LAN access disabled. Reconnect to apply.'],
    [
      savedNote({ excluded_cidrs: ['1.1.1.1/32'] }),
      'Saved. Reconnect for the new exclusions to take effect.',
    ],
    [saveFailedNote('api: invalid CIDR'), 'Save failed: api: invalid CIDR'],
    [saveFailedNote(''), 'Save failed: unknown error'],
    [saveFailedNote(undefined), 'Save failed: unknown error'],
    [addFailedNote('api: invalid domain'), 'Could not add: api: invalid domain'],
    [addFailedNote(''), 'Could not add: unknown error'],
  ])('%s', (got, want) => {
    expect(got).toBe(want);
  });
});

describe('load rule and warning', () => {
  const prefs = (ok: boolean, ranges: string[] | null): PrivacyPrefs => ({
    ok,
    dns_filter_on: false,
    excluded_cidrs: ranges,
    lan_access_enabled: false,
  });
  it.each<[string, PrivacyPrefs | null, boolean, boolean]>([
    ['no answer yet', null, false, false],
    ['refused', prefs(false, null), false, false],
    ['ok without ranges', prefs(true, null), true, false],
    ['ok with an empty list', prefs(true, []), true, false],
    ['ok with a range', prefs(true, ['10.0.0.0/8']), true, true],
  ])('%s', (_, p, loaded, warns) => {
    expect(isLoaded(p)).toBe(loaded);
    expect(showsExclusionWarning(p)).toBe(warns);
  });
});

it('domains are trimmed and lower-cased', () => {
  expect(normalizeDomain('  Intranet.Example.TEST \t')).toBe('intranet.example.test');
});
