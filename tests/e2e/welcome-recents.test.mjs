// The recent projects on the welcome screen and the open flows that add to them, in headless
// Chromium against the real back end: recents as cards, a folder opened through the picker's
// command added to the recents, a local repository cloned, opened and added.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  clipped,
  invokeFromPage,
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

function folder(...parts) {
  const made = path.join(scratch, ...parts);
  mkdirSync(made, { recursive: true });
  return made;
}


test('first boot shows the welcome screen without WSL parts; recents appear as cards in every theme and language', async () => {
  const backend = await startBackend();
  try {
    const { context, page, problems } = await openPage(browser, backend, { ide: true });
    await page.waitForSelector('.welcome #recents-list');
    assert.equal(await page.textContent('.recents-empty'), 'No recent project. Open a folder to get started.');
    // This machine has no WSL: neither the button nor the distribution list shows.
    assert.equal(await page.$('#btn-wsl'), null);
    assert.equal(await page.$('.wsl-distros'), null);

    const app = folder('recents', 'app');
    const long = folder('recents', 'a-project-with-a-rather-long-folder-name-that-needs-cutting', 'service');
    for (const item of [long, app]) {
      const answer = await invokeFromPage(page, 'add_recent_workspace', { path: item, target: { kind: 'local' } });
      assert.equal(answer.ok, true, answer.error);
    }
    await page.reload();
    await page.waitForSelector('.mc-page:not([hidden])');
    await page.keyboard.press('Control+m');
    await page.waitForSelector('.recent-row');
    const cards = await page.$$eval('.recent-row', (rows) =>
      rows.map((row) => [row.dataset.idx, row.querySelector('.recent-name').textContent, row.querySelector('.recent-path').textContent]),
    );
    assert.deepEqual(cards, [
      ['0', 'app', path.dirname(app)],
      ['1', 'service', path.dirname(long)],
    ]);

    const expected = {
      en: ['Open Folder', 'Workspaces', 'Skip this step →'],
      fr: ['Ouvrir un dossier', 'Espaces de travail', 'Passer cette étape →'],
      es: ['Abrir carpeta', 'Espacios de trabajo', 'Omitir este paso →'],
    };
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      for (const locale of ['en', 'fr', 'es']) {
        await setLanguage(page, locale);
        await page.waitForSelector('#app:not([hidden]) .welcome');
        const texts = await page.evaluate(() => [
          document.querySelector('#btn-open').textContent.trim(),
          document.querySelector('.recents-head').textContent,
          document.querySelector('#btn-skip').textContent,
        ]);
        assert.deepEqual(texts, expected[locale]);
        assert.deepEqual(await rawKeys(page, '#app'), []);
        assert.deepEqual(await clipped(page, '.welcome-actions .btn, .welcome-title, .recent-name, .welcome-skip'), []);
        await page.hover('.recent-row[data-idx="1"]');
        await screenshot(page, `welcome-recents-${theme}-${locale}`);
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

test("opening a folder through the picker's command adds it to the recents and opens it", async () => {
  const backend = await startBackend();
  try {
    const { context, page, problems } = await openPage(browser, backend, { ide: true, picker: true });
    await page.waitForSelector('.welcome #btn-open');
    const picked = folder('picked', 'my-app');
    await queuePickerAnswer(page, picked);
    await page.click('#btn-open');
    await page.waitForSelector(`#rail-list [data-path="${picked}"]`);
    assert.deepEqual(await pickerCalls(page), [{ directory: true, multiple: false, title: 'Open a folder' }]);
    const recents = await invokeFromPage(page, 'list_recent_workspaces');
    assert.equal(recents.ok, true, recents.error);
    assert.deepEqual(
      recents.value.map((entry) => [entry.path, entry.name, entry.target?.kind ?? 'local']),
      [[picked, 'my-app', 'local']],
    );
    await screenshot(page, 'welcome-recents-opened-folder');

    // A cancelled picker opens nothing and adds nothing.
    await page.click('#rail-add');
    await page.click('.rail-menu-item[data-act="open"]');
    await page.waitForFunction(() => window.__tbkPicker.calls.length === 2);
    assert.equal((await invokeFromPage(page, 'list_recent_workspaces')).value.length, 1);
    assert.equal(await page.$$eval('#rail-list [data-path]', (items) => items.length), 1);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await backend.stop();
  }
});

test('a local bare repository is cloned into the picked folder, opened and added to the recents', async () => {
  const git = (cwd, ...args) =>
    execFileSync('git', ['-c', 'user.name=Test', '-c', 'user.email=test@example.invalid', ...args], {
      cwd,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
  const origin = path.join(folder('repos'), 'shop.git');
  git(scratch, 'init', '--quiet', '--bare', '--initial-branch=main', origin);
  const work = folder('repos', 'work');
  git(work, 'init', '--quiet', '--initial-branch=main');
  writeFileSync(path.join(work, 'README.md'), '# shop\n');
  git(work, 'add', 'README.md');
  git(work, 'commit', '--quiet', '-m', 'first');
  git(work, 'push', '--quiet', origin, 'HEAD:main');
  const destParent = folder('clones');

  const backend = await startBackend();
  try {
    const { context, page, problems } = await openPage(browser, backend, { ide: true, picker: true });
    await page.waitForSelector('.welcome #btn-clone');
    await queuePickerAnswer(page, destParent);
    await page.click('#btn-clone');
    await page.waitForSelector('.modal-overlay input.modal-input');
    assert.equal(await page.textContent('.modal-overlay .modal-title'), 'Clone a git repository');
    await screenshot(page, 'welcome-clone-prompt');
    await page.fill('.modal-overlay input.modal-input', origin);
    await page.keyboard.press('Enter');

    const clone = path.join(destParent, 'shop');
    await page.waitForSelector(`#rail-list [data-path="${clone}"]`, { timeout: 20000 });
    assert.equal(existsSync(path.join(clone, 'README.md')), true);
    assert.deepEqual((await pickerCalls(page)).map((call) => call.title), ['Destination folder']);
    const recents = await invokeFromPage(page, 'list_recent_workspaces');
    assert.deepEqual(recents.value.map((entry) => entry.path), [clone]);

    // The same clone again: the folder exists, and the user is told so in the page's words.
    await queuePickerAnswer(page, destParent);
    await page.click('#rail-add');
    await page.click('.rail-menu-item[data-act="clone"]');
    await page.fill('.modal-overlay input.modal-input', origin);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal-overlay .modal-msg');
    assert.equal(await page.textContent('.modal-overlay .modal-title'), 'Clone failed');
    assert.equal(await page.textContent('.modal-overlay .modal-msg'), `The folder “${clone}” already exists.`);
    await screenshot(page, 'welcome-clone-failed');
    await page.click('.modal-overlay [data-act="ok"]');
    assert.equal(await page.$$eval('#rail-list [data-path]', (items) => items.length), 1);

    // The back end's error reaches the user in the language of the page.
    const inOtherLanguages = {
      fr: ['Échec du clonage', `Le dossier « ${clone} » existe déjà.`],
      es: ['Error al clonar', `La carpeta «${clone}» ya existe.`],
    };
    for (const [locale, [title, message]] of Object.entries(inOtherLanguages)) {
      await setLanguage(page, locale);
      await queuePickerAnswer(page, destParent);
      await page.click('#rail-add');
      await page.click('.rail-menu-item[data-act="clone"]');
      await page.fill('.modal-overlay input.modal-input', origin);
      await page.keyboard.press('Enter');
      await page.waitForSelector('.modal-overlay .modal-msg');
      assert.equal(await page.textContent('.modal-overlay .modal-title'), title);
      assert.equal(await page.textContent('.modal-overlay .modal-msg'), message);
      await screenshot(page, `welcome-clone-failed-${locale}`);
      await page.click('.modal-overlay [data-act="ok"]');
    }
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await backend.stop();
  }
});
