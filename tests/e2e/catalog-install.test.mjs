// A skill of the catalog installed from the recurring-task editor in headless Chromium against the
// real back end, which downloads a release signed by the test's own key from a stand-in backend
// service on 127.0.0.1: a high-risk skill asks first, the install fills the task form from the
// release's recipe, the task is saved with its catalog reference, and the skill is uninstalled
// into the project's trash.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { catalogButtons, catalogState, closeEditor, openCatalogTab, sampleEntries, sampleRecipe } from './catalog-views.mjs';
import { makeRelease, makeSigningKey, startCatalogBackend } from './fake-catalog-backend.mjs';
import { invokeFromPage, launchBrowser, openPage, showProject, startBackend, waitFor } from './harness.mjs';

let service;
let backend;
let browser;
let project;
let keyFolder;

before(async () => {
  const key = makeSigningKey();
  const release = makeRelease(key, {
    slug: 'dep-audit',
    version: '1.2.0',
    provider: 'codex',
    files: [
      { name: 'SKILL.md', content: '---\nname: dep-audit\n---\nAudit the lock files.\n' },
      { name: 'scripts/scan.sh', content: '#!/bin/sh\necho scan\n', mode: 0o100755 },
    ],
    recipe: sampleRecipe,
  });
  service = await startCatalogBackend({ entries: sampleEntries, releases: { 'dep-audit/1.2.0/codex': release } });
  project = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-catalog-install-'));
  // The back end verifies releases against the test's own key instead of the built-in ones.
  keyFolder = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-catalog-key-'));
  const trustFile = path.join(keyFolder, 'trust-keys.json');
  writeFileSync(trustFile, key.trustText);
  backend = await startBackend({}, { env: { TBK_BACKEND_URL: service.url }, args: ['--catalog-trust-keys', trustFile] });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  await service?.stop();
  for (const folder of [project, keyFolder]) if (folder) rmSync(folder, { recursive: true, force: true });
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
    throw new Error(`${error.message}; the catalog said: ${await catalogState(page)}`);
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
  await waitFor(() => catalogState(page), (text) => text === "The codex skill was moved to this project's TBK trash.", 'the uninstall');
  assert.equal(await page.locator('.hb-editor [data-catalog-uninstall]').count(), 0);
  assert.equal(existsSync(skillFolder), false);
  const trash = readdirSync(path.join(project, '.tbk', 'catalog', 'trash'));
  assert.equal(trash.length, 1);
  assert.match(trash[0], /^\d+-codex-dep-audit$/);
  await closeEditor(page);
  assert.deepEqual(problems, []);
  await context.close();
});

