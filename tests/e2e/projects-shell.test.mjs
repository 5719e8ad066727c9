// The projects shell in headless Chromium against the real back end: projects opened from
// Mission Control's request and from the rail's recents, reordered by drag, closed after the
// question, and restored after the back end restarts and the page reloads.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  invokeFromPage,
  launchBrowser,
  openPage,
  screenshot,
  setLanguage,
  setTheme,
  startBackend,
} from './harness.mjs';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const rail = (page) => page.$$eval('#rail-list .rail-item', (items) => items.map((item) => item.dataset.path));
const activeRail = (page) => page.$eval('#rail-list', (list) => list.querySelector('.rail-item.active')?.dataset.path ?? null);

async function savedOpenProjects(page, expected) {
  // Saves run one after another; wait until the last one is in the file.
  await page.waitForFunction(async (want) => {
    const reply = await (
      await fetch('/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd: 'list_open_projects', args: {} }) })
    ).json();
    return reply.ok && JSON.stringify(reply.value) === JSON.stringify(want);
  }, expected);
}

test('open, reorder and close projects; after a back-end restart and a reload the same projects come back', async () => {
  let backend = await startBackend();
  try {
    const projects = Object.fromEntries(
      ['alpha', 'beta', 'gamma', 'delta'].map((name) => {
        const folder = path.join(backend.home, 'projects', name);
        mkdirSync(folder, { recursive: true });
        return [name, folder];
      }),
    );
    const local = { kind: 'local' };
    let { context, page, problems } = await openPage(browser, backend);
    await page.keyboard.press('Control+m');
    await page.waitForSelector('#app:not([hidden]) .welcome');

    // Mission Control's request opens a project and creates the shell.
    await page.evaluate((detail) => window.dispatchEvent(new CustomEvent('mc:open-project', { detail })), {
      path: projects.alpha,
      target: local,
    });
    await page.waitForSelector('.app-shell');
    assert.deepEqual(await rail(page), [projects.alpha]);
    assert.equal(await page.textContent('.ws-name'), 'alpha');

    // The add menu lists the recents that are not open; picking one opens it.
    for (const name of ['beta', 'gamma', 'delta']) {
      const added = await invokeFromPage(page, 'add_recent_workspace', { path: projects[name], target: local });
      assert.equal(added.ok, true, added.error);
    }
    await page.click('#rail-add');
    await page.waitForSelector('.rail-menu');
    assert.deepEqual(await page.$$eval('.rail-menu-recent-name', (names) => names.map((n) => n.textContent)), ['delta', 'gamma', 'beta']);
    await page.click('.rail-menu-recent[title$="beta"]');
    await page.waitForFunction((count) => document.querySelectorAll('#rail-list .rail-item').length === count, 2);
    await page.click('#rail-add');
    await page.waitForSelector('.rail-menu');
    // beta moved to the top of the recents, but an open project is never offered.
    assert.deepEqual(await page.$$eval('.rail-menu-recent-name', (names) => names.map((n) => n.textContent)), ['delta', 'gamma']);
    await page.click('.rail-menu-recent[title$="gamma"]');
    await page.waitForFunction((count) => document.querySelectorAll('#rail-list .rail-item').length === count, 3);
    assert.deepEqual(await rail(page), [projects.alpha, projects.beta, projects.gamma]);
    assert.equal(await activeRail(page), projects.gamma);

    // Looked at in both themes and three languages, with the add menu open.
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      for (const locale of ['en', 'fr', 'es']) {
        await setLanguage(page, locale);
        await page.click('#rail-add');
        await page.waitForSelector('.rail-menu');
        await page.hover(`.rail-item[data-path="${projects.beta}"]`);
        const words = await page.evaluate(() => [
          document.getElementById('rail-add').title,
          ...[...document.querySelectorAll('.rail-menu-item:not(.rail-menu-recent), .rail-menu-head')].map((e) => e.textContent),
          document.querySelector('.rail-close').title,
          document.querySelector('.ws-back').title,
          document.querySelector('#tree-title').textContent,
        ]);
        for (const word of words) assert.doesNotMatch(word, /^(shell|ws|mc)\.[\w.]+$/, 'no raw dictionary key');
        await screenshot(page, `shell-${theme}-${locale}`);
        await page.click('#rail-add');
      }
    }
    await setLanguage(page, 'en');

    // Drag alpha onto gamma: beta, alpha, gamma; gamma stays active.
    await page.dragAndDrop(`.rail-item[data-path="${projects.alpha}"]`, `.rail-item[data-path="${projects.gamma}"]`);
    await page.waitForFunction((first) => document.querySelector('#rail-list .rail-item')?.dataset.path === first, projects.beta);
    assert.deepEqual(await rail(page), [projects.beta, projects.alpha, projects.gamma]);
    assert.equal(await activeRail(page), projects.gamma);

    // The close mark asks first; cancel keeps the project, confirm closes it.
    await page.hover(`.rail-item[data-path="${projects.beta}"]`);
    await page.click(`.rail-item[data-path="${projects.beta}"] .rail-close`);
    await page.waitForSelector('.modal-overlay');
    assert.equal(await page.textContent('.modal-title'), 'Close the beta project?');
    await page.click('.modal-overlay [data-act="cancel"]');
    assert.deepEqual(await rail(page), [projects.beta, projects.alpha, projects.gamma]);
    await page.hover(`.rail-item[data-path="${projects.beta}"]`);
    await page.click(`.rail-item[data-path="${projects.beta}"] .rail-close`);
    await page.click('.modal-overlay [data-act="ok"]');
    await page.waitForFunction((count) => document.querySelectorAll('#rail-list .rail-item').length === count, 2);
    await page.click(`.rail-item[data-path="${projects.alpha}"]`);
    assert.equal(await activeRail(page), projects.alpha);
    const saved = { items: [{ path: projects.alpha, target: local }, { path: projects.gamma, target: local }], active: 0 };
    await savedOpenProjects(page, saved);
    assert.deepEqual(problems, []);
    await context.close();

    // A new back end on the same data, a new page: the same projects, the same one active.
    await backend.stop({ keep: true });
    backend = await startBackend({ config: backend.config, home: backend.home });
    ({ context, page, problems } = await openPage(browser, backend));
    await page.waitForSelector('#rail-list .rail-item', { state: 'attached' });
    assert.deepEqual(await rail(page), [projects.alpha, projects.gamma]);
    assert.equal(await activeRail(page), projects.alpha);
    // Mission Control comes first; the IDE face waits behind it with the active project.
    assert.equal(await page.evaluate(() => document.getElementById('app').hidden), true);
    await page.keyboard.press('Control+m');
    assert.equal(await page.textContent('#app .project-pane:not([hidden]) .ws-name'), 'alpha');

    // Closing the last projects brings the welcome screen back and saves an empty list.
    for (const name of ['alpha', 'gamma']) {
      await page.hover(`.rail-item[data-path="${projects[name]}"]`);
      await page.click(`.rail-item[data-path="${projects[name]}"] .rail-close`);
      await page.click('.modal-overlay [data-act="ok"]');
    }
    await page.waitForSelector('#app .welcome');
    await savedOpenProjects(page, { items: [], active: 0 });
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await backend.stop();
  }
});
