// The explorer and the file panel of a project page in headless Chromium against the real back
// end: a file made by a shell appears in the tree without a refresh, the search finds it, it
// opens in the code editor, an edit marks it and Ctrl+S writes it to disk; markdown, images and
// PDF files show as previews.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { clipped, launchBrowser, openPage, rawKeys, screenshot, setLanguage, setTheme, showProject, startBackend } from './harness.mjs';

let backend;
let browser;
let project;

// A 4 x 4 PNG, red and blue halves.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAE0lEQVR4nGP4z8AARGDiPwNxHACeow/xfxmViwAAAABJRU5ErkJggg==',
  'base64',
);

function minimalPdf(text) {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 120] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    '',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  const stream = `BT /F1 24 Tf 30 50 Td (${text}) Tj ET`;
  objects[3] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += `${String(offset).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

before(async () => {
  backend = await startBackend();
  browser = await launchBrowser();
  project = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-files-'));
  writeFileSync(path.join(project, 'notes.md'), '# Notes\n\nSome *text* and a [link](https://example.org).\n\n```ts\nconst answer: number = 42;\nexport function twice(n: number) { return n * 2; }\n```\n\n<b>raw html</b>\n');
  writeFileSync(path.join(project, 'picture.png'), PNG);
  writeFileSync(path.join(project, 'paper.pdf'), minimalPdf('PDF OK'));
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  if (project) rmSync(project, { recursive: true, force: true });
});

async function openProject() {
  const opened = await openPage(browser, backend, { ide: true, viewport: { width: 1600, height: 900 } });
  await showProject(opened.page, project);
  await opened.page.waitForSelector(row('notes.md'));
  return opened;
}

const row = (name) => `#tree .tree-root:not(.tree-results) .tree-row[data-path$="/${name}"]`;

async function typeInTerminal(page, text) {
  await page.click('.term-termhost:not([style*="none"]) .xterm-screen');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

test('a file made by a shell appears in the tree, is found, edited and saved with Ctrl+S', async () => {
  const { context, page, problems } = await openProject();
  await page.click('#toggle-term');
  await page.waitForSelector('.term-termhost .xterm-rows');
  await typeInTerminal(page, "printf 'export const fromShell: number = 1;\\n' > from-the-prompt.ts");
  // No refresh: the watch reports the folder and the tree reloads it by itself.
  await page.waitForSelector(row('from-the-prompt.ts'), { timeout: 15000 });

  await page.fill('#tree .tree-search-input', 'the-pro');
  await page.waitForSelector('#tree .tree-results .tree-result');
  assert.equal(await page.innerHTML('#tree .tree-result .tree-label'), 'from-<mark>the-pro</mark>mpt.ts');
  await screenshot(page, 'files-search');
  await page.click('#tree .tree-result');

  await page.waitForSelector('#editor-monaco:not([hidden]) .view-lines');
  await page.waitForFunction(() => document.querySelector('#editor-monaco .view-lines')?.textContent.includes('fromShell'));
  assert.equal(await page.textContent('#editor-title'), 'from-the-prompt.ts');
  await page.click('#editor-monaco .view-line');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('// edited in the page');
  await page.waitForFunction(() => document.getElementById('editor-title').textContent === '● from-the-prompt.ts');
  assert.ok(await page.$eval('#editor-save', (b) => b.classList.contains('dirty')));
  await screenshot(page, 'files-editor-dirty');
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => document.getElementById('editor-title').textContent === 'from-the-prompt.ts');
  assert.equal(
    readFileSync(path.join(project, 'from-the-prompt.ts'), 'utf8'),
    'export const fromShell: number = 1;\n// edited in the page',
  );
  // The TypeScript worker runs: a type error is underlined.
  await page.keyboard.type('\nconst wrong: number = "a";');
  await page.waitForSelector('#editor-monaco .squiggly-error', { timeout: 20000 });
  await screenshot(page, 'files-editor-diagnostic');
  // Ctrl+S outside the editor, anywhere in the view, saves too.
  await page.click('#tree .tree-search-input');
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => document.getElementById('editor-title').textContent === 'from-the-prompt.ts');
  assert.equal(
    readFileSync(path.join(project, 'from-the-prompt.ts'), 'utf8'),
    'export const fromShell: number = 1;\n// edited in the page\nconst wrong: number = "a";',
  );
  assert.deepEqual(problems, []);
  await context.close();
});

test('markdown shows as a coloured preview, images and PDF files as media', async () => {
  const { context, page, problems } = await openProject();
  await page.click(row('notes.md'));
  await page.waitForSelector('#editor-preview:not([hidden]) .md-body');
  assert.equal(await page.textContent('#editor-preview h1'), 'Notes');
  assert.ok((await page.textContent('#editor-preview .md-body')).includes('<b>raw html</b>'));
  const colours = await page.$$eval('#editor-preview pre.hljs code span', (spans) => [
    ...new Set(spans.map((s) => getComputedStyle(s).color)),
  ]);
  assert.ok(colours.length >= 3, `code colours: ${colours}`);
  assert.ok(await page.isVisible('#md-toggle'));
  await page.click('#md-toggle [data-mode="source"]');
  await page.waitForSelector('#editor-monaco:not([hidden]) .view-lines');

  await page.click(row('picture.png'));
  await page.waitForSelector('#editor-media:not([hidden]) img.media-img');
  assert.equal(await page.$eval('img.media-img', (img) => img.naturalWidth), 4);
  assert.ok(await page.isHidden('#editor-save'));

  await page.click(row('paper.pdf'));
  await page.waitForSelector('#editor-media:not([hidden]) .media-pdf canvas.pdf-page');
  await screenshot(page, 'files-pdf');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the explorer and the file panel in both themes and three languages', async () => {
  const { context, page } = await openProject();
  await page.click(row('notes.md'));
  await page.waitForSelector('#editor-preview .md-body');
  const expected = {
    en: { search: 'Search files…', save: 'Save', preview: 'Preview' },
    fr: { search: 'Rechercher des fichiers…', save: 'Enregistrer', preview: 'Aperçu' },
    es: { search: 'Buscar archivos…', save: 'Guardar', preview: 'Vista previa' },
  };
  for (const theme of ['dark', 'light']) {
    for (const locale of ['en', 'fr', 'es']) {
      await setTheme(page, theme);
      await setLanguage(page, locale);
      const texts = await page.evaluate(() => ({
        search: document.querySelector('#tree .tree-search-input').placeholder,
        save: document.getElementById('editor-save-label').textContent,
        preview: document.querySelector('#md-toggle [data-mode="preview"]').textContent,
      }));
      assert.deepEqual(texts, expected[locale]);
      const keyword = await page.$eval('#editor-preview .hljs-keyword', (k) => getComputedStyle(k).color);
      assert.equal(keyword, theme === 'dark' ? 'rgb(255, 123, 114)' : 'rgb(215, 58, 73)');
      assert.deepEqual(await rawKeys(page, '.ws'), []);
      assert.deepEqual(await clipped(page, '#editor-panel .panel-head button, #md-toggle .seg-btn'), []);
      await screenshot(page, `files-${theme}-${locale}`);
    }
  }
  await setTheme(page, 'dark');
  await setLanguage(page, 'en');
  await context.close();
});
