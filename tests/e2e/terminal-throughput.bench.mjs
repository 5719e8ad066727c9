// Benchmark, not a test (no assertion, `npm test` does not run it): how fast `cat` of a large
// file reaches the screen of a terminal pane in headless Chromium, measured from the Enter key
// until the file's last line is rendered, beside the back end's own rate for the same `cat`
// read from the pseudo terminal without a page (tallowdesk_terminals_bench, when built).
// Usage: TBK_TALLOWDESK=<build>/bin/tallowdesk node terminal-throughput.bench.mjs [megabytes]
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, showProject, startBackend } from './harness.mjs';

const megabytes = Number(process.argv[2] ?? 50);
const folder = mkdtempSync(path.join(tmpdir(), 'tbk-bench-term-'));
const file = path.join(folder, 'big.txt');
const marker = `tbk-last-line-${process.pid}`;

// Lines of 99 printable characters, as the back end's benchmark writes them, then the marker.
let line = '';
for (let column = 0; column < 99; column++) line += String.fromCharCode(33 + (column % 90));
const lineCount = Math.ceil((megabytes * 1e6) / (line.length + 1));
writeFileSync(file, `${`${line}\n`.repeat(lineCount)}${marker}\n`);
const size = statSync(file).size / 1e6;

const backend = await startBackend();
const browser = await launchBrowser();
try {
  const { context, page } = await openPage(browser, backend, { ide: true, viewport: { width: 1400, height: 860 } });
  await showProject(page, folder);
  await page.keyboard.press('Control+Shift+5');
  await page.waitForSelector('.term-termhost .xterm-rows');
  // The prompt first, so the shell's start is not counted.
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.term-termhost .xterm-rows > div')].some((row) => /[#$]$/.test(row.textContent.trim())),
  );
  await page.click('.term-termhost .xterm-screen');
  await page.keyboard.type(`cat ${file}`);
  const started = Date.now();
  await page.keyboard.press('Enter');
  await page.waitForFunction(
    (last) => [...document.querySelectorAll('.term-termhost .xterm-rows > div')].some((row) => row.textContent.trim() === last),
    marker,
    { polling: 'raf', timeout: 600000 },
  );
  const seconds = (Date.now() - started) / 1000;
  console.log(
    `page: ${size.toFixed(0)} MB cat into a terminal pane, last line on screen after ${seconds.toFixed(2)} s = ` +
      `${(size / seconds).toFixed(1)} MB/s (headless Chromium, loopback transport, xterm.js DOM rows)`,
  );
  await context.close();
} finally {
  await browser.close();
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
