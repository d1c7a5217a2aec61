// The signed-in screen: who is signed in and the way out. The connection card, exit picker,
// verification card and the panels' contents hang off this screen as they are built.
import { useMutation, useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { Logout, Me } from '../api/calls';
import { Panel } from '../components/Panel';
import { queryKeys } from '../data/queryClient';
import { useBridgeEvent } from '../data/useBridgeEvent';

interface Props {
  onSignedOut: () => void;
}

export function Home({ onSignedOut }: Props) {
  const me = useQuery({ queryKey: queryKeys.me, queryFn: Me });
  const [settingsOpen, setSettingsOpen] = useState(false);
  // A failed sign-out keeps the screen as it is.
  const logout = useMutation({ mutationFn: Logout, onSuccess: onSignedOut });

  useBridgeEvent('open-settings', () => setSettingsOpen(true));

  const user = me.data?.ok ? me.data.user : undefined;
  return (
    <main className="screen home">
      <header>
        <h1>Norvessa</h1>
        {user && (
          <p className="muted">
            {user.email} · {user.tier}
          </p>
        )}
      </header>
      <footer className="footer">
        <button
          type="button"
          className="link-button"
          disabled={logout.isPending}
          onClick={() => logout.mutate()}
        >
          Log out
        </button>
      </footer>
      {settingsOpen && <Panel title="Settings" onClose={() => setSettingsOpen(false)} />}
    </main>
  );
}
