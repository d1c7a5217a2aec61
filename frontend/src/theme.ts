// The page's palette is chosen by the data-theme attribute of the root element: absent or
// "dark" shows the dark palette, "light" the light one.

type MatchMedia = (query: string) => { matches: boolean };

// "system" asks the environment at this moment; a later change of the system's preference shows
// only the next time a theme is applied.
export function resolveTheme(
  theme: string,
  matchMedia: MatchMedia | undefined = window.matchMedia?.bind(window),
): string {
  if (theme !== 'system') return theme;
  return matchMedia?.('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
}

export function applyTheme(theme: string): void {
  document.documentElement.setAttribute('data-theme', resolveTheme(theme));
}
