// The workspace view in headless Chromium against the real back end: its layout survives a
// reload, its toggles show and hide the panels, and the captures panel shows the captures of
// the back end's data root.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  dataRoot,
  launchBrowser,
  openPage,
  rawKeys,
  screenshot,
  setLanguage,
  setTheme,
  showProject,
  startBackend,
  writePng,
} from './harness.mjs';

let backend;
let browser;
let project;

before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
  project = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-ws-'));
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  if (project) rmSync(project, { recursive: true, force: true });
});

/** Box of an element by id, or null when it is not displayed. */
const box = (page, id) =>
  page.evaluate((which) => {
    const element = document.getElementById(which);
    if (!element || element.getClientRects().length === 0) return null;
    const { x, y, width, height } = element.getBoundingClientRect();
    return { x, y, width, height };
  }, id);

/** A page on the IDE face showing the project. */
async function openWorkspace(viewport = { width: 1400, height: 860 }) {
  const opened = await openPage(browser, backend, { ide: true, viewport });
  await showProject(opened.page, project);
  return opened;
}

/** Reloads the page and shows the project again: a new page, the layout only from storage. */
async function reloadToIde(page) {
  await page.reload();
  await page.waitForSelector('.mc-page:not([hidden])');
  await page.keyboard.press('Control+m');
  await page.waitForSelector('#app:not([hidden])');
  await showProject(page, project);
}

async function dragBy(page, id, dx, dy) {
  const start = await box(page, id);
  const x = start.x + start.width / 2;
  const y = start.y + start.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx / 2, y + dy / 2, { steps: 4 });
  await page.mouse.move(x + dx, y + dy, { steps: 4 });
  await page.mouse.up();
}

test('panel sizes dragged with the mouse survive a reload', async () => {
  const { context, page, problems } = await openWorkspace({ width: 1800, height: 900 });
  await page.evaluate(() => localStorage.clear());
  await reloadToIde(page);

  assert.equal((await box(page, 'tree-panel')).width, 260);
  assert.equal((await box(page, 'right-col')).width, 460);
  await dragBy(page, 'gutter-left', 90, 0);
  await dragBy(page, 'gutter-right', -60, 0);
  assert.equal((await box(page, 'tree-panel')).width, 350);
  assert.equal((await box(page, 'right-col')).width, 520);
  // The terminal's height: show it, drag its gutter up.
  await page.click('#toggle-term');
  await page.waitForSelector('#terminal-panel .term-termhost');
  await dragBy(page, 'gutter-term', 0, -70);
  assert.equal((await box(page, 'terminal-panel')).height, 310);
  // A drag far past the bounds stops at them: the file panel keeps 160 px.
  await dragBy(page, 'gutter-left', 2000, 0);
  const body = await box(page, 'ws-body');
  const editor = await box(page, 'editor-panel');
  const heartbeat = await box(page, 'heartbeat-panel');
  assert.ok(editor.width >= 160, `file panel ${editor.width} px`);
  assert.ok(editor.x + editor.width <= body.x + body.width - 520, 'the right column kept its width');
  assert.ok(heartbeat.width === 320);
  await dragBy(page, 'gutter-left', -3000, 0);
  assert.equal((await box(page, 'tree-panel')).width, 120);
  await dragBy(page, 'gutter-left', 230, 0);
  const stored = await page.evaluate(() => ({
    treeW: localStorage.getItem('ide.layout.treeW'),
    agentW: localStorage.getItem('ide.layout.agentW'),
    termH: localStorage.getItem('ide.layout.termH'),
  }));
  assert.deepEqual(stored, { treeW: '350', agentW: '520', termH: '310' });

  await reloadToIde(page);
  assert.equal((await box(page, 'tree-panel')).width, 350);
  assert.equal((await box(page, 'right-col')).width, 520);
  // The terminal panel starts hidden after a reload and comes back at its stored height.
  assert.equal(await box(page, 'terminal-panel'), null);
  await page.click('#toggle-term');
  assert.equal((await box(page, 'terminal-panel')).height, 310);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the toggles hide and show the panels, and the free width goes where it should', async () => {
  const { context, page, problems } = await openWorkspace();
  await page.evaluate(() => localStorage.clear());
  await reloadToIde(page);
  const shown = async () => {
    const ids = ['heartbeat-panel', 'tree-panel', 'gutter-left', 'editor-panel', 'gutter-right', 'right-col', 'agent-section', 'images-panel', 'terminal-panel'];
    const visible = [];
    for (const id of ids) if (await box(page, id)) visible.push(id);
    return visible;
  };
  assert.deepEqual(await shown(), ['heartbeat-panel', 'tree-panel', 'gutter-left', 'editor-panel', 'gutter-right', 'right-col', 'agent-section']);

  await page.click('#toggle-heartbeat');
  await page.click('#toggle-images');
  assert.deepEqual(await shown(), ['tree-panel', 'gutter-left', 'editor-panel', 'gutter-right', 'right-col', 'agent-section', 'images-panel']);

  // Without agent section and terminal the right column goes, and the file panel reaches the edge.
  await page.click('#toggle-agent');
  assert.deepEqual(await shown(), ['tree-panel', 'gutter-left', 'editor-panel']);
  const body = await box(page, 'ws-body');
  let editor = await box(page, 'editor-panel');
  assert.equal(Math.round(editor.x + editor.width), Math.round(body.x + body.width));

  // Then without the file panel the tree takes the whole row.
  await page.click('#toggle-editor');
  const tree = await box(page, 'tree-panel');
  assert.equal(Math.round(tree.width), Math.round(body.width - 6));

  // The terminal alone fills the right column, which takes the free width.
  await page.click('#toggle-term');
  await page.waitForSelector('#terminal-panel .term-termhost');
  const column = await box(page, 'right-col');
  const terminal = await box(page, 'terminal-panel');
  assert.equal(terminal.height, column.height);
  assert.ok(column.width > 460, `right column ${column.width}`);

  // Everything back: the stored flags say so.
  for (const id of ['#toggle-heartbeat', '#toggle-agent', '#toggle-editor']) await page.click(id);
  assert.deepEqual(await shown(), [
    'heartbeat-panel', 'tree-panel', 'gutter-left', 'editor-panel', 'gutter-right', 'right-col', 'agent-section', 'images-panel', 'terminal-panel',
  ]);
  const flags = await page.evaluate(() =>
    ['editor', 'agent', 'heartbeat', 'images', 'term'].map((name) => localStorage.getItem(`ide.layout.${name}Collapsed`)),
  );
  assert.deepEqual(flags, ['0', '0', '0', '0', '0']);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the captures panel shows the captures of the data root with their thumbnails', async () => {
  const shots = path.join(dataRoot(backend), 'shots');
  writePng(path.join(shots, 'shot-1700000000000.png'), 64, 32, (x) => (x < 32 ? [220, 40, 40, 255] : [40, 40, 220, 255]));
  const { context, page, problems } = await openWorkspace();
  await page.evaluate(() => localStorage.removeItem('ide.layout.imagesCollapsed'));
  if (!(await box(page, 'images-panel'))) await page.click('#toggle-images');
  await page.waitForSelector('#images-grid .images-item');
  assert.equal(await page.textContent('#images-count'), '1');
  const tile = page.locator('.images-item').first();
  assert.equal(await tile.getAttribute('data-path'), path.join(shots, 'shot-1700000000000.png'));
  // The thumbnail is the back end's: 240 px wide for a 64 x 32 capture.
  await page.waitForFunction(() => document.querySelector('img.images-thumb')?.naturalWidth > 0);
  const natural = await page.evaluate(() => {
    const img = document.querySelector('img.images-thumb');
    return [img.naturalWidth, img.naturalHeight, img.src.slice(0, 22)];
  });
  assert.deepEqual(natural, [240, 120, 'data:image/png;base64,']);

  // A second capture appears on refresh, newest first; deleting one removes it.
  writePng(path.join(shots, 'shot-1800000000000.png'), 20, 20, () => [30, 160, 60, 255]);
  await page.click('#images-refresh');
  await page.waitForFunction(() => document.querySelectorAll('.images-item').length === 2);
  assert.equal(await page.textContent('#images-count'), '2');
  assert.match(await page.locator('.images-item').first().getAttribute('data-path'), /shot-1800000000000\.png$/);
  await screenshot(page, 'workspace-captures');
  await page.hover('.images-item >> nth=1');
  await page.click('.images-item >> nth=1 >> .images-del');
  await page.waitForFunction(() => document.querySelectorAll('.images-item').length === 1);
  assert.equal(await page.textContent('#images-count'), '1');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the workspace view in both themes and three languages', async () => {
  writePng(path.join(dataRoot(backend), 'shots', 'shot-1900000000000.png'), 120, 80, (x, y) => [x * 2, y * 3, 150, 255]);
  const { context, page } = await openWorkspace();
  await page.evaluate(() => {
    localStorage.clear();
    localStorage.setItem('ide.layout.imagesCollapsed', '0');
  });
  await reloadToIde(page);
  await page.click('#toggle-term');
  await page.waitForSelector('#terminal-panel .term-termhost .xterm-rows');
  const expected = {
    en: { tree: 'Explorer', heartbeat: 'Recurring tasks...', empty: 'No recurring task.', images: 'Images', clear: 'Clear all' },
    fr: { tree: 'Explorateur', heartbeat: 'Tâches récurrentes...', empty: 'Aucune tâche récurrente.', images: 'Images', clear: 'Tout effacer' },
    es: { tree: 'Explorador', heartbeat: 'Tareas recurrentes...', empty: 'Ninguna tarea recurrente.', images: 'Imágenes', clear: 'Borrar todo' },
  };
  for (const theme of ['dark', 'light']) {
    for (const locale of ['en', 'fr', 'es']) {
      await setTheme(page, theme);
      await setLanguage(page, locale);
      await page.waitForFunction(() => document.querySelector('img.images-thumb')?.naturalWidth > 0);
      const texts = await page.evaluate(() => ({
        tree: document.getElementById('tree-title').textContent,
        heartbeat: document.getElementById('heartbeat-title').textContent,
        empty: document.getElementById('heartbeat-list').textContent,
        images: document.getElementById('images-title').textContent,
        clear: document.getElementById('images-clear').textContent,
      }));
      assert.deepEqual(texts, expected[locale]);
      assert.deepEqual(await rawKeys(page, '.ws'), []);
      await screenshot(page, `workspace-${theme}-${locale}`);
    }
  }
  await setTheme(page, 'dark');
  await setLanguage(page, 'en');
  await context.close();
});
