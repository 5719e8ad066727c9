// The terminal panel of a project page in headless Chromium against the real back end: a shell
// started from the page runs what is typed into it, follows the panel's size, ends when its tab
// is closed, and is shown ended when it exits, even with a job left running.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, screenshot, startBackend } from './harness.mjs';

let backend;
let browser;
let project;

before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
  project = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-proj-'));
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  if (project) rmSync(project, { recursive: true, force: true });
});

async function openProject(viewport = { width: 1280, height: 800 }, using = browser) {
  const context = await using.newContext({ viewport });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  await page.goto(backend.address);
  await page.waitForSelector('.mc-page:not([hidden])');
  // The way Mission Control opens a project: the page's own bus.
  await page.evaluate((folder) => window.dispatchEvent(new CustomEvent('mc:open-project', { detail: { path: folder } })), project);
  await page.waitForSelector('.ws #toggle-term', { state: 'attached' });
  return { context, page, problems };
}

/** Opens a project, brings the IDE face forward and shows the terminal panel. */
async function openTerminal(viewport) {
  const opened = await openProject(viewport);
  await opened.page.keyboard.press('Control+m');
  await opened.page.click('#toggle-term');
  await opened.page.waitForSelector('.term-termhost .xterm-rows');
  return opened;
}

/** The visible text of the active terminal, one line per row, trailing blanks removed. */
const screenText = (page) =>
  page.evaluate(() => {
    const host = [...document.querySelectorAll('.term-termhost')].find((h) => h.style.display !== 'none');
    return [...(host?.querySelectorAll('.xterm-rows > div') ?? [])].map((row) => row.textContent.replace(/\s+$/, ''));
  });

async function waitForScreen(page, pattern, what) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const lines = await screenText(page);
    const match = lines.join('\n').match(pattern);
    if (match) return { match, lines };
    if (Date.now() > deadline) assert.fail(`${what}: not on screen after 15 s:\n${lines.join('\n')}`);
    await page.waitForTimeout(100);
  }
}

async function typeLine(page, text) {
  await page.click('.term-termhost:not([style*="none"]) .xterm-screen');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code !== 'ESRCH';
  }
}

test('Ctrl+Shift+5 opens a shell in the project folder that runs what is typed into it', async () => {
  const { context, page, problems } = await openProject();
  await page.keyboard.press('Control+Shift+5');
  await page.waitForSelector('.term-tab.active');
  assert.equal(await page.textContent('.term-tab.active .term-tab-label'), 'Terminal 1');
  await page.waitForSelector('.term-termhost .xterm-rows');
  await typeLine(page, 'echo "tbk-$((6*7))" && pwd');
  const { lines } = await waitForScreen(page, /^tbk-42$/m, 'the output of echo');
  // The shell runs in the project folder.
  assert.ok(lines.includes(project), lines.join('\n'));
  await screenshot(page, 'terminal-shell-output');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the shell follows the size of the panel', async () => {
  const { context, page } = await openTerminal({ width: 1280, height: 800 });
  const sizeNow = async (marker) => {
    await typeLine(page, `echo "${marker}=$(stty size)"`);
    const { match } = await waitForScreen(page, new RegExp(`^${marker}=(\\d+) (\\d+)$`, 'm'), `stty size ${marker}`);
    return { rows: Number(match[1]), cols: Number(match[2]) };
  };
  // Without the file panel the right column, terminal included, takes the free width.
  await page.click('#toggle-editor');
  const wide = await sizeNow('wide');
  const shownRows = (await screenText(page)).length;
  assert.equal(wide.rows, shownRows);
  await page.setViewportSize({ width: 1000, height: 800 });
  // The resize reaches the shell once the page has fitted the terminal to its new width.
  let narrow;
  for (let attempt = 0; attempt < 20; attempt++) {
    narrow = await sizeNow(`narrow${attempt}`);
    if (narrow.cols < wide.cols) break;
    await page.waitForTimeout(200);
  }
  assert.ok(narrow.cols < wide.cols, `columns ${wide.cols} -> ${narrow.cols}`);
  assert.equal(narrow.rows, (await screenText(page)).length);
  await context.close();
});

test('closing a tab ends its shell; an ended shell marks its tab', async () => {
  const { context, page, problems } = await openTerminal();
  await typeLine(page, 'echo "pid=$$"');
  const first = Number((await waitForScreen(page, /^pid=(\d+)$/m, 'the first shell pid')).match[1]);

  await page.click('#term-add');
  await page.waitForSelector('.term-tab.active[data-id] >> text=Terminal 2');
  await page.waitForSelector('.term-termhost:not([style*="none"]) .xterm-rows');
  await typeLine(page, 'exit');
  await page.waitForSelector('.term-tab.dead');
  assert.equal(await page.textContent('.term-tab.dead .term-tab-label'), 'Terminal 2');

  await page.click('.term-tab:not(.dead) .term-tab-label');
  assert.ok(processAlive(first), 'the first shell runs before its tab is closed');
  await page.click('.term-tab:not(.dead) .term-tab-close');
  const deadline = Date.now() + 10000;
  while (processAlive(first) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.equal(processAlive(first), false, `shell ${first} still runs after its tab was closed`);
  assert.equal(await page.locator('.term-tab').count(), 1);
  assert.deepEqual(problems, []);
  await context.close();
});

test('a shell that exits with a job still running in the background ends at once', async () => {
  const { context, page, problems } = await openTerminal();
  // The job keeps the terminal open far longer than any wait here: the tab must not wait for it.
  await typeLine(page, 'sleep 600 & echo "job=$!"');
  const job = Number((await waitForScreen(page, /^job=(\d+)$/m, 'the background job pid')).match[1]);
  try {
    await typeLine(page, 'exit');
    await page.waitForSelector('.term-tab.dead');
    // The job is the shell's own child: the end of the session leaves it running.
    assert.ok(processAlive(job), `job ${job} was ended with the shell`);
    assert.deepEqual(problems, []);
  } finally {
    try {
      process.kill(job, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  await context.close();
});

test('the panel in both themes and three languages', async () => {
  const { context, page } = await openTerminal();
  await typeLine(page, 'printf "\\033[31mred \\033[32mgreen \\033[34mblue\\033[0m plain\\n"');
  await waitForScreen(page, /^red green blue plain$/m, 'the coloured line');
  const expected = {
    en: { add: 'New terminal (Ctrl+Shift+5)', hide: 'Hide the terminal panel', label: 'Terminal 1' },
    fr: { add: 'Nouveau terminal (Ctrl+Shift+5)', hide: 'Masquer le panneau des terminaux', label: 'Terminal 1' },
    es: { add: 'Nuevo terminal (Ctrl+Shift+5)', hide: 'Ocultar el panel de terminales', label: 'Terminal 1' },
  };
  for (const theme of ['dark', 'light']) {
    for (const locale of ['en', 'fr', 'es']) {
      await page.keyboard.press('Control+m');
      await page.waitForSelector('.mc-page:not([hidden])');
      await page.click('.mc-nav-btn[data-view="settings"]');
      const current = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
      if (current !== theme) await page.click('#nav-theme');
      await page.selectOption('#mc-lang-select', locale);
      await page.keyboard.press('Control+m');
      await page.waitForSelector('.mc-page[hidden]', { state: 'attached' });
      const texts = await page.evaluate(() => ({
        add: document.getElementById('term-add').title,
        hide: document.getElementById('term-hide').title,
        label: document.querySelector('.term-tab-label').textContent,
      }));
      assert.deepEqual(texts, expected[locale]);
      const background = await page.evaluate(
        () => getComputedStyle(document.querySelector('.term-termhost .xterm-scrollable-element')).backgroundColor,
      );
      assert.equal(background, theme === 'dark' ? 'rgb(30, 30, 30)' : 'rgb(245, 245, 245)');
      await screenshot(page, `terminal-panel-${theme}-${locale}`);
    }
  }
  await page.keyboard.press('Control+m');
  await page.selectOption('#mc-lang-select', 'en');
  await context.close();
});

test('where the browser offers WebGL the pane draws with it, and the shell runs what is typed', async () => {
  const withWebgl = await launchBrowser({ webgl: true });
  try {
    const { context, page, problems } = await openProject(undefined, withWebgl);
    await page.keyboard.press('Control+m');
    await page.click('#toggle-term');
    await page.waitForSelector('.term-termhost .xterm-screen canvas');
    assert.equal(await page.locator('.term-termhost .xterm-rows').count(), 0, 'the DOM renderer was replaced');
    // The canvas shows no text to read: the command leaves its proof on disk instead.
    const proof = path.join(project, 'webgl-proof.txt');
    await page.waitForTimeout(500);
    await typeLine(page, `printf drawn > ${proof}`);
    const deadline = Date.now() + 15000;
    while (!existsSync(proof) && Date.now() < deadline) await page.waitForTimeout(100);
    assert.equal(existsSync(proof) ? readFileSync(proof, 'utf8') : '(no file)', 'drawn');
    await screenshot(page, 'terminal-webgl');
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await withWebgl.close();
  }
});
