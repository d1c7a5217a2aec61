// Pages outside the program open in the system browser, never in the page.
import type { MouseEvent } from 'react';
import { openURL } from '../bridge';

// Opens `url` in the system browser; the page itself never navigates away. A shell that cannot
// open it leaves nothing to tell the user.
export function openOutside(url: string): void {
  openURL(url).catch(() => {});
}

// The handlers of a link to a page outside the program: a plain click opens it in the system
// browser, and so does the middle button; a right click is left to the context menu and the
// other buttons (back, forward) to the browser.
export function outsideLink(url: string) {
  const open = (e: MouseEvent<HTMLAnchorElement>) => {
    e.preventDefault();
    openOutside(url);
  };
  return {
    href: url,
    onClick: open,
    onAuxClick: (e: MouseEvent<HTMLAnchorElement>) => {
      if (e.button === 1) open(e);
    },
  };
}
