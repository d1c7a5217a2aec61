// A country's name in the user's language, from the web engine's own table of region names.
// Null for a code the engine has no name for (the row then shows the code alone).

let names: Intl.DisplayNames | null | undefined;

function displayNames(): Intl.DisplayNames | null {
  const make = (locales?: readonly string[]) =>
    new Intl.DisplayNames(locales as string[] | undefined, { type: 'region', fallback: 'code' });
  try {
    return make(navigator.languages?.length ? navigator.languages : undefined);
  } catch {
    // A language tag the engine does not take: its default language, then none at all.
    try {
      return make();
    } catch {
      return null;
    }
  }
}

export function countryName(code: string | undefined): string | null {
  if (!code || !/^[A-Za-z]{2}$/.test(code)) return null;
  if (names === undefined) names = displayNames();
  const upper = code.toUpperCase();
  try {
    const name = names?.of(upper);
    return name && name !== upper ? name : null;
  } catch {
    return null;
  }
}

// For tests: the next name is looked up with the languages the page has then.
export function forgetCountryNamesForTests(): void {
  names = undefined;
}
