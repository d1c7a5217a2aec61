// The connected part of the connection card: badges, throughput gauges and the figure grid.
import { useEffect, useRef, useState } from 'react';
import { ConnectedAt, CurrentThroughput } from '../api/calls';
import type { LeakTestResult, TunnelStatus, VerifyResult } from '../api/types';
import { queryKeys } from '../data/queryClient';
import { formatBytes, formatRate, uptimeText } from './format';
import { foldSample, initialGauge } from './throughput';
import { useClock, useFreshRead } from './useFreshRead';
import { badges, type Badge as BadgeFacts } from './verdict';

function Badge({ label, state }: BadgeFacts) {
  return (
    <li
      className={state === 'good' ? 'badge' : `badge ${state}`}
      aria-label={`${label}: ${state === 'good' ? 'yes' : 'no'}`}
    >
      <span className="dot" aria-hidden="true" />
      {label}
    </li>
  );
}

function Gauges() {
  const sample = useFreshRead(queryKeys.throughput, CurrentThroughput, 1000);
  const [gauge, setGauge] = useState(initialGauge);
  const folded = useRef(0);
  useEffect(() => {
    // Each answer is folded once, however often the effect runs.
    if (!sample.data || sample.dataUpdatedAt === folded.current) return;
    folded.current = sample.dataUpdatedAt;
    const s = sample.data;
    setGauge((g) => foldSample(g, s));
  }, [sample.data, sample.dataUpdatedAt]);
  return (
    <div className="gauges">
      <div className="gauge">
        <span className="label">↓ Mbps</span>
        <span className="gauge-value">{formatRate(gauge.down)}</span>
      </div>
      <div className="gauge">
        <span className="label">↑ Mbps</span>
        <span className="gauge-value">{formatRate(gauge.up)}</span>
      </div>
    </div>
  );
}

function Uptime() {
  const since = useFreshRead(queryKeys.connectedAt, ConnectedAt);
  const now = useClock(1000);
  return <>{uptimeText(true, since.data, now)}</>;
}

function Figure({ label, value, wide }: { label: string; value: React.ReactNode; wide?: boolean }) {
  return (
    <div className={wide ? 'figure wide' : 'figure'}>
      <dt className="label">{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}

interface Props {
  status: TunnelStatus;
  // What the verification card has measured of this connection so far.
  verify?: VerifyResult;
  leaks?: LeakTestResult;
}

export function ConnectionFigures({ status, verify, leaks }: Props) {
  return (
    <>
      <ul className="badges" aria-label="Protection">
        {badges(status.kill_switch_on === true, verify, leaks).map((b) => (
          <Badge key={b.label} {...b} />
        ))}
      </ul>
      <Gauges />
      <dl className="figures">
        <Figure label="IP" value={status.assigned_ip ?? ''} />
        <Figure label="via" value={status.endpoint ?? ''} />
        <Figure label="↓ total" value={formatBytes(status.bytes_rx)} />
        <Figure label="↑ total" value={formatBytes(status.bytes_tx)} />
        <Figure label="uptime" value={<Uptime />} wide />
      </dl>
    </>
  );
}
