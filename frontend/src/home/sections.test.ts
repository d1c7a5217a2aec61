import { describe, expect, it } from 'vitest';
import type { ProbeEntry } from '../api/types';
import { buildSections, flagImage, latencyText, loadOf } from './sections';

const entry = (id: string, latency = 5): ProbeEntry => ({
  server: { id, country_code: 'SE', hostname: id, endpoint: '', wg_public_key: '' },
  latency_ms: latency,
});
const results = ['a', 'b', 'c', 'd'].map((id) => entry(id));

const shape = (favorites: string[] | null, recents: string[] | null) =>
  buildSections(results, { favorites, recents }).map(
    (s) => `${s.key}:${s.rows.map((r) => r.server.id).join('')}`,
  );

describe('exit picker sections', () => {
  it.each<[string, string[] | null, string[] | null, string[]]>([
    ['no places', null, null, ['all:abcd']],
    ['empty places', [], [], ['all:abcd']],
    ['favorites in stored order', ['c', 'a'], [], ['favorites:ca', 'all:bd']],
    ['recents in stored order', [], ['d', 'b'], ['recent:db', 'all:ac']],
    [
      'a recent that is a favorite only under favorites',
      ['b'],
      ['b', 'c'],
      ['favorites:b', 'recent:c', 'all:ad'],
    ],
    ['identifiers without a result left out', ['x', 'a'], ['y'], ['favorites:a', 'all:bcd']],
    ['every result a favorite', ['a', 'b', 'c', 'd'], [], ['favorites:abcd', 'all:']],
  ])('%s', (_, favorites, recents, want) => expect(shape(favorites, recents)).toEqual(want));

  it('always ends with "All countries", also without places or results', () => {
    expect(buildSections([], undefined)).toEqual([
      { key: 'all', heading: 'All countries', rows: [] },
    ]);
    expect(
      buildSections(results, { favorites: ['a'], recents: ['b'] }).map((s) => s.heading),
    ).toEqual(['★ Favorites', 'Recent', 'All countries']);
  });

  it.each<[string | undefined, string | null]>([
    ['DE', './assets/flags/DE.svg'],
    ['de', './assets/flags/DE.svg'],
    ['aZ', './assets/flags/AZ.svg'],
    ['DEU', null],
    ['D', null],
    ['', null],
    [undefined, null],
    ['1A', null],
    ['../', null],
    ['É1', null],
  ])('flag of %s', (code, flag) => expect(flagImage(code)).toBe(flag));

  it.each<[number | undefined, string, string]>([
    [undefined, 'unknown', 'Load: unknown'],
    [0, 'unknown', 'Load: unknown'],
    [1, 'low', 'Load: 1%'],
    [49, 'low', 'Load: 49%'],
    [50, 'medium', 'Load: 50%'],
    [79, 'medium', 'Load: 79%'],
    [80, 'high', 'Load: 80%'],
    [100, 'high', 'Load: 100%'],
  ])('load %s', (load, level, title) => expect(loadOf(load)).toEqual({ level, title }));

  it.each<[number, string]>([
    [0, '· 0 ms'],
    [42, '· 42 ms'],
    [-1, '· unreachable'],
  ])('latency %s', (ms, text) => expect(latencyText(ms)).toBe(text));
});
