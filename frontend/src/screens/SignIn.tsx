import { useMutation } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { Login } from '../api/calls';
import { SIGNUP_URL } from '../config';
import { useBridgeEvent } from '../data/useBridgeEvent';
import { outsideLink } from '../ui/outside';
import { ErrorText } from '../ui/ErrorText';
import { signInErrorLine } from './signInError';

interface Props {
  onSignedIn: () => void;
}

interface Credentials {
  email: string;
  password: string;
}

export function SignIn({ onSignedIn }: Props) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);

  const login = useMutation({
    mutationFn: ({ email, password }: Credentials) => Login(email, password),
    onMutate: () => setError(null),
    onSuccess: (result) => (result.ok ? onSignedIn() : setError(signInErrorLine(result))),
    // The shell could not deliver the call: nothing to word for the user, the form is usable again.
    onError: () => setError(null),
  });

  const submit = (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    // The browser validates before submitting; checked again so an unvalidated submission
    // (a script's submit(), an engine without validation) still sends nothing.
    if (!e.currentTarget.checkValidity()) {
      e.currentTarget.reportValidity();
      return;
    }
    if (login.isPending) return;
    login.mutate({ email, password });
  };

  // The program may raise "open-settings" (the tray's "Settings…") while this screen shows. It
  // has no effect here, and taking it keeps the window from handing it to the home screen
  // after a sign-in.
  useBridgeEvent('open-settings', () => {});

  return (
    <main className="screen signin">
      <header>
        <h1>Norvessa</h1>
        <p className="muted">Free 10 Mbps · No card needed</p>
      </header>
      <form className="form" onSubmit={submit}>
        <label className="field">
          <span>Email</span>
          <input
            type="email"
            name="email"
            required
            autoComplete="email"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </label>
        <label className="field">
          <span>Password</span>
          <input
            type="password"
            name="password"
            required
            autoComplete="current-password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <button type="submit" disabled={login.isPending}>
          {login.isPending ? 'Logging in…' : 'Log in'}
        </button>
        {error !== null && <ErrorText text={error} role="alert" />}
      </form>
      <footer className="footer small">
        New to Norvessa? <a {...outsideLink(SIGNUP_URL)}>Create a free account</a>
      </footer>
    </main>
  );
}
