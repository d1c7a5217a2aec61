// The card under the connection card that says whether the connection is really protected. Both
// checks run once on each new connection and again on "Re-check"; answers of checks started for
// an earlier connection are dropped.
import { useMutation } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { RunLeakTests, VerifyConnection } from '../api/calls';
import type { LeakTestResult, VerifyResult } from '../api/types';
import { countryName } from './country';
import { Flag } from './Flag';
import { ErrorText } from '../ui/ErrorText';
import { cardView, checklist, isProtected, leakLines } from './verdict';

export interface Results {
  verify?: VerifyResult;
  leaks?: LeakTestResult;
}

interface Props {
  connected: boolean;
  // Told each time the results change (emptied when a connection ends).
  onResults?: (r: Results) => void;
}

export function VerificationCard({ connected, onResults }: Props) {
  // One number per connection: raised on every rising and falling edge of `connected`.
  const generation = useRef(0);
  const [results, setResults] = useState<Results>({});

  const keep = (gen: number, r: Results) => {
    if (gen === generation.current) setResults((prev) => ({ ...prev, ...r }));
  };
  const verify = useMutation({
    mutationFn: (gen: number) => VerifyConnection().then((verify) => ({ gen, verify })),
    onSuccess: ({ gen, verify }) => keep(gen, { verify }),
  });
  const leaks = useMutation({
    mutationFn: (gen: number) => RunLeakTests().then((leaks) => ({ gen, leaks })),
    onSuccess: ({ gen, leaks }) => keep(gen, { leaks }),
  });
  const { mutate: runVerify } = verify;
  const { mutate: runLeaks } = leaks;

  const seen = useRef<boolean | null>(null);
  useEffect(() => {
    if (seen.current === connected) return;
    seen.current = connected;
    const gen = ++generation.current;
    setResults({});
    if (connected) {
      runVerify(gen);
      runLeaks(gen);
    }
  }, [connected, runVerify, runLeaks]);

  const report = useRef(onResults);
  report.current = onResults;
  useEffect(() => report.current?.(results), [results]);

  const recheck = () => {
    runVerify(generation.current);
    runLeaks(generation.current);
  };

  const view = cardView(connected, verify.isPending, results.verify);
  if (view === 'none') return null;
  if (view === 'not-connected' || view === 'verifying') {
    return (
      <section className="card verify" aria-label="Verification">
        {view === 'not-connected' && (
          <p className="verdict bad" role="status">
            ⚠ Not protected
          </p>
        )}
        <p className="muted" role={view === 'verifying' ? 'status' : undefined}>
          {view === 'verifying' ? 'Verifying…' : 'Connect to verify your tunnel is working.'}
        </p>
      </section>
    );
  }

  const v = results.verify!;
  const ok = isProtected(v, results.leaks);
  const checking = verify.isPending || leaks.isPending;
  const lines = leakLines(results.leaks);
  const exitName = countryName(v.exit_country);
  return (
    <section className="card verify" aria-label="Verification">
      <div className="verify-head">
        <p className={ok ? 'verdict good' : 'verdict warn'} role="status">
          {ok ? '✓ Protected' : '⚠ Issues detected'}
        </p>
        <button type="button" className="link-button" disabled={checking} onClick={recheck}>
          {checking ? 'Checking…' : 'Re-check'}
        </button>
      </div>
      <div className="exit-ip">
        <span className="label-inline">Exit IP</span>
        <span>
          {v.exit_ip || '—'}
          {v.exit_country && (
            <>
              {' '}
              <Flag code={v.exit_country} />{' '}
              <span className="muted">
                {exitName && `${exitName} `}({v.exit_country})
              </span>
            </>
          )}
        </span>
      </div>
      <ul className="checklist" aria-label="Checks">
        {checklist(v, results.leaks).map((c) => (
          <li key={c.label}>
            <b className={c.passed ? 'pass' : 'fail'} aria-hidden="true">
              {c.passed ? '✓' : '✗'}
            </b>{' '}
            {c.label}
            <span className="sr-only">{c.passed ? ': passed' : ': failed'}</span>
          </li>
        ))}
      </ul>
      {lines.length > 0 && (
        <ul className="leak-lines">
          {lines.map((l) => (
            <li key={l.label} className={l.leak ? 'leak' : 'no-leak'}>
              <b>{l.label}</b> {l.reason}
              {l.addresses && <span className="muted"> → {l.addresses}</span>}
            </li>
          ))}
        </ul>
      )}
      {v.error && <ErrorText text={`Last check: ${v.error}`} />}
    </section>
  );
}
