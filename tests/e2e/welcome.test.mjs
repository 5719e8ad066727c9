// The welcome screen and the open-folder flow in headless Chromium against the real back end:
// the screen of a first start in both themes and three languages, and a folder picked through
// the picker's command opened as a project.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  clipped,
  launchBrowser,
  openPage,
  pickerCalls,
  queuePickerAnswer,
  rawKeys,
  screenshot,
  setLanguage,
  setTheme,
  startBackend,
} from './harness.mjs';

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


test('first boot shows the welcome screen without WSL parts, in words, in both themes and three languages', async () => {
  const backend = await startBackend();
  try {
    const { context, page, problems } = await openPage(browser, backend, { ide: true });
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
      await setTheme(page, theme);
      for (const locale of ['en', 'fr', 'es']) {
        await setLanguage(page, locale);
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
    const { context, page, problems } = await openPage(browser, backend, { ide: true, picker: true });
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
