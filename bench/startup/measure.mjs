// Start-up figures of the real program beside a bare GTK + WebKitGTK window (startup_bare_window,
// built with the benchmark: same size, same web view settings, the sign-in screen as a static
// page with the page's own style sheet), measured alternately in one run under Xvfb on a private
// session bus. The bare window is also measured showing the program's own built page, its script
// and all, with the bridge answered inside the page: what the web engine needs for that page with
// nothing of the program behind it, which parts the page's cost from the program's. The session
// bus has a tray host (a StatusNotifierWatcher), as a desktop with a tray has: without one the
// program's tray falls back to an XEmbed icon, which costs its process some 3 MiB more.
//   - start to painted screen, and idle PSS of every process (main, web content, network);
//   - the program started with --silent and never shown: its processes and their PSS, its main
//     process's PSS against that process's target (30 MiB), and its ten largest mappings;
//   - then shown (by a second launch, as a user would): show request to painted screen.
// Each figure is printed with its ratio to the bare window (the show after --silent: to the
// program's own cold start). Usage: node measure.mjs BUILD_DIR [RUNS]
// NORVESSA_BENCH_STARTUP_VARIANTS=1 also measures the bare window with each setting on its own.
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { gzipSync } from 'node:zlib';

process.env.E2E_BUILD_DIR ??= process.argv[2];
const e2e = await import('../../tests/e2e/lib.mjs');
const runs = Number(process.argv[3] ?? 9);
const settleMs = 5000; // idle: the page settled, no user input

// PSS, and the pages no other process maps (private, clean and dirty). PSS moves with whatever
// else runs on the machine and shares the same libraries; private memory does not.
const rollup = (pid) => {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kib = (key) => Number(text.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'))?.[1] ?? 0);
    return { pss: kib('Pss'), priv: kib('Private_Clean') + kib('Private_Dirty') };
  } catch {
    return { pss: 0, priv: 0 };
  }
};

// The hidden main process's own target, and its memory by mapping: PSS and private dirty KiB of
// each mapped file (all of its mappings together), and of the anonymous memory as one.
const hiddenTargetKiB = 30 * 1024;
function mappings(pid) {
  const by = new Map();
  let cur = null;
  let text = '';
  try {
    text = readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return [];
  }
  for (const line of text.split('\n')) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
    if (head) {
      const name = head[1] || '[anonymous]';
      cur = by.get(name) ?? { name, pss: 0, dirty: 0 };
      by.set(name, cur);
      continue;
    }
    const m = line.match(/^(Pss|Private_Dirty):\s+(\d+) kB/);
    if (m && cur) cur[m[1] === 'Pss' ? 'pss' : 'dirty'] += Number(m[2]);
  }
  return [...by.values()].sort((a, b) => b.pss - a.pss);
}

// Web-engine processes on the machine outside the tree of `pid` (other programs, other tests).
// They map the same engine libraries, so while they run every PSS figure here is lower, by as
// much as a third; runs are comparable only when they saw the same number.
let othersSeen = 0;
function otherEngineProcesses(mine) {
  let n = 0;
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d) || mine.has(Number(d))) continue;
    try {
      if (readFileSync(`/proc/${d}/comm`, 'utf8').startsWith('WebKit')) n++;
    } catch {
      // ended meanwhile
    }
  }
  return n;
}

// PSS in KiB of the process tree of `pid`, by kind.
function memory(pid) {
  const procs = e2e.residentKiB(pid).map((p) => ({ ...p, ...rollup(p.pid) }));
  othersSeen = Math.max(othersSeen, otherEngineProcesses(new Set(procs.map((p) => p.pid))));
  const kind = (p) =>
    p.pid === pid
      ? 'main'
      : p.comm.startsWith('WebKitWebProces')
        ? 'web'
        : p.comm.startsWith('WebKitNetwork')
          ? 'network'
          : 'other';
  const out = {
    total: 0,
    main: 0,
    web: 0,
    network: 0,
    other: 0,
    webEngine: 0,
    privTotal: 0,
    privMain: 0,
  };
  for (const p of procs) {
    out.total += p.pss;
    out[kind(p)] += p.pss;
    out.privTotal += p.priv;
    if (p.pid === pid) out.privMain += p.priv;
    if (p.comm.startsWith('WebKit')) out.webEngine++;
  }
  return out;
}

const world = { dir: e2e.tempDir() };

// Milliseconds from `t0` (performance.now()) until a window of `pid` shows the dark page with
// its text drawn: e2e_xwin looks at the window every few milliseconds and says when.
async function paintedAfter(pid, t0, proc) {
  const watch = new e2e.Proc(
    join(e2e.buildDir, 'tests/e2e/e2e_xwin'),
    ['painted', String(pid), 'Norvessa', '60000'],
    {
      DISPLAY: world.x.display,
    },
  );
  try {
    await watch.line(/^painted$/, 61000);
    return performance.now() - t0;
  } catch (err) {
    throw new Error(`${err.message}\n${proc?.stderr ?? ''}`);
  } finally {
    await watch.stop();
  }
}

const appOptions = (args = []) => ({
  display: world.x.display,
  bus: world.bus.address,
  api: world.account.url,
  tunnelSocket: world.tunnel.socket,
  bridge: false,
  args,
});

async function programShown() {
  const app = await e2e.startApp(appOptions());
  try {
    const ms = await paintedAfter(app.proc.pid, app.proc.startedAt, app.proc);
    await sleep(settleMs);
    return { ms, mem: memory(app.proc.pid) };
  } finally {
    await app.proc.stop();
  }
}

async function programSilentThenShown() {
  const app = await e2e.startApp(appOptions(['--silent']));
  try {
    await sleep(settleMs);
    const mem = memory(app.proc.pid);
    const maps = mappings(app.proc.pid);
    // A second launch asks the running program to show its window, then ends.
    const second = new e2e.Proc(e2e.bin('norvessa'), [], {
      DISPLAY: world.x.display,
      WAYLAND_DISPLAY: '',
      DBUS_SESSION_BUS_ADDRESS: world.bus.address,
      NO_AT_BRIDGE: '1',
    });
    const showMs = await paintedAfter(app.proc.pid, second.startedAt, app.proc);
    const ended = await second.exitWithin(10000);
    if (!ended || ended.code !== 0)
      throw new Error(`the second launch ended with ${JSON.stringify(ended)}`);
    return { mem, maps, showMs };
  } finally {
    await app.proc.stop();
  }
}

const barePage = join(world.dir, 'page.html');
const appPage = ['--app-dir=' + join(e2e.sourceDir, 'frontend/dist')];
async function bare(flags) {
  const home = e2e.tempDir('norvessa-bench-home-');
  const proc = new e2e.Proc(
    join(e2e.buildDir, 'bench/startup_bare_window'),
    [`--page=${barePage}`, ...flags],
    {
      DISPLAY: world.x.display,
      WAYLAND_DISPLAY: '',
      DBUS_SESSION_BUS_ADDRESS: world.bus.address,
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_RUNTIME_DIR: home,
      HOME: home,
      NO_AT_BRIDGE: '1',
      LIBGL_ALWAYS_SOFTWARE: '1',
    },
  );
  try {
    const ms = await paintedAfter(proc.pid, proc.startedAt, proc);
    await sleep(settleMs);
    return { ms, mem: memory(proc.pid) };
  } finally {
    await proc.stop();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
const ratio = (a, b) => `${(a / b).toFixed(2)}x`;

[world.x, world.bus, world.account, world.tunnel] = await Promise.all([
  e2e.startXvfb(),
  e2e.startSessionBus(),
  e2e.startAccount(),
  e2e.startTunnel(e2e.tempDir()),
]);
world.trayHost = new e2e.Proc(join(e2e.buildDir, 'tests/tray/sni_watcher'), [], {
  DBUS_SESSION_BUS_ADDRESS: world.bus.address,
});
try {
  await world.trayHost.line(/^ready$/, 10000);
  const css = readdirSync(join(e2e.sourceDir, 'frontend/dist/assets'))
    .filter((f) => f.endsWith('.css'))
    .map((f) => readFileSync(join(e2e.sourceDir, 'frontend/dist/assets', f), 'utf8'))
    .join('\n');
  writeFileSync(
    barePage,
    readFileSync(new URL('page.html', import.meta.url), 'utf8').replace('/*STYLE*/', css),
  );

  // One start of each first, not counted: the first start after the display and the services
  // come up pays for disk and page caches the later ones find warm, whichever side it falls to.
  await programShown();
  await bare(['--program-settings']);
  othersSeen = 0;

  const P = [];
  const B = [];
  const A = [];
  const S = [];
  for (let i = 0; i < runs; i++) {
    // Alternating order, so neither side always runs on a machine the other just warmed.
    if (i % 2 === 0) {
      P.push(await programShown());
      B.push(await bare(['--program-settings']));
      A.push(await bare(['--program-settings', ...appPage]));
    } else {
      A.push(await bare(['--program-settings', ...appPage]));
      B.push(await bare(['--program-settings']));
      P.push(await programShown());
    }
    S.push(await programSilentThenShown());
  }
  const pick = (xs, f) => median(xs.map(f));
  const pMs = pick(P, (r) => r.ms);
  const bMs = pick(B, (r) => r.ms);
  console.log(
    `build: ${e2e.buildDir}; ${runs} runs each, medians; PSS after ${settleMs / 1000} s idle`,
  );
  console.log(
    `start to painted: program ${Math.round(pMs)} ms, bare window ${Math.round(bMs)} ms, ratio ${ratio(pMs, bMs)} (runs: program ${P.map((r) => Math.round(r.ms)).join(', ')}; bare ${B.map((r) => Math.round(r.ms)).join(', ')} ms)`,
  );
  for (const k of ['total', 'main', 'web', 'network']) {
    const p = pick(P, (r) => r.mem[k]);
    const b = pick(B, (r) => r.mem[k]);
    console.log(`idle PSS ${k}: program ${mib(p)}, bare window ${mib(b)}, ratio ${ratio(p, b)}`);
  }
  const aMs = pick(A, (r) => r.ms);
  console.log(
    `bare window with the program's own page: start to painted ${Math.round(aMs)} ms, program's ratio ${ratio(pMs, aMs)} (runs: ${A.map((r) => Math.round(r.ms)).join(', ')} ms)`,
  );
  for (const k of ['total', 'main', 'web', 'network']) {
    const p = pick(P, (r) => r.mem[k]);
    const a = pick(A, (r) => r.mem[k]);
    console.log(
      `idle PSS ${k}, beside the bare window with the program's own page: program ${mib(p)}, bare window ${mib(a)}, ratio ${ratio(p, a)}`,
    );
  }
  for (const k of ['privTotal', 'privMain']) {
    const p = pick(P, (r) => r.mem[k]);
    const b = pick(B, (r) => r.mem[k]);
    console.log(
      `idle private memory ${k === 'privTotal' ? 'total' : 'main'}: program ${mib(p)}, bare window ${mib(b)}, ratio ${ratio(p, b)}`,
    );
  }
  const sTotal = pick(S, (r) => r.mem.total);
  const sMain = pick(S, (r) => r.mem.main);
  console.log(
    `--silent, never shown: ${Math.max(...S.map((r) => r.mem.webEngine))} web-engine processes, total PSS ${mib(sTotal)} (main process ${mib(sMain)}), ratio to the bare window shown ${ratio(
      sTotal,
      pick(B, (r) => r.mem.total),
    )}`,
  );
  console.log(
    `--silent, never shown, main process alone: PSS ${mib(sMain)}, ratio to the target (${mib(hiddenTargetKiB)}) ${ratio(sMain, hiddenTargetKiB)} (runs: ${S.map((r) => mib(r.mem.main)).join(', ')})`,
  );
  // The run whose main process is the median one.
  const middle = [...S].sort((a, b) => a.mem.main - b.mem.main)[S.length >> 1];
  console.log('--silent, never shown: the ten largest mappings of the main process, by PSS:');
  for (const m of middle.maps.slice(0, 10))
    console.log(
      `  ${mib(m.pss).padStart(9)} PSS, ${mib(m.dirty).padStart(9)} private dirty  ${m.name}`,
    );
  console.log(
    `other web-engine processes on the machine while measuring: up to ${othersSeen}${othersSeen ? " (they share the engine's pages: PSS figures read low and move between runs)" : ''}`,
  );
  const sShow = pick(S, (r) => r.showMs);
  console.log(
    `--silent, then shown by a second launch: show request to painted ${Math.round(sShow)} ms, ratio to the program's cold start ${ratio(sShow, pMs)} (runs: ${S.map((r) => Math.round(r.showMs)).join(', ')} ms)`,
  );

  if (process.env.NORVESSA_BENCH_STARTUP_VARIANTS === '1') {
    const variants = [
      [],
      ['--accel-off'],
      ['--viewer-cache'],
      ['--no-page-cache'],
      ['--no-webgl'],
      ['--no-gdk-gl'],
      ['--no-dmabuf'],
      ['--no-jit'],
      ['--one-gc-marker'],
      ['--program-settings'],
    ];
    const results = variants.map(() => []);
    for (let i = 0; i < runs; i++) {
      for (let v = 0; v < variants.length; v++) results[v].push(await bare(variants[v]));
    }
    const base = results[0];
    for (let v = 0; v < variants.length; v++) {
      const ms = pick(results[v], (r) => r.ms);
      const tot = pick(results[v], (r) => r.mem.total);
      const web = pick(results[v], (r) => r.mem.web);
      console.log(
        `bare window ${variants[v].join(' ') || 'default settings'}: painted ${Math.round(ms)} ms (${ratio(
          ms,
          pick(base, (r) => r.ms),
        )}), PSS total ${mib(tot)} (${ratio(
          tot,
          pick(base, (r) => r.mem.total),
        )}), web ${mib(web)}`,
      );
    }
  }
} finally {
  await world.trayHost.stop();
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
