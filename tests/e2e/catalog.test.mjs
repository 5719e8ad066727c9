// The skills catalog of the recurring-task editor in headless Chromium against the real back end,
// which reaches a stand-in backend service on 127.0.0.1: the list with its search and persona
// filter, a skill in detail with its install state, the local copy shown when the service is
// down and the failure when there is none; the list and the detail looked at in both themes and
// three languages.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  catalogButtons,
  catalogState,
  closeEditor,
  listRequests,
  openCatalogTab,
  rowIds,
  sampleEntries,
} from './catalog-views.mjs';
import { startCatalogBackend } from './fake-catalog-backend.mjs';
import { clipped, launchBrowser, openPage, rawKeys, screenshot, setLanguage, setTheme, showProject, startBackend, waitFor } from './harness.mjs';

let service;
let backend;
let browser;
let project;

before(async () => {
  service = await startCatalogBackend({ entries: sampleEntries, releases: {} });
  project = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-catalog-'));
  backend = await startBackend({}, { env: { TBK_BACKEND_URL: service.url } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  await service?.stop();
  if (project) rmSync(project, { recursive: true, force: true });
});

test('the catalog lists, filters and shows skills, and falls back on its local copy when the service is down', async () => {
  const { context, page, problems } = await openPage(browser, backend, { ide: true, viewport: { width: 1400, height: 900 } });
  await showProject(page, project);
  await openCatalogTab(page);
  await waitFor(() => rowIds(page), (ids) => ids.length === 3, 'the whole catalog');
  assert.deepEqual(await rowIds(page), ['dep-audit', 'weekly-digest', 'course-outline']);
  assert.deepEqual(listRequests(service)[0].query, { locale: 'en', limit: '50' });
  const first = page.locator('.hb-editor .hb-catalog-row').first();
  assert.match(await first.textContent(), /vulnerable <packages>/);
  assert.match(await first.textContent(), /Official TBK/);
  assert.equal(await first.locator('.hb-chip').count(), 8);
  assert.equal(await page.locator('.hb-editor .hb-catalog-row[data-catalog-id="weekly-digest"] .hb-chip').count(), 7);
  assert.equal(await catalogState(page), 'Choose an agent to review its capabilities and install it in this project.');

  // The search asks again once typing stops; the persona filter asks at once.
  await page.fill('.hb-editor [data-catalog-search]', '  course ');
  await waitFor(() => rowIds(page), (ids) => ids.length === 1, 'the searched skill');
  assert.deepEqual(await rowIds(page), ['course-outline']);
  assert.equal(listRequests(service).at(-1).query.query, 'course');
  await page.fill('.hb-editor [data-catalog-search]', '');
  await waitFor(() => rowIds(page), (ids) => ids.length === 3, 'the whole catalog again');
  await page.selectOption('.hb-editor [data-catalog-persona]', 'content-studio');
  await waitFor(() => rowIds(page), (ids) => ids.length === 1 && ids[0] === 'weekly-digest', 'the persona filter');
  assert.equal(listRequests(service).at(-1).query.category, 'content-studio');
  await page.selectOption('.hb-editor [data-catalog-persona]', '');
  await waitFor(() => rowIds(page), (ids) => ids.length === 3, 'every persona');

  // A skill in detail, with its install state read from the project for each format.
  await page.click('.hb-editor [data-catalog-id="dep-audit"]');
  await page.waitForSelector('.hb-editor [data-catalog-detail="dep-audit"]');
  assert.deepEqual(await catalogButtons(page), [
    'Install for Claude format',
    'Install for Universal Agent Skills format',
    'Back to list',
  ]);
  assert.match(await page.textContent('.hb-editor [data-catalog-detail]'), /Declared capabilities: network, shell/);
  assert.equal(await catalogState(page), 'Choose the CLI where this skill will be installed.');
  const asked = listRequests(service).length;
  await page.click('.hb-editor [data-catalog-back]');
  assert.deepEqual(await rowIds(page), ['dep-audit', 'weekly-digest', 'course-outline']);
  assert.equal(listRequests(service).length, asked);
  await closeEditor(page);

  // The service is down: what was fetched before comes from the local copy, flagged as such;
  // what never was gives the failure and an empty list.
  service.setDown(true);
  try {
    await openCatalogTab(page);
    await waitFor(() => catalogState(page), (text) => text === 'Catalog offline: showing the last local copy.', 'the stale list');
    assert.deepEqual(await rowIds(page), ['dep-audit', 'weekly-digest', 'course-outline']);
    await page.click('.hb-editor [data-catalog-id="dep-audit"]');
    await page.waitForSelector('.hb-editor [data-catalog-detail="dep-audit"]');
    assert.equal(await catalogState(page), 'Catalog offline: showing the last local copy.');
    await page.fill('.hb-editor [data-catalog-search]', 'never asked before');
    await waitFor(() => catalogState(page), (text) => text === 'The TBK catalog is temporarily unavailable.', 'the failure');
    assert.equal(await page.textContent('.hb-editor [data-catalog-list]'), 'No official agent matches.');
    await closeEditor(page);
  } finally {
    service.setDown(false);
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('the catalog list and a detail in both themes and three languages', async () => {
  const { context, page, problems } = await openPage(browser, backend, { ide: true, viewport: { width: 1400, height: 900 } });
  await showProject(page, project);
  const looks = async (name) => {
    assert.deepEqual(await rawKeys(page, '.hb-editor'), [], name);
    assert.deepEqual(await clipped(page, '.hb-editor .hb-tab, .hb-editor .btn, .hb-editor .hb-chip, .hb-editor .hb-catalog-title'), [], name);
    await screenshot(page, name);
  };
  for (const theme of ['dark', 'light']) {
    for (const locale of ['en', 'fr', 'es']) {
      await setTheme(page, theme);
      await setLanguage(page, locale);
      await openCatalogTab(page);
      await waitFor(() => rowIds(page), (ids) => ids.length === 3, 'the list');
      await looks(`catalog-list-${theme}-${locale}`);
      assert.equal(listRequests(service).at(-1).query.locale, locale);
      await page.click('.hb-editor [data-catalog-id="dep-audit"]');
      await page.waitForSelector('.hb-editor [data-catalog-detail="dep-audit"]');
      await looks(`catalog-detail-${theme}-${locale}`);
      await closeEditor(page);
    }
  }
  await setTheme(page, 'dark');
  await setLanguage(page, 'en');
  assert.deepEqual(problems, []);
  await context.close();
});
