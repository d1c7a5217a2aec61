// What the exit picker lists: its sections, and the parts of one row.
import type { PlacesView, ProbeEntry } from '../api/types';

export type SectionKey = 'favorites' | 'recent' | 'all';

export interface Section {
  key: SectionKey;
  heading: string;
  rows: ProbeEntry[];
}

// Favorites, then recents that are not favorites, each in stored order and only for identifiers
// with a probe result; then every other result in the probe's order. The first two are left out
// when empty; "All countries" is always there.
export function buildSections(results: ProbeEntry[], places: PlacesView | undefined): Section[] {
  const byID = new Map<string, ProbeEntry>();
  for (const r of results) if (!byID.has(r.server.id)) byID.set(r.server.id, r);
  const favorites = places?.favorites ?? [];
  const favoriteSet = new Set(favorites);
  const recents = (places?.recents ?? []).filter((id) => !favoriteSet.has(id));
  const pick = (ids: string[]) => {
    const seen = new Set<string>();
    const rows: ProbeEntry[] = [];
    for (const id of ids) {
      const r = byID.get(id);
      if (r && !seen.has(id)) (rows.push(r), seen.add(id));
    }
    return rows;
  };
  const placed = new Set([...favorites, ...recents]);
  const sections: Section[] = [
    { key: 'favorites', heading: '★ Favorites', rows: pick(favorites) },
    { key: 'recent', heading: 'Recent', rows: pick(recents) },
  ];
  return [
    ...sections.filter((s) => s.rows.length > 0),
    { key: 'all', heading: 'All countries', rows: results.filter((r) => !placed.has(r.server.id)) },
  ];
}

// The image of a country's flag, for a code of exactly two letters (either case); null
// otherwise. The images are files of the page's own, one per code, fetched only when drawn.
export function flagImage(code: string | undefined): string | null {
  if (!code || !/^[A-Za-z]{2}$/.test(code)) return null;
  return `./assets/flags/${code.toUpperCase()}.svg`;
}

export type LoadLevel = 'high' | 'medium' | 'low' | 'unknown';

export function loadOf(loadPct: number | undefined): { level: LoadLevel; title: string } {
  const load = loadPct ?? 0;
  if (load <= 0) return { level: 'unknown', title: 'Load: unknown' };
  const title = `Load: ${load}%`;
  if (load >= 80) return { level: 'high', title };
  if (load >= 50) return { level: 'medium', title };
  return { level: 'low', title };
}

export const latencyText = (ms: number) => (ms >= 0 ? `· ${ms} ms` : '· unreachable');
