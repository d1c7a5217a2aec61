// Values of the about panel. The build time is read only when it is a complete ISO 8601 date
// and time with an offset: engines read looser texts differently (some as local time, some not
// at all), so anything else is shown as it came.

const ISO_8601 =
  /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(Z|([+-])(\d{2}):?(\d{2}))$/;

const daysIn = (year: number, month: number) => new Date(Date.UTC(year, month, 0)).getUTCDate();

// Milliseconds since 1970 of a strict ISO 8601 date-time, or null.
export function parseISO8601(text: string): number | null {
  const m = ISO_8601.exec(text);
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return null;
  if (hour > 23 || minute > 59 || second > 59) return null;
  let offsetMin = 0;
  if (m[8] !== 'Z') {
    const oh = Number(m[10]);
    const om = Number(m[11]);
    if (oh > 23 || om > 59) return null;
    offsetMin = (m[9] === '-' ? -1 : 1) * (oh * 60 + om);
  }
  const ms = m[7] ? Number(m[7].slice(0, 3).padEnd(3, '0')) : 0;
  const utc = new Date(0);
  utc.setUTCFullYear(year, month - 1, day); // years below 100 stay as written
  utc.setUTCHours(hour, minute, second, ms);
  return utc.getTime() - offsetMin * 60_000;
}

export const orDash = (value: string | undefined | null) => (value ? value : '—');

export function builtText(
  raw: string | undefined | null,
  format: (ms: number) => string = (ms) => new Date(ms).toLocaleString(),
): string {
  if (!raw) return '—';
  const ms = parseISO8601(raw);
  return ms === null ? raw : format(ms);
}

// The vendor's web domain name, as the home link's label.
export function domainLabel(url: string): string {
  try {
    return new URL(url).hostname || url;
  } catch {
    return url;
  }
}
