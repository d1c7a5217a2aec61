// Pages outside the program that the panels open in the system browser.
import { openURL } from '../bridge';

export const BLOCKLIST_PROJECT_URL = 'https://pellorin.org/dns-blocklists';

// Opens `url` in the system browser; the page itself never navigates away. A shell that cannot
// open it leaves nothing to tell the user.
export function openOutside(url: string): void {
  openURL(url).catch(() => {});
}
