// Idle cost of the signed-in program with its window hidden (--silent) and its tray and pollers
// running: CPU over a measured span as a share of one core, and resident memory, of the program
// and of each web-view process it started. Usage: node idle.mjs [BUILD_DIR] [SECONDS]
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

process.env.E2E_BUILD_DIR ??= process.argv[2];
const e2e = await import('../../tests/e2e/lib.mjs');
const seconds = Number(process.argv[3] ?? 60);
const hz = 100; // USER_HZ on Linux

const cpuTicks = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(f[11]) + Number(f[12]); // utime + stime
};

const procs = [];
try {
  const [x, bus, account, tunnel] = await Promise.all([
    e2e.startXvfb(),
    e2e.startSessionBus(),
    e2e.startAccount(),
    e2e.startTunnel(e2e.tempDir()),
  ]);
  procs.push(x, bus, account, tunnel);
  const watcher = new e2e.Proc(join(e2e.buildDir, 'tests/tray/sni_watcher'), [], {
    DBUS_SESSION_BUS_ADDRESS: bus.address,
  });
  procs.push(watcher);
  await watcher.line(/^ready$/);
  const app = await e2e.startApp({
    display: x.display,
    bus: bus.address,
    api: account.url,
    tunnelSocket: tunnel.socket,
    args: ['--silent'],
  });
  procs.unshift(app.proc);
  const r = await fetch(`http://127.0.0.1:${app.port}/__bridge/call`, {
    method: 'POST',
    headers: { 'X-Norvessa-Bridge-Token': app.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'Login', args: ['demo@norvessa.test', 'norvessa-demo'] }),
  });
  if (!(await r.json()).ok) throw new Error('sign-in failed');
  await watcher.line(/^registered /);
  await sleep(10000); // settle: start-up work done, pollers in their rhythm
  const before = new Map(e2e.residentKiB(app.proc.pid).map((p) => [p.pid, cpuTicks(p.pid)]));
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const span = (performance.now() - t0) / 1000;
  for (const p of e2e.residentKiB(app.proc.pid)) {
    const share = ((cpuTicks(p.pid) - (before.get(p.pid) ?? 0)) / hz / span) * 100;
    console.log(`${p.comm}\tcpu ${share.toFixed(3)} % of one core\trss ${p.rss} KiB`);
  }
} finally {
  for (const p of procs) await p.stop();
}
