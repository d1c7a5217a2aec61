import { render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { TunnelHealth } from './TunnelHealth';

describe('tunnel health', () => {
  it.each([
    ['offline', 'Offline — no network to reach the server'],
    ['stale', 'Stale — the server is not answering'],
  ] as const)('says %s in words', (health, words) => {
    render(<TunnelHealth status={{ connected: true, health }} />);
    expect(screen.getByRole('status')).toHaveTextContent(words);
  });

  it.each([['ok'], ['stale'], ['offline'], [undefined]] as const)(
    'says a captive portal holds the network, whatever the health (%s)',
    (health) => {
      render(<TunnelHealth status={{ connected: true, health, captive_portal: true }} />);
      expect(screen.getByRole('status')).toHaveTextContent(
        /^This network needs you to sign in before the VPN can connect\. Disconnect to open its sign-in page\.$/,
      );
    },
  );

  it.each([['ok'], [undefined]] as const)('says nothing when the health is %s', (health) => {
    const { container } = render(<TunnelHealth status={{ connected: true, health }} />);
    expect(container).toBeEmptyDOMElement();
  });
});
