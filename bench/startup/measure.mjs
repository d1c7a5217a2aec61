// Start-up figures of the real program under Xvfb: time from process start to the sign-in screen
// painted in its window, resident memory of the program and its web-view processes at idle, and
// the page script's gzipped size. Usage: node measure.mjs [BUILD_DIR] [RUNS]
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { gzipSync } from 'node:zlib';

process.env.E2E_BUILD_DIR ??= process.argv[2];
const e2e = await import('../../tests/e2e/lib.mjs');
const runs = Number(process.argv[3] ?? 3);

const pssKiB = (pid) => {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
};

async function oneRun(world, png) {
  const app = await e2e.startApp({
    display: world.x.display,
    bus: world.bus.address,
    api: world.account.url,
    tunnelSocket: world.tunnel.socket,
    bridge: false,
  });
  try {
    let polls = 0;
    const win = await e2e.waitFor(
      'the sign-in screen painted',
      () => {
        const w = e2e.windowsOf(world.x.display, app.proc.pid).find((w) => w.viewable);
        if (!w) return null;
        polls++;
        const s = e2e.paintedShare(world.x.display, w.id, png);
        return s.dark > 0.6 && s.light > 200 ? w : null;
      },
      60000,
      50,
    );
    const paintedMs = performance.now() - app.proc.startedAt;
    await sleep(5000); // idle: the page settled, no user input
    const procs = e2e.residentKiB(app.proc.pid).map((p) => ({ ...p, pss: pssKiB(p.pid) }));
    return { paintedMs, polls, procs, win };
  } finally {
    await app.proc.stop();
  }
}

const world = { dir: e2e.tempDir() };
[world.x, world.bus, world.account, world.tunnel] = await Promise.all([
  e2e.startXvfb(),
  e2e.startSessionBus(),
  e2e.startAccount(),
  e2e.startTunnel(e2e.tempDir()),
]);
try {
  const png = join(e2e.tempDir(), 'shot.png');
  const results = [];
  for (let i = 0; i < runs; i++) results.push(await oneRun(world, png));
  const times = results.map((r) => r.paintedMs).sort((a, b) => a - b);
  console.log(`build: ${e2e.buildDir}`);
  console.log(
    `start to sign-in painted: median ${Math.round(times[times.length >> 1])} ms ` +
      `(runs: ${results.map((r) => Math.round(r.paintedMs)).join(', ')} ms; ` +
      `screenshot polling adds up to one poll, about 100-200 ms)`,
  );
  const last = results[results.length - 1];
  let rss = 0;
  let pss = 0;
  for (const p of last.procs) {
    console.log(
      `idle memory: ${p.comm} pid ${p.pid}: RSS ${(p.rss / 1024).toFixed(1)} MiB, PSS ${(p.pss / 1024).toFixed(1)} MiB`,
    );
    rss += p.rss;
    pss += p.pss;
  }
  console.log(
    `idle memory total: RSS ${(rss / 1024).toFixed(1)} MiB (shared pages counted per process), PSS ${(pss / 1024).toFixed(1)} MiB`,
  );
} finally {
  await Promise.all([world.tunnel, world.account, world.bus, world.x].map((p) => p.stop()));
}

const assets = join(e2e.sourceDir, 'frontend/dist/assets');
for (const f of readdirSync(assets).filter((f) => f.endsWith('.js'))) {
  const raw = readFileSync(join(assets, f));
  const gz = gzipSync(raw, { level: 9 }).length;
  console.log(
    `page script ${f}: ${(raw.length / 1024).toFixed(1)} KiB, gzipped ${(gz / 1024).toFixed(1)} KiB (target under 100 KiB)`,
  );
}
