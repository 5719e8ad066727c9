// Shared pieces of the end-to-end tests: the real back end in loopback mode with a data root
// of its own, and Debian's Chromium driven headless by playwright-core (never a downloaded browser).
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { crc32, deflateSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const program = process.env.TBK_TALLOWDESK ?? path.resolve(here, '../../build/bin/tallowdesk');
export const screenshotFolder = path.join(here, 'screenshots');

/** Starts `tallowdesk --serve` on a fresh data root and a fresh HOME, and resolves once it prints
 *  its address. Pass the `folders` of an earlier run to start again on the same data, and in
 *  `env` the variables to set (or, with undefined, to remove) in the back end's environment;
 *  `args` are more options after --serve. */
export async function startBackend(folders = {}, { env = {}, args = [] } = {}) {
  const config = folders.config ?? mkdtempSync(path.join(tmpdir(), 'tbk-e2e-'));
  const home = folders.home ?? mkdtempSync(path.join(tmpdir(), 'tbk-e2e-home-'));
  // The product's backend service is never reached from a test: its uploads go to a closed port.
  const environment = {
    ...process.env,
    XDG_CONFIG_HOME: config,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    HOME: home,
    TBK_BACKEND_URL: 'http://127.0.0.1:9/v1',
  };
  for (const [name, value] of Object.entries(env)) {
    if (value === undefined) delete environment[name];
    else environment[name] = value;
  }
  const child = spawn(program, ['--serve', ...args], {
    env: environment,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const address = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('tallowdesk did not print its address')), 20000);
    lines.on('line', (line) => {
      const match = /(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`tallowdesk ended early (${code})`)));
  });
  const url = new URL(address);
  return {
    address,
    origin: url.origin,
    token: url.searchParams.get('token'),
    pid: child.pid,
    config,
    home,
    /** Ends the back end; its folders are removed unless `keep` is set (for a restart). */
    async stop({ keep = false } = {}) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
      if (!keep) {
        rmSync(config, { recursive: true, force: true });
        rmSync(home, { recursive: true, force: true });
      }
    },
  };
}

/** Calls a back-end command from the page the way the page does; resolves with {ok, value|error}. */
export function invokeFromPage(page, cmd, args = {}) {
  return page.evaluate(
    async ([name, values]) =>
      (
        await fetch('/invoke', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ cmd: name, args: values }),
        })
      ).json(),
    [cmd, args],
  );
}

/** Headless Chromium from Debian, with a fresh profile and no background traffic. Without WebGL
 *  by default: terminals then draw with xterm.js's DOM renderer, whose rows the tests read. With
 *  `webgl` (benchmarks, and the check that terminals use it) WebGL runs on SwiftShader, the CPU
 *  implementation. */
export async function launchBrowser({ webgl = false } = {}) {
  const graphics = webgl
    ? ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist']
    : ['--disable-gpu', '--disable-3d-apis'];
  return chromium.launch({
    executablePath: process.env.TBK_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      ...graphics,
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
}

/** Saves a screenshot named after what it shows, for a person to look at. */
export async function screenshot(page, name) {
  mkdirSync(screenshotFolder, { recursive: true });
  await page.screenshot({ path: path.join(screenshotFolder, `${name}.png`) });
}

/** Makes the page of `context` talk to the back end through a stand-in of the desktop window's
 *  bridge: every command goes on to the loopback server, except `dialog_open`, the native
 *  picker, which the loopback mode lacks. The picker answers with the paths queued by
 *  `queuePickerAnswer` (null when none is queued) and records what it was asked.
 *  Back-end events do not reach such a page. */
export async function useWindowBridgeWithPicker(context) {
  await context.addInitScript(() => {
    window.__tbkPicker = { answers: [], calls: [] };
    window.webkit = {
      messageHandlers: {
        tbk: {
          async postMessage({ cmd, args }) {
            if (cmd === 'dialog_open') {
              window.__tbkPicker.calls.push(args);
              return { ok: true, value: window.__tbkPicker.answers.shift() ?? null };
            }
            const response = await fetch('/invoke', {
              method: 'POST',
              headers: { 'Content-Type': 'application/json' },
              body: JSON.stringify({ cmd, args }),
            });
            return response.json();
          },
        },
      },
    };
  });
}

/** Queues the folder the stand-in picker answers next. */
export function queuePickerAnswer(page, answer) {
  return page.evaluate((value) => window.__tbkPicker.answers.push(value), answer);
}

/** What the stand-in picker was asked, in order. */
export function pickerCalls(page) {
  return page.evaluate(() => window.__tbkPicker.calls);
}

/** A page of its own on `backend` once it has booted, with Mission Control shown first; the
 *  errors it throws gather in `problems`. `ide` switches to the IDE face; `picker` talks through
 *  the stand-in window bridge (see useWindowBridgeWithPicker); `initScript` runs before the page's
 *  own scripts. */
export async function openPage(
  browser,
  backend,
  { ide = false, picker = false, viewport = { width: 1280, height: 800 }, initScript = null } = {},
) {
  const context = await browser.newContext({ viewport });
  context.setDefaultTimeout(15000);
  if (picker) await useWindowBridgeWithPicker(context);
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  await page.goto(backend.address);
  await page.waitForSelector('#topbar-version:not(:empty)');
  await page.waitForSelector('.mc-page:not([hidden])');
  if (ide) {
    await page.keyboard.press('Control+m');
    await page.waitForSelector('#app:not([hidden])');
  }
  return { context, page, problems };
}

/** Switches the page to the "dark" or "light" theme with the top bar's button. */
export async function setTheme(page, theme) {
  const current = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  if (current !== theme) await page.click('#nav-theme');
}

/** Texts a person sees in `selector`, with the titles and placeholders, that look like
 *  dictionary keys instead of words. */
export function rawKeys(page, selector) {
  return page.evaluate((root) => {
    const host = document.querySelector(root);
    const texts = [host.innerText];
    for (const element of host.querySelectorAll('[title], [placeholder]')) {
      texts.push(element.getAttribute('title') ?? '', element.getAttribute('placeholder') ?? '');
    }
    const key = /\b(?:common|mc|welcome|openflows|settings|spec|memory|routing|router|shell|ws|topbar|errors|images|hb|term|shortcuts|agent|tree|install(?!\.sh\b))\.[A-Za-z][\w.]*/g;
    return texts.flatMap((text) => text.match(key) ?? []);
  }, selector);
}

/** Shown elements of `selector` whose text does not fit in their box. */
export function clipped(page, selector) {
  return page.evaluate(
    (query) =>
      [...document.querySelectorAll(query)]
        .filter((element) => element.offsetParent !== null)
        .filter((element) => element.scrollWidth > element.clientWidth + 1 || element.scrollHeight > element.clientHeight + 1)
        .map((element) => element.textContent.trim()),
    selector,
  );
}

/** Switches the page's language with the picker of Mission Control's settings, then comes back
 *  to the IDE face. */
export async function setLanguage(page, locale) {
  await page.click('.mc-nav-btn[data-view="settings"]');
  // The settings section opens on the tab last used there; the picker is in the advanced one.
  if (!(await page.$('#mc-lang-select'))) await page.click('.mc-tab[data-tab="settings"]');
  await page.selectOption('#mc-lang-select', locale);
  await page.click('.mc-nav-btn[data-view="ide"]');
}

/** Opens `folder` as a project the way Mission Control does (the page's own bus) and waits for
 *  its workspace view; the face shown does not change. */
export async function showProject(page, folder) {
  await page.evaluate((project) => window.dispatchEvent(new CustomEvent('mc:open-project', { detail: { path: project } })), folder);
  await page.waitForSelector('.ws #toggle-term', { state: 'attached' });
}

/** The back end's data root for the folders of `startBackend` (settings, captures, ...). */
export function dataRoot(backend) {
  return path.join(backend.config, 'com.tallowbrook.ide');
}

/** Writes an 8-bit RGBA PNG of `width` x `height` whose pixel colour `colour(x, y)` gives as
 *  [r, g, b, a]; returns its path. */
export function writePng(file, width, height, colour) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows.set(colour(x, y), y * (width * 4 + 1) + 1 + x * 4);
  }
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(
    file,
    Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      chunk('IHDR', header),
      chunk('IDAT', deflateSync(rows)),
      chunk('IEND', Buffer.alloc(0)),
    ]),
  );
  return file;
}

/** Writes an executable shell script `name` into `folder`: a stand-in for an agent program. */
export function writeProgram(folder, name, body) {
  const file = path.join(folder, name);
  writeFileSync(file, `#!/bin/sh\n${body}\n`);
  chmodSync(file, 0o755);
  return file;
}

/** Polls `read` until `accept` takes its value; fails with `what` and the last value after 15 s. */
export async function waitFor(read, accept, what) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const value = await read();
    if (accept(value)) return value;
    if (Date.now() > deadline) throw new Error(`${what}: not seen after 15 s; last: ${JSON.stringify(value)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/** The recorded Claude Code and Codex transcripts: the home folder they sit in, the project
 *  they were recorded in, the Claude session and the Codex file. */
export const recordedTranscripts = {
  home: path.resolve(here, '../data/transcripts/home'),
  project: '/tmp/rec/proj',
  claudeSession: '664285d8-ef57-4007-b46c-41efd389c3d6',
  codexFile: '2026/12/17/rollout-2026-12-17T17-33-27-01a28510-e93f-70c3-818a-ff4701fb114e.jsonl',
};

/** The Claude Code folder name of a project path. */
export const claudeSlug = (folder) => folder.replace(/[^A-Za-z0-9]/g, '-');

/** Copies a recorded transcript to `to`, moved from the recorded project to `project`. */
export function copyRecordedTranscript(from, to, project) {
  mkdirSync(path.dirname(to), { recursive: true });
  writeFileSync(to, readFileSync(from, 'utf8').split(recordedTranscripts.project).join(project));
}
