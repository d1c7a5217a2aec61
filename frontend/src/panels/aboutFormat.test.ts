import { describe, expect, it } from 'vitest';
import { builtText, domainLabel, orDash, parseISO8601 } from './aboutFormat';

describe('strict ISO 8601 build time', () => {
  it.each<[string, number | null]>([
    ['2026-12-15T10:20:30Z', Date.UTC(2026, 11, 15, 10, 20, 30)],
    ['2026-12-15T10:20:30.5Z', Date.UTC(2026, 11, 15, 10, 20, 30, 500)],
    ['2026-12-15T10:20:30.123456789Z', Date.UTC(2026, 11, 15, 10, 20, 30, 123)],
    ['2026-12-15T12:20:30+02:00', Date.UTC(2026, 11, 15, 10, 20, 30)],
    ['2026-12-15T05:50:30-0430', Date.UTC(2026, 11, 15, 10, 20, 30)],
    ['2024-02-29T00:00:00Z', Date.UTC(2024, 1, 29)],
    // Loose forms that engines read differently, or not at all.
    ['2026-12-15T10:20:30', null], // no offset: local or UTC depends on the engine
    ['2026-12-15', null],
    ['2026-12-15 10:20:30Z', null],
    ['Tue Dec 15 2026 10:20:30 GMT', null],
    ['12/15/2026', null],
    ['2025-02-29T00:00:00Z', null],
    ['2026-13-01T00:00:00Z', null],
    ['2026-04-31T00:00:00Z', null],
    ['2026-12-15T24:00:00Z', null],
    ['2026-12-15T10:60:00Z', null],
    ['2026-12-15T10:20:30+24:00', null],
    [' 2026-12-15T10:20:30Z', null],
    ['2026-12-15T10:20:30Zjunk', null],
    ['unknown', null],
  ])('%s', (text, want) => {
    expect(parseISO8601(text)).toBe(want);
  });

  it('keeps years below 100 as written', () => {
    const d = new Date(parseISO8601('0099-01-01T00:00:00Z')!);
    expect([d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate()]).toEqual([99, 0, 1]);
  });

  it('shows a date in the locale, the raw text when unreadable, a dash when empty', () => {
    const fmt = (ms: number) => `at ${ms}`;
    expect(builtText('2026-12-15T10:20:30Z', fmt)).toBe(`at ${Date.UTC(2026, 11, 15, 10, 20, 30)}`);
    expect(builtText('last tuesday', fmt)).toBe('last tuesday');
    expect(builtText('', fmt)).toBe('—');
    expect(builtText(undefined, fmt)).toBe('—');
  });
});

it('empty values read as a dash; the home link is labelled with its domain', () => {
  expect([orDash(''), orDash(undefined), orDash('abc123')]).toEqual(['—', '—', 'abc123']);
  expect(domainLabel('https://norvessa.net')).toBe('norvessa.net');
  expect(domainLabel('https://www.norvessa.net/start?x=1')).toBe('www.norvessa.net');
  expect(domainLabel('not a url')).toBe('not a url');
});
