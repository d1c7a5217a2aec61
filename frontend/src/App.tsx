// The root view: the splash until the program says whether a session exists, then the sign-in
// or the home screen. After that the screens switch on their own word, without asking again.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { GetSettings, IsLoggedIn } from './api/calls';
import { queryKeys } from './data/queryClient';
import { Home } from './screens/Home';
import { SignIn } from './screens/SignIn';
import { Splash } from './screens/Splash';
import { applyTheme } from './theme';
import { MessageBoxHost } from './ui/MessageBox';

const once = { staleTime: Infinity, gcTime: Infinity } as const;

export function App() {
  const loggedIn = useQuery({ queryKey: queryKeys.isLoggedIn, queryFn: IsLoggedIn, ...once });
  const settings = useQuery({ queryKey: queryKeys.startSettings, queryFn: GetSettings, ...once });
  const [signedIn, setSignedIn] = useState<boolean | null>(null);
  const client = useQueryClient();

  // Reads of the signed-out account must not show, even for a moment, to the next one.
  const signedOut = () => {
    client.removeQueries({ predicate: (q) => q.queryKey[0] !== 'start' });
    setSignedIn(false);
  };

  const theme = settings.data?.theme;
  useEffect(() => {
    if (typeof theme === 'string') applyTheme(theme);
  }, [theme]);

  const shown = signedIn ?? (loggedIn.isSuccess ? loggedIn.data : null);
  return (
    <>
      {shown === null ? (
        <Splash />
      ) : shown ? (
        <Home onSignedOut={signedOut} />
      ) : (
        <SignIn onSignedIn={() => setSignedIn(true)} />
      )}
      <MessageBoxHost />
    </>
  );
}
