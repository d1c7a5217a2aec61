// Pages outside the program that the panels open in the system browser.
export const BLOCKLIST_PROJECT_URL = 'https://pellorin.org/dns-blocklists';
