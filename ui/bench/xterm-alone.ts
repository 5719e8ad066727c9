// The other side of the terminal pane benchmark: the same output as the pane's `cat`, written
// straight into an xterm.js terminal made with the pane's options, size and renderer, with no
// back end and no transport. It measures what xterm.js alone reaches in this browser, timed the
// same way as the pane: from the first byte until the terminal has parsed the cursor position
// query that follows the last line (its reply is the signal) and drawn the next frame.
// Query parameters: lines, marker, width, height (the host in CSS pixels), renderer (dom|webgl).

import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { FitAddon } from '@xterm/addon-fit';
import { TERMINAL_PALETTES, terminalOptions, useFastestRenderer } from '../src/shared/terminal.ts';

interface BenchResult {
  readonly seconds: number;
  readonly renderer: string;
}

declare global {
  interface Window {
    __xtermAlone?: BenchResult | { error: string };
  }
}

/** Chunks of the size the back end reads from a pseudo terminal. */
const CHUNK = 8192;
/** How much may wait in xterm.js's write buffer: enough that it never starves. */
const HIGH_WATER = 4 * 1024 * 1024;

async function run(): Promise<BenchResult> {
  const params = new URLSearchParams(location.search);
  const lines = Number(params.get('lines') ?? 500000);
  const marker = params.get('marker') ?? 'tbk-last-line';
  const host = document.getElementById('host')!;
  host.style.width = `${Number(params.get('width') ?? 800)}px`;
  host.style.height = `${Number(params.get('height') ?? 400)}px`;

  const term = new Terminal(terminalOptions(TERMINAL_PALETTES.dark));
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(host);
  const renderer = params.get('renderer') === 'webgl' ? await useFastestRenderer(term) : 'dom';
  await document.fonts?.ready;
  fit.fit();

  // What a pseudo terminal gives for `cat` of the pane's file: the same lines with CR LF.
  let line = '';
  for (let column = 0; column < 99; column++) line += String.fromCharCode(33 + (column % 90));
  const text = `${`${line}\r\n`.repeat(lines)}${marker}\r\n\x1b[6n`;

  return new Promise((resolve) => {
    let offset = 0;
    let pending = 0;
    let started = 0;
    const pump = (): void => {
      while (offset < text.length && pending < HIGH_WATER) {
        const chunk = text.slice(offset, offset + CHUNK);
        offset += chunk.length;
        pending += chunk.length;
        term.write(chunk, () => {
          pending -= chunk.length;
          pump();
        });
      }
    };
    term.onData((data) => {
      if (!/\x1b\[\d+;\d+R/.test(data)) return;
      requestAnimationFrame(() => resolve({ seconds: (performance.now() - started) / 1000, renderer }));
    });
    started = performance.now();
    pump();
  });
}

// In the desktop window (the transport benchmark's xterm mode) the result goes to the back end.
run().then(
  (result) => {
    window.__xtermAlone = result;
    void window.webkit?.messageHandlers?.tbk?.postMessage({ cmd: 'bench_xterm_done', args: { ...result } });
  },
  (e: unknown) => (window.__xtermAlone = { error: String(e) }),
);
