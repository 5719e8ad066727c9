// Routing on the page in headless Chromium against the real back end, with a stand-in claude
// first on the back end's PATH: a routed launch of a "#deep" brief starts claude with the deep
// tier's model, the routing tab's bench previews the command line and a reserve of 120 is saved
// as 90, and the dialog and the tab are looked at in both themes and three languages.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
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
let project;
let bin;
let page;
let context;
let problems;

const BRIEF = '#deep rework the storage engine so that every write goes through one journal';

before(async () => {
  bin = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-bin-'));
  project = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-proj-'));
  // Records its arguments and the prompts it reads.
  writeProgram(
    bin,
    'claude',
    String.raw`printf '%s\n' "$*" >> "${bin}/claude-argv.log"
echo "FAKE claude READY"
while IFS= read -r line; do printf '%s\n' "$line" >> "${bin}/claude-prompts.log"; echo "GOT: $line"; done`,
  );
  backend = await startBackend({}, { env: { PATH: `${bin}:${process.env.PATH}` } });
  browser = await launchBrowser();
  ({ context, page, problems } = await openPage(browser, backend));
});

after(async () => {
  await context?.close();
  await browser?.close();
  await backend?.stop();
  for (const folder of [project, bin]) if (folder) rmSync(folder, { recursive: true, force: true });
});

const readLog = (name) => {
  const file = path.join(bin, name);
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
};

async function openProject() {
  await showProject(page, project);
  await page.waitForSelector('.ws #agent-panel .agent-pane #agent-launchers', { state: 'attached' });
  if (await page.evaluate(() => !document.querySelector('.mc-page').hidden)) await page.click('.mc-nav-btn[data-view="ide"]');
  await page.waitForSelector('.agent-pane [data-action="router"]', { state: 'visible' });
}

/** Opens the router dialog from the agent pane and types the brief; resolves once it shows a pick. */
async function openRouterWith(brief) {
  await page.click('.agent-pane [data-action="router"]');
  await page.waitForSelector('.router-modal .router-brief');
  await page.fill('.router-modal .router-brief', brief);
  await page.waitForSelector('.router-modal [data-act="launch"]:not([disabled])');
  await page.waitForSelector('.router-modal .router-pickline');
}

test('a routed launch of a "#deep" brief starts claude with the deep tier model and its first prompt', async () => {
  await openProject();
  await openRouterWith(BRIEF);
  const pickline = await page.textContent('.router-modal .router-pickline');
  assert.match(pickline, /Claude Code/);
  assert.match(pickline, /opus/);
  assert.match(pickline, /hard thinking/);
  await page.click('.router-modal [data-act="launch"]');
  await page.waitForSelector('.router-modal', { state: 'detached' });
  const argv = await waitFor(() => readLog('claude-argv.log'), (lines) => lines.length === 1, 'the routed claude start');
  assert.match(argv[0], /--model opus\b/);
  assert.match(argv[0], /--effort high\b/);
  await waitFor(() => readLog('claude-prompts.log'), (lines) => lines.some((line) => line.includes('rework the storage engine')), 'the brief as first prompt');
  // The launch was noted: the project now has one observed outcome, which the next dialog shows.
  const summary = await invokeFromPage(page, 'routing_outcome_summary', { project });
  assert.equal(summary.ok, true, summary.error);
  assert.equal(summary.value.observed, 1);
});

test('the router dialog in both themes and three languages', async () => {
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    for (const locale of ['en', 'fr', 'es']) {
      await setLanguage(page, locale);
      await page.waitForSelector('.agent-pane [data-action="router"]', { state: 'visible' });
      await openRouterWith(BRIEF);
      await page.waitForSelector('.router-modal .router-learned:not([hidden])');
      await page.click('.router-modal .router-details summary');
      assert.deepEqual(await rawKeys(page, '.router-modal'), [], `${theme} ${locale}`);
      assert.deepEqual(await clipped(page, '.router-modal .btn, .router-modal .modal-title, .router-modal .rt-pill'), [], `${theme} ${locale}`);
      await screenshot(page, `router-dialog-${theme}-${locale}`);
      await page.press('.router-modal .router-brief', 'Escape');
      await page.waitForSelector('.router-modal', { state: 'detached' });
    }
  }
  await setTheme(page, 'dark');
  await setLanguage(page, 'en');
});

test("Mission Control's router button opens the dialog in its project's agent pane", async () => {
  await page.click('.mc-nav-btn[data-view="wall"]');
  await page.click(`.mc-group[data-project="${project}"] .mc-router`);
  await page.waitForSelector('.router-modal .router-brief');
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('router-brief')), true);
  await page.click('.router-modal [data-act="cancel"]');
  await page.waitForSelector('.router-modal', { state: 'detached' });
  await page.click('.mc-nav-btn[data-view="ide"]');
});

test('the routing tab previews the command line of a brief and saves a clamped reserve', async () => {
  await page.click('.mc-topbar [data-act="agent-settings"]');
  await page.click('.settings-modal .settings-tab[data-tab="routing"]');
  await page.waitForSelector('.settings-modal .routing-tab .rt-map');
  assert.equal(await page.isHidden('.settings-modal [data-act="save"]'), true);
  await page.fill('.routing-tab [data-bench="brief"]', BRIEF);
  const rows = await waitFor(
    () => page.$$eval('.routing-tab .rt-argv', (elements) => elements.map((element) => element.textContent)),
    (texts) => texts.length === 2 && texts[1].includes('--model opus'),
    'the bench command line',
  );
  assert.match(rows[0], /^without routing.*claude/);
  assert.doesNotMatch(rows[0], /--model/);
  assert.match(rows[1], /^with routing.*claude.*--model opus --effort high/);
  await page.fill('.routing-tab [data-number="reservePct"]', '120');
  await page.press('.routing-tab [data-number="reservePct"]', 'Tab');
  const reserve = await waitFor(
    async () => (await invokeFromPage(page, 'get_settings')).value?.routing?.quota?.reservePct,
    (value) => value === 90,
    'the clamped reserve',
  );
  assert.equal(reserve, 90);
  assert.equal(await page.inputValue('.routing-tab [data-number="reservePct"]'), '90');
  // The quota gauge counts the routed launch of the first test.
  await page.waitForSelector('.routing-tab .rt-gauge[data-provider="claude"]');
  await page.click('.settings-modal [data-act="cancel"]');
});

test('with routing switched off in the tab, the router button asks to turn it on, and consenting opens the dialog', async () => {
  await page.click('.mc-topbar [data-act="agent-settings"]');
  await page.click('.settings-modal .settings-tab[data-tab="routing"]');
  await page.waitForSelector('.settings-modal .routing-tab .rt-map');
  await page.uncheck('.routing-tab [data-path="enabled"]');
  await page.uncheck('.routing-tab [data-path="layers.llm"]');
  await waitFor(
    async () => (await invokeFromPage(page, 'get_settings')).value?.routing,
    (routing) => routing?.enabled === false && routing?.layers?.llm === false,
    'routing switched off',
  );
  await page.click('.settings-modal [data-act="cancel"]');
  await page.click('.agent-pane [data-action="router"]');
  await page.waitForSelector('.modal-overlay .modal-title:text("AI Router is off")');
  await screenshot(page, 'router-off-confirm-dark-en');
  await page.click('.modal-overlay [data-act="ok"]');
  await page.waitForSelector('.router-modal .router-brief');
  const routing = (await invokeFromPage(page, 'get_settings')).value.routing;
  assert.deepEqual([routing.enabled, routing.layers, routing.quota.reservePct], [true, { tag: true, heuristic: true, llm: true }, 90]);
  await page.click('.router-modal [data-act="cancel"]');
  await page.waitForSelector('.router-modal', { state: 'detached' });
});

test('the routing tab in the settings modal and in Mission Control, in both themes and three languages', async () => {
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    for (const locale of ['en', 'fr', 'es']) {
      await setLanguage(page, locale);
      await page.click('.mc-topbar [data-act="agent-settings"]');
      await page.click('.settings-modal .settings-tab[data-tab="routing"]');
      await page.waitForSelector('.settings-modal .routing-tab .rt-gauge');
      await page.fill('.routing-tab [data-bench="brief"]', BRIEF);
      await page.waitForFunction(() => document.querySelector('.routing-tab .rt-flags')?.textContent.includes('--model opus'));
      assert.deepEqual(await rawKeys(page, '.settings-modal'), [], `${theme} ${locale}`);
      assert.deepEqual(await clipped(page, '.settings-modal .btn, .routing-tab .field-label, .routing-tab h3, .routing-tab .rt-pill'), [], `${theme} ${locale}`);
      await screenshot(page, `routing-tab-settings-${theme}-${locale}`);
      // The rest of the tab, one screenful at a time.
      for (const part of ['map', 'heuristic', 'quota']) {
        const selector = { map: '.routing-tab .rt-map', heuristic: '.routing-tab [data-list="heuristic.deepWords"]', quota: '.routing-tab .rt-gauges' }[part];
        await page.$eval(selector, (element) => element.scrollIntoView({ block: 'center' }));
        await screenshot(page, `routing-tab-settings-${part}-${theme}-${locale}`);
      }
      await page.click('.settings-modal [data-act="cancel"]');

      await page.click('.mc-nav-btn[data-view="settings"]');
      await page.click('.mc-tab[data-tab="routing"]');
      await page.waitForSelector('.mc-routing .routing-tab .rt-gauge');
      await page.fill('.mc-routing [data-bench="brief"]', 'fix a typo in the readme');
      await page.waitForFunction(() => document.querySelector('.mc-routing .rt-score')?.textContent.includes('24'));
      assert.deepEqual(await rawKeys(page, '.mc-routing'), [], `${theme} ${locale}`);
      await screenshot(page, `routing-tab-mission-${theme}-${locale}`);
      await page.click('.mc-nav-btn[data-view="ide"]');
    }
  }
  await setTheme(page, 'dark');
  await setLanguage(page, 'en');
  assert.deepEqual(problems, []);
});
