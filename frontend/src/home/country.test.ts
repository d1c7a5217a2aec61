import { afterEach, describe, expect, it } from 'vitest';
import { countryName, forgetCountryNamesForTests } from './country';

function languages(list: string[] | undefined) {
  Object.defineProperty(navigator, 'languages', { configurable: true, get: () => list });
  forgetCountryNamesForTests();
}

afterEach(() => {
  // @ts-expect-error back to jsdom's own getter
  delete navigator.languages;
  forgetCountryNamesForTests();
});

describe('country names', () => {
  it.each<[string[] | undefined, string | undefined, string | null]>([
    [['en-US'], 'DE', 'Germany'],
    [['en-US'], 'se', 'Sweden'],
    [['de-DE', 'en'], 'SE', 'Schweden'],
    [['fr'], 'GB', 'Royaume-Uni'],
    // Not a language tag at all: the engine's default language still names the country.
    [['not a tag!'], 'JP', 'Japan'],
    [undefined, 'JP', 'Japan'],
    // No name: the code stands alone.
    [['en-US'], 'XX', null],
    [['en-US'], 'DEU', null],
    [['en-US'], '1A', null],
    [['en-US'], '', null],
    [['en-US'], undefined, null],
  ])('in %j, %s is %s', (langs, code, name) => {
    languages(langs);
    expect(countryName(code)).toBe(name);
  });
});
