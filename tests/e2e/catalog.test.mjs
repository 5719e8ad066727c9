// The skills catalog of the recurring-task editor in headless Chromium against the real back end,
// which reaches a stand-in backend service on 127.0.0.1: the list with its search and persona
// filter, a skill in detail with its install state, the local copy shown when the service is
// down and the failure when there is none; a signed release installed from the editor that
// fills a task which is then saved with its catalog reference, updated and uninstalled; the list
// and the detail looked at in both themes and three languages.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { makeRelease, makeSigningKey, startCatalogBackend } from './fake-catalog-backend.mjs';
import {
  clipped,
  invokeFromPage,
  launchBrowser,
  openPage,
  rawKeys,
  screenshot,
  setLanguage,
  setTheme,
  showProject,
  startBackend,
  waitFor,
} from './harness.mjs';

// How the back end's loopback mode is told to trust the test's signing key, when it can be.
const TRUST_KEY_VARIABLE = 'TBK_CATALOG_TRUST_KEYS';

const entry = (slug, extra) => ({
  slug,
  official: true,
  title: slug,
  summary: '',
  iconKey: 'shield',
  categories: [],
  tags: [],
  riskLevel: 'low',
  providers: ['claude', 'codex'],
  currentVersion: '1.0.0',
  updatedAt: '2026-05-01T10:00:00Z',
  description: '',
  capabilities: {},
  releases: [{ version: '1.0.0', changelog: 'First release.', providers: ['claude', 'codex'], yanked: false, publishedAt: null }],
  ...extra,
});

const entries = [
  entry('dep-audit', {
    title: 'Dependency audit',
    summary: 'Reviews the lock files for known vulnerable <packages>.',
    categories: ['vibe-coder', 'freelancer'],
    riskLevel: 'high',
    currentVersion: '1.2.0',
    description: 'Reads the lock files of the project, lists vulnerable packages and proposes the smallest upgrades.',
    capabilities: { network: true, shell: true, writes: false },
  }),
  entry('weekly-digest', {
    title: 'Weekly content digest',
    summary: 'Turns the week’s notes into a newsletter draft.',
    categories: ['content-studio', 'creator'],
    official: false,
    providers: ['codex'],
    currentVersion: '0.3.1',
    description: 'Gathers the notes of the week and drafts a newsletter.',
    capabilities: { writes: true },
  }),
  entry('course-outline', {
    title: 'Course outline builder',
    summary: 'Drafts a course outline with lessons and exercises.',
    categories: ['course-builder'],
    providers: ['claude'],
    currentVersion: '2.0.0',
    description: 'Plans a course from a topic.',
  }),
];

const recipe = {
  prompt: '- Vérifier les dépendances vulnérables',
  promptEn: '- Check the lock files for vulnerable dependencies',
  scheduleRecommendation: {
    schemaVersion: 1,
    timezoneMode: 'project_local',
    activationPolicy: 'manual',
    cadence: { kind: 'weekly_at', days: [1, 4], times: [[7, 30]] },
    activeHours: [6, 22],
    maxTurnsPerDay: 2,
    rationale: { en: 'Twice a week is enough for lock files.', fr: 'Deux fois par semaine suffit.' },
  },
};

let service;
let backend;
let browser;
let project;
let key;

before(async () => {
  key = makeSigningKey();
  const release = makeRelease(key, {
    slug: 'dep-audit',
    version: '1.2.0',
    provider: 'codex',
    files: [
      { name: 'SKILL.md', content: '---\nname: dep-audit\n---\nAudit the lock files.\n' },
      { name: 'scripts/scan.sh', content: '#!/bin/sh\necho scan\n', mode: 0o100755 },
    ],
    recipe,
  });
  service = await startCatalogBackend({ entries, releases: { 'dep-audit/1.2.0/codex': release } });
  project = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-catalog-'));
  backend = await startBackend({}, { env: { TBK_BACKEND_URL: service.url, [TRUST_KEY_VARIABLE]: key.trustText } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  await service?.stop();
  if (project) rmSync(project, { recursive: true, force: true });
});

const shown = (page, selector) => page.locator(`.ws:visible ${selector}`).first();
const state = (page) => page.textContent('.hb-editor [data-catalog-state]');
const rowIds = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.hb-editor .hb-catalog-row')].map((row) => row.dataset.catalogId));
const catalogButtons = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.hb-editor [data-pane="catalog"] button')].map((button) => button.textContent));
const listRequests = () => service.requests.filter((request) => request.path === '/v1/catalog/agents');

async function openCatalogTab(page) {
  await shown(page, '#heartbeat-add').click();
  await page.waitForSelector('.hb-editor');
  await page.click('.hb-editor [data-tab="catalog"]');
  await page.waitForSelector('.hb-editor [data-pane="catalog"]:not([hidden])');
}

async function closeEditor(page) {
  await page.keyboard.press('Escape');
  await page.waitForSelector('.hb-editor', { state: 'detached' });
}

test('the catalog lists, filters and shows skills, and falls back on its local copy when the service is down', async () => {
  const { context, page, problems } = await openPage(browser, backend, { ide: true, viewport: { width: 1400, height: 900 } });
  await showProject(page, project);
  await openCatalogTab(page);
  await waitFor(() => rowIds(page), (ids) => ids.length === 3, 'the whole catalog');
  assert.deepEqual(await rowIds(page), ['dep-audit', 'weekly-digest', 'course-outline']);
  assert.deepEqual(listRequests()[0].query, { locale: 'en', limit: '50' });
  const first = page.locator('.hb-editor .hb-catalog-row').first();
  assert.match(await first.textContent(), /vulnerable <packages>/);
  assert.match(await first.textContent(), /Official TBK/);
  assert.equal(await first.locator('.hb-chip').count(), 8);
  assert.equal(await page.locator('.hb-editor .hb-catalog-row[data-catalog-id="weekly-digest"] .hb-chip').count(), 7);
  assert.equal(await state(page), 'Choose an agent to review its capabilities and install it in this project.');

  // The search asks again once typing stops; the persona filter asks at once.
  await page.fill('.hb-editor [data-catalog-search]', '  course ');
  await waitFor(() => rowIds(page), (ids) => ids.length === 1, 'the searched skill');
  assert.deepEqual(await rowIds(page), ['course-outline']);
  assert.equal(listRequests().at(-1).query.query, 'course');
  await page.fill('.hb-editor [data-catalog-search]', '');
  await waitFor(() => rowIds(page), (ids) => ids.length === 3, 'the whole catalog again');
  await page.selectOption('.hb-editor [data-catalog-persona]', 'content-studio');
  await waitFor(() => rowIds(page), (ids) => ids.length === 1 && ids[0] === 'weekly-digest', 'the persona filter');
  assert.equal(listRequests().at(-1).query.category, 'content-studio');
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
  assert.equal(await state(page), 'Choose the CLI where this skill will be installed.');
  const asked = listRequests().length;
  await page.click('.hb-editor [data-catalog-back]');
  assert.deepEqual(await rowIds(page), ['dep-audit', 'weekly-digest', 'course-outline']);
  assert.equal(listRequests().length, asked);
  await closeEditor(page);

  // The service is down: what was fetched before comes from the local copy, flagged as such;
  // what never was gives the failure and an empty list.
  service.setDown(true);
  try {
    await openCatalogTab(page);
    await waitFor(() => state(page), (text) => text === 'Catalog offline: showing the last local copy.', 'the stale list');
    assert.deepEqual(await rowIds(page), ['dep-audit', 'weekly-digest', 'course-outline']);
    await page.click('.hb-editor [data-catalog-id="dep-audit"]');
    await page.waitForSelector('.hb-editor [data-catalog-detail="dep-audit"]');
    assert.equal(await state(page), 'Catalog offline: showing the last local copy.');
    await page.fill('.hb-editor [data-catalog-search]', 'never asked before');
    await waitFor(() => state(page), (text) => text === 'The TBK catalog is temporarily unavailable.', 'the failure');
    assert.equal(await page.textContent('.hb-editor [data-catalog-list]'), 'No official agent matches.');
    await closeEditor(page);
  } finally {
    service.setDown(false);
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('a catalog skill installed from the editor fills a task that is saved with its release, then is uninstalled', async () => {
  const { context, page, problems } = await openPage(browser, backend, { ide: true, viewport: { width: 1400, height: 900 } });
  await showProject(page, project);
  await openCatalogTab(page);
  await page.waitForSelector('.hb-editor [data-catalog-id="dep-audit"]');
  await page.click('.hb-editor [data-catalog-id="dep-audit"]');
  await page.waitForSelector('.hb-editor [data-catalog-install="codex"]');

  // A high-risk skill asks first; a refusal installs nothing.
  await page.click('.hb-editor [data-catalog-install="codex"]');
  await page.waitForSelector('.modal-overlay:last-child .modal-title:text("Confirm this agent installation")');
  assert.match(await page.textContent('.modal-overlay:last-child'), /Risk level high\. Capabilities: network, shell\./);
  await page.click('.modal-overlay:last-child [data-act="cancel"]');
  assert.equal(service.requests.some((request) => request.path.includes('/releases/')), false);

  await page.click('.hb-editor [data-catalog-install="codex"]');
  await page.click('.modal-overlay:last-child [data-act="ok"]');
  await page.waitForSelector('.hb-editor [data-pane="form"]:not([hidden])', { timeout: 30000 }).catch(async (error) => {
    throw new Error(`${error.message}; the catalog said: ${await state(page)}`);
  });
  const skillFolder = path.join(project, '.agents', 'skills', 'dep-audit');
  assert.equal(readFileSync(path.join(skillFolder, 'SKILL.md'), 'utf8'), '---\nname: dep-audit\n---\nAudit the lock files.\n');
  const value = (name) => page.inputValue(`.hb-editor [data-f="${name}"]`);
  assert.equal(await value('label'), 'Dependency audit');
  assert.equal(await value('provider'), 'codex');
  assert.equal(await value('skill'), 'dep-audit');
  assert.equal(await value('scratch'), '- Check the lock files for vulnerable dependencies');
  assert.equal(await value('weeklyTimes'), '07:30');
  assert.equal(await value('windowStart'), '6');
  assert.equal(await value('windowEnd'), '22');
  assert.equal(await value('turns'), '2');

  await page.click('.hb-editor [data-act="save"]');
  await page.waitForSelector('.hb-editor', { state: 'detached' });
  const listed = await invokeFromPage(page, 'hb_list_schedules');
  assert.equal(listed.ok, true, JSON.stringify(listed));
  const task = listed.value.find((view) => view.project === project);
  assert.ok(task, JSON.stringify(listed.value));
  assert.equal(task.skill, 'dep-audit');
  assert.deepEqual(task.catalog_ref, {
    agentSlug: 'dep-audit',
    releaseVersion: '1.2.0',
    provider: 'codex',
    skillName: 'dep-audit',
    official: true,
  });
  assert.deepEqual(task.cadence, { kind: 'weekly_at', days: [1, 4], times: [[7, 30]] });
  assert.deepEqual(task.active_hours, [6, 22]);

  // Opened again, the skill shows as installed for that format, and is uninstalled into the trash.
  await openCatalogTab(page);
  await page.click('.hb-editor [data-catalog-id="dep-audit"]');
  await page.waitForSelector('.hb-editor [data-catalog-uninstall="codex"]');
  assert.deepEqual(await catalogButtons(page), [
    'Install for Claude format',
    'Update for Universal Agent Skills format',
    'Uninstall from Universal Agent Skills format',
    'Back to list',
  ]);
  await page.click('.hb-editor [data-catalog-uninstall="codex"]');
  await page.click('.modal-overlay:last-child [data-act="ok"]');
  await waitFor(() => state(page), (text) => text === "The codex skill was moved to this project's TBK trash.", 'the uninstall');
  assert.equal(await page.locator('.hb-editor [data-catalog-uninstall]').count(), 0);
  assert.equal(existsSync(skillFolder), false);
  const trash = readdirSync(path.join(project, '.tbk', 'catalog', 'trash'));
  assert.equal(trash.length, 1);
  assert.match(trash[0], /^\d+-codex-dep-audit$/);
  await closeEditor(page);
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
      assert.equal(listRequests().at(-1).query.locale, locale);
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
