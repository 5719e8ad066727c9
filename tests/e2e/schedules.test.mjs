// Recurring tasks in headless Chromium against the real back end, with a stand-in agent first on
// the back end's PATH that writes the report its prompt asks for: a task made in the editor shows
// in the workspace panel and on Mission Control's wall, pauses and resumes, runs now and shows its
// report, its form goes to the task library and makes the same task on a second project; the
// scheduler settings changed from Mission Control outlive a reload; the editor, the library, the
// status details, the panel and the settings are looked at in both themes and three languages.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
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
  writeProgram,
} from './harness.mjs';

let backend;
let browser;
let bin;
let first;
let second;

// Claude's stand-in: takes the prompt from its arguments (or the prompt file they point at),
// writes the report file named there, then waits like an agent at its prompt.
const fakeClaude = String.raw`
text="$*"
file=$(printf '%s' "$text" | grep -o '/[^ ]*/prompts/[^ ]*\.md' | head -n 1)
if [ -n "$file" ] && [ -f "$file" ]; then text="$text $(cat "$file")"; fi
report=$(printf '%s' "$text" | grep -o '/[^ ]*/report/hb[0-9]*-[0-9]*\.md' | head -n 1)
printf '%s\n' "$*" >> "${'$'}{TBK_FAKE_LOG:-/dev/null}"
if [ -n "$report" ]; then
  mkdir -p "$(dirname "$report")"
  printf '# Report\nAll green.\n' > "$report"
  echo "REPORT WRITTEN $report"
fi
while IFS= read -r line; do echo "GOT: $line"; done`;

before(async () => {
  bin = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-hb-bin-'));
  first = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-hb-one-'));
  second = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-hb-two-'));
  writeProgram(bin, 'claude', fakeClaude);
  backend = await startBackend({}, { env: { PATH: `${bin}:${process.env.PATH}`, TBK_FAKE_LOG: path.join(bin, 'claude.log') } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await backend?.stop();
  for (const folder of [bin, first, second]) if (folder) rmSync(folder, { recursive: true, force: true });
});

const schedules = async (page) => {
  const answer = await invokeFromPage(page, 'hb_list_schedules');
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
};

/** The shown workspace panel's element matching `selector`. */
const shown = (page, selector) => page.locator(`.ws:visible ${selector}`).first();

async function openEditorForNew(page) {
  await shown(page, '#heartbeat-add').click();
  await page.waitForSelector('.hb-editor');
}

test('a task made in the editor runs, reports, and is reused on another project from the library', async () => {
  const { context, page, problems } = await openPage(browser, backend, { ide: true, viewport: { width: 1400, height: 900 } });
  const calls = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/invoke')) calls.push(request.postDataJSON());
  });
  await showProject(page, first);
  await waitFor(() => shown(page, '#heartbeat-list').textContent(), (text) => text === 'No recurring task.', 'empty panel');

  // A refused save stays in the editor with its reason.
  await openEditorForNew(page);
  await page.fill('.hb-editor [data-f="label"]', 'Nightly <audit>');
  await page.fill('.hb-editor [data-f="everyValue"]', '1');
  await page.click('.hb-editor [data-act="save"]');
  await page.waitForSelector('.hb-editor [data-error]:not([hidden])');
  assert.equal(
    await page.textContent('.hb-editor [data-error]'),
    'Cadence below the configured floor (5 min). Raise the limit in settings to go lower.',
  );
  assert.deepEqual(await schedules(page), []);

  await page.fill('.hb-editor [data-f="everyValue"]', '30');
  await page.fill('.hb-editor [data-f="scratch"]', '- Are the <b>tests</b> green?');
  assert.equal(await page.textContent('.hb-editor [data-bytes]'), '29 o');
  await page.click('.hb-editor [data-act="save"]');
  await page.waitForSelector('.hb-editor', { state: 'detached' });

  const row = shown(page, '.hb-prow');
  await row.waitFor();
  assert.equal(await row.locator('.hb-label').textContent(), 'Nightly <audit>');
  assert.match(await row.textContent(), /every 30 min/);
  const [task] = await schedules(page);
  assert.equal(task.project, first);
  assert.deepEqual(task.cadence, { kind: 'every', ms: 1800000 });
  assert.equal(task.output_dir, '.tbk/heartbeat');

  // Mission Control's wall shows it in the strip under the project's group head.
  await page.click('.mc-nav-btn[data-view="wall"]');
  await page.click('.mc-tab[data-tab="wall"]');
  const strip = page.locator(`.mc-group[data-project="${first}"] > .mc-group-head + .mc-schedule-strip .hb-row`);
  await waitFor(() => strip.count(), (n) => n === 1, 'the task on the wall');
  assert.equal(await strip.locator('.hb-label').textContent(), 'Nightly <audit>');
  assert.equal(await strip.locator('.hb-cadence').textContent(), 'every 30 min');
  assert.deepEqual(await clipped(page, '.mc-schedule-strip .hb-state, .mc-schedule-strip .hb-chip, .mc-schedule-strip .hb-cadence'), []);
  await screenshot(page, 'schedules-wall-strip');
  await page.click('.mc-nav-btn[data-view="ide"]');

  // Pause, then resume.
  await row.locator('[data-hb-toggle]').click();
  await waitFor(() => row.getAttribute('class'), (value) => value.includes('hb-paused'), 'paused row');
  assert.equal((await schedules(page))[0].status, 'paused');
  assert.equal(await row.locator('.hb-state').textContent(), 'paused');
  await row.locator('[data-hb-toggle]').click();
  await waitFor(() => row.getAttribute('class'), (value) => !value.includes('hb-paused'), 'resumed row');
  assert.equal((await schedules(page))[0].status, 'active');

  // Run now: the stand-in agent writes the report, the turn ends, the row links the report.
  await row.locator('[data-hb-fire]').click();
  const done = await waitFor(() => schedules(page), (list) => list[0]?.last_report_path, 'report of the turn');
  const reportPath = done[0].last_report_path;
  assert.match(readFileSync(reportPath, 'utf8'), /All green/);
  assert.ok(reportPath.startsWith(path.join(first, '.tbk/heartbeat/report/')), reportPath);
  const link = shown(page, '.hb-prow [data-hb-report]');
  await waitFor(() => link.count(), (n) => n === 1, 'report link in the row');
  await link.click();
  await waitFor(
    () => calls.filter((call) => call.cmd === 'reveal_in_explorer').map((call) => call.args.path),
    (paths) => paths.includes(reportPath),
    'report shown in the file explorer',
  );

  // The status details name the report too.
  await row.locator('[data-hb-info]').click();
  await page.waitForSelector('.hb-info-modal');
  assert.match(await page.textContent('.hb-info-modal'), /Show in file explorer/);
  assert.equal(await page.textContent('.hb-info-modal .modal-title'), 'Nightly <audit>');
  await page.click('.hb-info-modal [data-act="close"]');

  // Save the form to the library from the edit dialog.
  await row.locator('[data-hb-edit]').click();
  await page.waitForSelector('.hb-editor');
  assert.equal(await page.inputValue('.hb-editor [data-f="label"]'), 'Nightly <audit>');
  await page.click('.hb-editor [data-act="lib-save"]');
  await page.fill('.modal-input', 'Audit kit');
  await page.click('.modal-overlay:last-child [data-act="ok"]');
  await page.waitForSelector('.hb-editor [data-pane="library"]:not([hidden]) .hb-lib-row');
  assert.equal(await page.textContent('.hb-editor [data-lib-count]'), '1');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.hb-editor', { state: 'detached' });

  // Reuse it on the second project.
  await showProject(page, second);
  await waitFor(() => shown(page, '#heartbeat-list').textContent(), (text) => text === 'No recurring task.', 'second panel empty');
  await openEditorForNew(page);
  await page.click('.hb-editor [data-tab="library"]');
  await page.click('.hb-editor .hb-lib-row');
  assert.equal(await page.inputValue('.hb-editor [data-f="label"]'), 'Nightly <audit>');
  assert.equal(await page.inputValue('.hb-editor [data-f="scratch"]'), '- Are the <b>tests</b> green?');
  await page.click('.hb-editor [data-act="save"]');
  await page.waitForSelector('.hb-editor', { state: 'detached' });
  await shown(page, '.hb-prow').waitFor();
  const both = await schedules(page);
  assert.deepEqual(both.map((view) => view.project).sort(), [first, second].sort());
  assert.equal(both.find((view) => view.project === second).scratch, '- Are the <b>tests</b> green?');
  const library = (await invokeFromPage(page, 'hb_lib_list')).value;
  assert.equal(library[0].uses, 1);
  assert.equal(library[0].input.project, '');

  assert.deepEqual(problems, []);
  await context.close();
});

test('the panel, the editor, the library and the status details in both themes and three languages', async () => {
  const { context, page, problems } = await openPage(browser, backend, { ide: true, viewport: { width: 1400, height: 900 } });
  await showProject(page, first);
  await shown(page, '.hb-prow').waitFor();
  const looks = async (name) => {
    assert.deepEqual(await rawKeys(page, 'body'), [], name);
    assert.deepEqual(await clipped(page, '.hb-tab, .btn, .hb-state, .hb-chip, .hb-info-name, .field-label, .hb-lib-name'), [], name);
    await screenshot(page, name);
  };
  for (const theme of ['dark', 'light']) {
    for (const locale of ['en', 'fr', 'es']) {
      await setTheme(page, theme);
      await setLanguage(page, locale);
      await shown(page, '.hb-prow').waitFor();
      await looks(`schedules-panel-${theme}-${locale}`);

      await shown(page, '.hb-prow [data-hb-info]').click();
      await page.waitForSelector('.hb-info-modal');
      await looks(`schedules-details-${theme}-${locale}`);
      await page.click('.hb-info-modal [data-act="close"]');

      await shown(page, '.hb-prow [data-hb-edit]').click();
      await page.waitForSelector('.hb-editor');
      await looks(`schedules-editor-${theme}-${locale}`);
      await page.click('.hb-editor .hb-advanced summary');
      await page.evaluate(() => document.querySelector('.hb-editor .hb-advanced').scrollIntoView({ block: 'start' }));
      await looks(`schedules-editor-advanced-${theme}-${locale}`);
      await page.click('.hb-editor [data-tab="library"]');
      await looks(`schedules-library-${theme}-${locale}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.hb-editor', { state: 'detached' });
    }
  }
  await setTheme(page, 'dark');
  await setLanguage(page, 'en');
  assert.deepEqual(problems, []);
  await context.close();
});

/** Mission Control's advanced tab. */
async function openAdvancedTab(page) {
  await page.click('.mc-nav-btn[data-view="settings"]');
  await page.click('.mc-tab[data-tab="settings"]');
  await page.waitForSelector('[data-act="hb-settings"]:not([disabled])');
}

async function openSchedulerSettings(page) {
  await page.click('[data-act="hb-settings"]');
  await page.waitForSelector('.hb-settings-modal');
}

/** What the scheduler settings modal shows: each field's value, or whether it is checked. */
const settingsShown = (page) =>
  page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('.hb-settings-modal [data-hs]')].map((input) => [
        input.dataset.hs,
        input.type === 'checkbox' ? input.checked : input.value,
      ]),
    ),
  );

test('the scheduler settings opened from Mission Control are kept after a reload, and looked at', async () => {
  const { context, page, problems } = await openPage(browser, backend, { viewport: { width: 1400, height: 1000 } });
  await openAdvancedTab(page);
  await openSchedulerSettings(page);
  const before = await settingsShown(page);
  const changed = {
    ...before,
    defaultMaxTurnsPerDay: '7',
    defaultPriority: '55',
    failedRetention: '4',
    pool: '5',
    reserveSlotForHuman: !before.reserveSlotForHuman,
  };
  for (const name of ['defaultMaxTurnsPerDay', 'defaultPriority', 'failedRetention', 'pool']) {
    await page.fill(`.hb-settings-modal [data-hs="${name}"]`, changed[name]);
  }
  await page.click('.hb-settings-modal [data-hs="reserveSlotForHuman"]');
  await page.click('.hb-settings-modal [data-act="save"]');
  await page.waitForSelector('.hb-settings-modal', { state: 'detached' });
  const stored = (await invokeFromPage(page, 'hb_get_settings')).value;
  assert.equal(stored.defaultMaxTurnsPerDay, 7);
  assert.equal(stored.reserveSlotForHuman, changed.reserveSlotForHuman);

  await page.reload();
  await page.waitForSelector('#topbar-version:not(:empty)');
  await openAdvancedTab(page);
  await openSchedulerSettings(page);
  assert.deepEqual(await settingsShown(page), changed);
  await page.click('.hb-settings-modal [data-act="cancel"]');

  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    for (const locale of ['en', 'fr', 'es']) {
      await page.selectOption('#mc-lang-select', locale);
      await openSchedulerSettings(page);
      const name = `schedules-settings-${theme}-${locale}`;
      assert.deepEqual(await rawKeys(page, '.hb-settings-modal'), [], name);
      assert.deepEqual(await clipped(page, '.hb-settings-modal .modal-title, .hb-settings-modal .field-label, .hb-settings-modal .btn'), [], name);
      await screenshot(page, name);
      await page.click('.hb-settings-modal [data-act="cancel"]');
      await page.waitForSelector('.hb-settings-modal', { state: 'detached' });
    }
  }
  await setTheme(page, 'dark');
  await page.selectOption('#mc-lang-select', 'en');
  assert.deepEqual(problems, []);
  await context.close();
});
