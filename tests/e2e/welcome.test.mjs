// The welcome screen and the open-folder flow in headless Chromium against the real back end:
// the screen of a first start in both themes and three languages, and a folder picked through
// the picker's command opened as a project.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, pickerCalls, queuePickerAnswer, screenshot, startBackend, useWindowBridgeWithPicker } from './harness.mjs';

let browser;
let scratch;

before(async () => {
  browser = await launchBrowser();
  scratch = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-folders-'));
});

after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

// A page on a fresh back end, switched to the IDE face (boot shows Mission Control first).
async function openIde(backend, { picker = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  if (picker) await useWindowBridgeWithPicker(context);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  await page.goto(backend.address);
  await page.waitForSelector('#topbar-version:not(:empty)');
  await page.waitForSelector('.mc-page:not([hidden])');
  await page.keyboard.press('Control+m');
  await page.waitForSelector('#app:not([hidden])');
  return { context, page, problems };
}

// Texts a person sees in `selector`, with the titles and placeholders, that look like
// dictionary keys instead of words.
function rawKeys(page, selector) {
  return page.evaluate((root) => {
    const host = document.querySelector(root);
    const texts = [host.innerText];
    for (const element of host.querySelectorAll('[title], [placeholder]')) {
      texts.push(element.getAttribute('title') ?? '', element.getAttribute('placeholder') ?? '');
    }
    const key = /\b(?:common|welcome|openflows|settings|spec|memory|routing|shell|ws|topbar|errors)\.[A-Za-z][\w.]*/g;
    return texts.flatMap((text) => text.match(key) ?? []);
  }, selector);
}

// Elements of `selector` whose text does not fit in their box.
function clipped(page, selector) {
  return page.evaluate(
    (query) =>
      [...document.querySelectorAll(query)]
        .filter((element) => element.offsetParent !== null)
        .filter((element) => element.scrollWidth > element.clientWidth + 1 || element.scrollHeight > element.clientHeight + 1)
        .map((element) => element.textContent.trim()),
    selector,
  );
}

test('first boot shows the welcome screen without WSL parts, in words, in both themes and three languages', async () => {
  const backend = await startBackend();
  try {
    const { context, page, problems } = await openIde(backend);
    await page.waitForSelector('.welcome #recents-list');
    // This machine has no WSL: neither the button nor the distribution list shows.
    assert.equal(await page.$('#btn-wsl'), null);
    assert.equal(await page.$('.wsl-distros'), null);

    const expected = {
      en: ['Open Folder', 'Workspaces', 'No recent project. Open a folder to get started.', 'Skip this step →'],
      fr: ['Ouvrir un dossier', 'Espaces de travail', 'Aucun projet récent. Ouvrez un dossier pour commencer.', 'Passer cette étape →'],
      es: ['Abrir carpeta', 'Espacios de trabajo', 'Ningún proyecto reciente. Abre una carpeta para empezar.', 'Omitir este paso →'],
    };
    for (const theme of ['dark', 'light']) {
      const current = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
      if (current !== theme) await page.click('#nav-theme');
      for (const locale of ['en', 'fr', 'es']) {
        // The language picker lives in Mission Control's settings; the welcome screen follows at once.
        await page.click('.mc-nav-btn[data-view="settings"]');
        await page.selectOption('#mc-lang-select', locale);
        await page.click('.mc-nav-btn[data-view="ide"]');
        await page.waitForSelector('#app:not([hidden]) .welcome');
        const texts = await page.evaluate(() => [
          document.querySelector('#btn-open').textContent.trim(),
          document.querySelector('.recents-head').textContent,
          document.querySelector('.recents-empty').textContent,
          document.querySelector('#btn-skip').textContent,
        ]);
        assert.deepEqual(texts, expected[locale]);
        assert.deepEqual(await rawKeys(page, '#app'), []);
        assert.deepEqual(await clipped(page, '.welcome-actions .btn, .welcome-title, .welcome-sub, .welcome-skip'), []);
        await screenshot(page, `welcome-${theme}-${locale}`);
      }
    }
    await page.click('.mc-nav-btn[data-view="settings"]');
    await page.selectOption('#mc-lang-select', 'en');
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await backend.stop();
  }
});

test("a folder picked through the picker's command is opened as a project; a cancelled pick opens nothing", async () => {
  const backend = await startBackend();
  try {
    const { context, page, problems } = await openIde(backend, { picker: true });
    await page.waitForSelector('.welcome #btn-open');
    const picked = path.join(scratch, 'picked', 'my-app');
    mkdirSync(picked, { recursive: true });
    await queuePickerAnswer(page, picked);
    await page.click('#btn-open');
    await page.waitForSelector(`#rail-list [data-path="${picked}"]`);
    assert.deepEqual(await pickerCalls(page), [{ directory: true, multiple: false, title: 'Open a folder' }]);
    await screenshot(page, 'welcome-opened-folder');

    await page.click('#rail-add');
    await page.click('.rail-menu-item[data-act="open"]');
    await page.waitForFunction(() => window.__tbkPicker.calls.length === 2);
    assert.equal(await page.$$eval('#rail-list [data-path]', (items) => items.length), 1);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await backend.stop();
  }
});
