// Benchmark, not a test (no assertion, `npm test` does not run it): how fast `cat` of a large
// file reaches a terminal pane in headless Chromium, beside xterm.js alone in the same browser
// (the same output, options, size and renderer, written from memory with no back end:
// ui/bench/xterm-alone.html, built into ui/dist-bench), and beside the back end's own rate for
// the same `cat` read from the pseudo terminal without a page (tallowdesk_terminals_bench).
// Both page figures are timed the same way: from the first byte (the Enter key for the pane)
// until the terminal has parsed the cursor position query that ends the file (its reply is the
// signal: the reply leaves the pane as a pty_write) and drawn the next frame. The processor time
// the back end spends meanwhile (all its threads) is shown beside the pane's figure.
// Each renderer is measured: the DOM renderer with the GPU switched off, as the end-to-end tests
// run, and WebGL with SwiftShader (Chromium's CPU implementation) where the browser offers it.
// Usage: TBK_TALLOWDESK=<build>/bin/tallowdesk node terminal-throughput.bench.mjs [megabytes] [runs]
//   With several runs (the figures of one run swing by a fifth here), the pane and xterm.js alone
//   are measured in turn and each figure is the median, with the slowest and fastest beside it.
//   TBK_BENCH_PROFILE=1 also prints where the page's main thread spent the pane's run (=trace:
//   from Chromium's trace, by kind of task, native work included); TBK_BENCH_RENDERER=dom or
//   webgl measures that renderer only.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage, showProject, startBackend } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const megabytes = Number(process.argv[2] ?? 50);
const runs = Math.max(1, Math.floor(Number(process.argv[3] ?? 1)) || 1);
const only = process.env.TBK_BENCH_RENDERER ?? '';
const folder = mkdtempSync(path.join(tmpdir(), 'tbk-bench-term-'));
const file = path.join(folder, 'big.txt');
const marker = `tbk-last-line-${process.pid}`;

// Lines of 99 printable characters, as the back end's benchmark writes them, then the marker
// and the query whose reply tells that the terminal has read everything before it.
let line = '';
for (let column = 0; column < 99; column++) line += String.fromCharCode(33 + (column % 90));
const lineCount = Math.ceil((megabytes * 1e6) / (line.length + 1));
writeFileSync(file, `${`${line}\n`.repeat(lineCount)}${marker}\n\x1b[6n`);
const size = statSync(file).size / 1e6;

/** Serves the benchmark pages of ui/dist-bench on 127.0.0.1. */
async function serveBenchPages() {
  const root = path.resolve(here, '../../ui/dist-bench');
  if (!existsSync(path.join(root, 'xterm-alone.html'))) return null;
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.ttf': 'font/ttf' };
  const server = createServer((request, response) => {
    const wanted = path.normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    const target = path.join(root, wanted);
    if (!target.startsWith(root + path.sep) || !existsSync(target) || statSync(target).isDirectory()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': types[path.extname(target)] ?? 'application/octet-stream' });
    response.end(readFileSync(target));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

/** Run in a page: the renderer that draws the terminal inside `host` now, from what is in the
 *  document: xterm.js's DOM renderer keeps its rows there, the WebGL renderer a canvas instead. */
const drawnWith = (host) => {
  if (document.querySelector(`${host} .xterm-rows`)) return 'dom';
  return document.querySelector(`${host} .xterm-screen canvas`) ? 'webgl' : 'none';
};

// Times, taken in the page: the Enter key that starts `cat`, the cursor position reply that
// leaves the terminal as a pty_write, and the frame drawn after it.
const paneClock = () => {
  const times = { armed: false, enter: 0, reply: 0, frame: 0 };
  window.__tbkBench = times;
  addEventListener(
    'keydown',
    (event) => {
      if (times.armed && event.key === 'Enter' && times.enter === 0) times.enter = performance.now();
    },
    true,
  );
  const originalFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const body = typeof init?.body === 'string' ? init.body : '';
    if (times.enter > 0 && times.reply === 0 && body.includes('"pty_write"') && /\\u001b\[\d+;\d+R/.test(body)) {
      times.reply = performance.now();
      requestAnimationFrame(() => (times.frame = performance.now()));
    }
    return originalFetch(input, init);
  };
};

/** `cat` into a terminal pane of the page; the seconds, the renderer and the terminal's size. */
async function measurePane(browser, backend) {
  const { context, page } = await openPage(browser, backend, {
    ide: true,
    viewport: { width: 1400, height: 860 },
    initScript: paneClock,
  });
  await showProject(page, folder);
  await page.keyboard.press('Control+Shift+5');
  // The pane starts with the DOM renderer and swaps in WebGL once the addon's code has loaded,
  // before it shows any output: a prompt in the DOM rows, or a canvas, tells the choice is made.
  // The DOM rows show the prompt; a canvas does not, so there the shell gets a moment of its own.
  await page.waitForFunction(
    () =>
      document.querySelector('.term-termhost .xterm-screen canvas') !== null ||
      [...document.querySelectorAll('.term-termhost .xterm-rows > div')].some((row) => /[#$]$/.test(row.textContent.trim())),
    null,
    { timeout: 60000 },
  );
  const renderer = await page.evaluate(drawnWith, '.term-termhost');
  if (renderer === 'webgl') await page.waitForTimeout(2000);
  await page.click('.term-termhost .xterm-screen');
  await page.keyboard.type(`cat ${file}`);
  await page.evaluate(() => (window.__tbkBench.armed = true));
  const profiler = profiling ? await startProfile(context, page) : null;
  const cpuBefore = backendCpuMs(backend);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__tbkBench.frame > 0, null, { polling: 250, timeout: 600000 });
  const cpu = backendCpuMs(backend) - cpuBefore;
  if (profiler) await printProfile(profiler);
  const times = await page.evaluate(() => window.__tbkBench);
  // What drew the output: a lost WebGL context hands the terminal back to the DOM renderer.
  const drew = await page.evaluate(drawnWith, '.term-termhost');
  const box = await page.evaluate(() => {
    const host = document.querySelector('.term-termhost');
    const style = getComputedStyle(host);
    const width = host.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const height = host.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
    return { width, height };
  });
  await context.close();
  return { seconds: (times.frame - times.enter) / 1000, renderer: drew === renderer ? drew : `${renderer}, then ${drew}`, box, cpu };
}

// TBK_BENCH_PROFILE=1: where the page's main thread spends the pane's run, from Chromium's
// sampling profiler: the functions with the most time of their own. =trace: the same from
// Chromium's trace, by kind of task, with the native work the profiler only calls "(program)".
const profiling = process.env.TBK_BENCH_PROFILE === '1' || process.env.TBK_BENCH_PROFILE === 'trace';
const tracing = process.env.TBK_BENCH_PROFILE === 'trace';

async function startTrace(session) {
  const events = [];
  session.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  const done = new Promise((resolve) => session.once('Tracing.tracingComplete', resolve));
  await session.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'loading', 'v8', 'toplevel', 'blink.user_timing'] },
  });
  return { session, events, done };
}

async function printTrace({ session, events, done }, what) {
  await session.send('Tracing.end');
  await done;
  // The page's main thread: the renderer main thread with the most traced time.
  const mains = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
  const busy = new Map();
  for (const e of events) if (e.ph === 'X' && mains.has(`${e.pid}:${e.tid}`)) busy.set(`${e.pid}:${e.tid}`, (busy.get(`${e.pid}:${e.tid}`) ?? 0) + (e.dur ?? 0));
  const main = [...busy].sort((a, b) => b[1] - a[1])[0]?.[0];
  const spans = events.filter((e) => e.ph === 'X' && `${e.pid}:${e.tid}` === main && e.dur !== undefined).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  // Time of their own: each span less the spans nested in it.
  const own = new Map();
  const count = new Map();
  const stack = [];
  for (const e of spans) {
    while (stack.length > 0 && stack.at(-1).ts + stack.at(-1).dur <= e.ts) stack.pop();
    const parent = stack.at(-1);
    if (parent) own.set(parent.name, (own.get(parent.name) ?? 0) - e.dur);
    own.set(e.name, (own.get(e.name) ?? 0) + e.dur);
    count.set(e.name, (count.get(e.name) ?? 0) + 1);
    stack.push(e);
  }
  const first = spans[0]?.ts ?? 0;
  const last = spans.reduce((end, e) => Math.max(end, e.ts + e.dur), first);
  const tasks = spans.filter((e) => e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask').length;
  console.log(`${what}: page main thread, ${((last - first) / 1000).toFixed(0)} ms traced, ${tasks} tasks; most time of their own:`);
  for (const [name, micros] of [...own].sort((a, b) => b[1] - a[1]).slice(0, 25))
    console.log(`  ${(micros / 1000).toFixed(0).padStart(6)} ms  ${String(count.get(name)).padStart(7)}x  ${name}`);
}

async function startProfile(context, page) {
  const session = await context.newCDPSession(page);
  if (tracing) return startTrace(session);
  await session.send('Profiler.enable');
  await session.send('Profiler.setSamplingInterval', { interval: 250 });
  await session.send('Profiler.start');
  return session;
}

async function printProfile(session, what = 'the pane') {
  if (tracing) return printTrace(session, what);
  const { profile } = await session.send('Profiler.stop');
  const total = profile.endTime - profile.startTime;
  const selfTime = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  profile.samples.forEach((id, index) => {
    const { functionName, url, lineNumber } = byId.get(id).callFrame;
    const key = `${functionName || '(anonymous)'} ${url ? `${url.split('/').pop()}:${lineNumber + 1}` : ''}`.trim();
    selfTime.set(key, (selfTime.get(key) ?? 0) + (profile.timeDeltas[index] ?? 0));
  });
  const top = [...selfTime].sort((a, b) => b[1] - a[1]).slice(0, 25);
  console.log(`${what}: page main thread, ${(total / 1000).toFixed(0)} ms sampled; most time of their own:`);
  for (const [key, micros] of top) console.log(`  ${(micros / 1000).toFixed(0).padStart(6)} ms  ${((100 * micros) / total).toFixed(1).padStart(5)} %  ${key}`);
}

/** The same output written into xterm.js alone, in a host of the pane's size. */
async function measureAlone(browser, pages, renderer, box) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 860 } });
  const page = await context.newPage();
  const query = new URLSearchParams({ lines: String(lineCount), marker, renderer, width: String(box.width), height: String(box.height) });
  const profiler = profiling ? await startProfile(context, page) : null;
  await page.goto(`${pages.origin}/xterm-alone.html?${query}`);
  await page.waitForFunction(() => window.__xtermAlone !== undefined, null, { polling: 250, timeout: 600000 });
  if (profiler) await printProfile(profiler, 'xterm.js alone');
  const result = await page.evaluate(() => window.__xtermAlone);
  const drew = await page.evaluate(drawnWith, '#host');
  await context.close();
  if (result.error) throw new Error(`xterm.js alone: ${result.error}`);
  return { ...result, renderer: drew };
}

/** The processor time the back end has used so far, in milliseconds (all its threads). */
function backendCpuMs(backend) {
  const stat = readFileSync(`/proc/${backend.pid}/stat`, 'utf8');
  // The fields after the command's name, which is in parentheses: utime and stime are 14 and 15.
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]);
  return (ticks * 1000) / clockTicks;
}
const clockTicks = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;

const rate = (seconds) => `${(size / seconds).toFixed(1)} MB/s`;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];
/** The median time as a rate, with the slowest and fastest when there were several runs. */
const rates = (seconds) => {
  const text = `${median(seconds).toFixed(2)} s = ${rate(median(seconds))}`;
  if (seconds.length === 1) return text;
  return `${text} (median of ${seconds.length}: ${rate(Math.max(...seconds))} to ${rate(Math.min(...seconds))})`;
};
const backend = await startBackend();
const pages = await serveBenchPages();
try {
  for (const webgl of [false, true].filter((gl) => only === '' || only === (gl ? 'webgl' : 'dom'))) {
    const browser = await launchBrowser({ webgl });
    try {
      const wanted = webgl ? 'webgl' : 'dom';
      const paneSeconds = [];
      const aloneSeconds = [];
      const cpus = [];
      let skipped = null;
      let aloneRenderer = null;
      for (let run = 0; run < runs && skipped === null; run++) {
        const pane = await measurePane(browser, backend);
        if (pane.renderer !== wanted) {
          skipped = pane.renderer;
          break;
        }
        paneSeconds.push(pane.seconds);
        cpus.push(pane.cpu);
        if (!pages) continue;
        const alone = await measureAlone(browser, pages, wanted, pane.box);
        aloneRenderer = alone.renderer;
        if (alone.renderer === wanted) aloneSeconds.push(alone.seconds);
      }
      if (skipped !== null) {
        console.log(`${wanted}: not offered by this browser (the pane drew with ${skipped}); skipped`);
        continue;
      }
      const renderer = `${wanted === 'webgl' ? 'WebGL (SwiftShader)' : 'DOM'} renderer`;
      let text = `${renderer}: ${size.toFixed(0)} MB cat into a terminal pane, parsed and drawn after ${rates(paneSeconds)}`;
      if (aloneSeconds.length > 0) {
        text += `; xterm.js alone ${rates(aloneSeconds)}; pane at ${((100 * median(aloneSeconds)) / median(paneSeconds)).toFixed(0)} % of xterm.js alone`;
      } else if (pages) {
        text += `; xterm.js alone drew with ${aloneRenderer}, not compared`;
      } else {
        text += '; xterm.js alone: ui/dist-bench not built (npm run build:bench in ui)';
      }
      console.log(`${text}; back end's processor time ${median(cpus).toFixed(0)} ms (headless Chromium, loopback transport)`);
    } finally {
      await browser.close();
    }
  }
} finally {
  pages?.close();
  await backend.stop();
  rmSync(folder, { recursive: true, force: true });
}

const program = process.env.TBK_TALLOWDESK;
const raw = process.env.TBK_TERMINALS_BENCH ?? (program ? path.join(path.dirname(program), 'tallowdesk_terminals_bench') : '');
if (raw && existsSync(raw)) {
  const run = spawnSync(raw, [String(megabytes)], { encoding: 'utf8' });
  for (const text of run.stdout.split('\n').filter((l) => l.startsWith('cat:'))) console.log(`back end, no page: ${text.slice(5)}`);
} else {
  console.log('back end, no page: tallowdesk_terminals_bench not found (set TBK_TERMINALS_BENCH)');
}
