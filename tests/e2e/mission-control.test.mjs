// Mission Control in headless Chromium against the real back end, with stand-in agent programs
// first on the back end's PATH: "claude" prints a recorded Claude Code permission prompt each
// time the test asks it to and logs the keys it receives; "codex" logs the lines it is given.
// The wall, the queue with its keyboard answer, the audit, a rule that answers the next prompt,
// the kill switch, the side pane's live terminal and a launch from the wall are checked, and
// the tabs are photographed in both themes and the three languages.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { clipped, launchBrowser, openPage, rawKeys, screenshot, setTheme, showProject, startBackend, waitFor, writeProgram } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// Claude Code asking to read /etc/hostname: "1. Yes" approves, "3. No" rejects.
const fixture = path.resolve(here, '../mission/data/screens/claude_read.bin');
const LONG_PROMPT = 'hello from the wall, please refactor the whole parser مرحبا بالعالم 你好世界 and keep every test green while you are at it';

let backend;
let browser;
let bin;
let alpha;
let beta;
let page;
let context;
let problems;

// Shows the recorded prompt whenever the file "show" appears, then waits for a digit (the
// terminal may also send focus reports) and leaves the prompt.
function fakeClaude(logs) {
  return String.raw`
printf '%s\n' "$*" >> "${logs}/claude-argv.log"
stty -icanon -echo min 1 2>/dev/null
printf '\033]0;Claude Code\007'
echo "FAKE claude READY"
while :; do
  while [ ! -e "${logs}/show" ]; do sleep 0.1; done
  rm -f "${logs}/show"
  cat "${fixture}"
  while :; do
    # A focus report can arrive in the same read as the key: drop escape sequences first.
    key=$(dd bs=256 count=1 2>/dev/null | LC_ALL=C sed 's/\x1b\[[?0-9;]*[A-Za-z~]//g' | tr -cd '0-9' | cut -c1)
    [ -n "$key" ] && break
  done
  printf '%s\n' "$key" >> "${logs}/claude-keys.log"
  printf '\033[?1049l\033[2J\033[HGOT KEY %s\n' "$key"
done`;
}

function fakeCodex(logs) {
  return String.raw`
printf '\033]0;Codex at rest\007'
echo "FAKE codex READY"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "${logs}/codex-prompts.log"
  printf '\033]2;Working on %s\007' "$line"
  echo "GOT: $line"
done`;
}

const readLog = (name) => {
  const file = path.join(bin, name);
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
};
const showPrompt = () => writeFileSync(path.join(bin, 'show'), '');
const emit = (name, detail) => page.evaluate(([n, d]) => window.dispatchEvent(new CustomEvent(n, { detail: d })), [name, detail]);

before(async () => {
  bin = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-mc-bin-'));
  alpha = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-alpha-'));
  beta = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-beta-'));
  writeProgram(bin, 'claude', fakeClaude(bin));
  writeProgram(bin, 'codex', fakeCodex(bin));
  backend = await startBackend({}, { env: { PATH: `${bin}:${process.env.PATH}` } });
  browser = await launchBrowser();
});

after(async () => {
  await context?.close();
  await browser?.close();
  await backend?.stop();
  for (const folder of [alpha, beta, bin]) if (folder) rmSync(folder, { recursive: true, force: true });
});

/** The tiles of a project's group as "provider-state" in wall order. */
const tiles = (project) =>
  page.evaluate(
    (path) =>
      [...document.querySelectorAll(`.mc-group[data-project="${path}"] .mc-tile`)].map(
        (tile) => [...tile.classList].find((name) => name.startsWith('state-')) + ':' + tile.querySelector('.mc-tile-title').textContent,
      ),
    project,
  );

const auditRows = () =>
  page.evaluate(() =>
    [...document.querySelectorAll('.mc-audit-rows tr')].map((row) =>
      [...row.children].slice(3).map((cell) => cell.textContent.trim()).join(' | '),
    ),
  );

async function gotoTab(tab) {
  const section = tab === 'wall' || tab === 'queue' ? 'wall' : 'settings';
  await page.click(`.mc-nav-btn[data-view="${section}"]`);
  if (tab === 'audit') {
    await page.click('.mc-tab[data-tab="settings"]');
    await page.click('[data-act="audit"]');
  } else await page.click(`.mc-tab[data-tab="${tab}"]`);
}

test('the wall supervises two projects: queue, audit, rules, kill switch, side pane and launch', async () => {
  ({ context, page, problems } = await openPage(browser, backend, { ide: true, viewport: { width: 2200, height: 1100 } }));
  await showProject(page, alpha);
  await showProject(page, beta);
  // Codex first, then Claude.
  await emit('mc:new-agent', { project: alpha, provider: 'codex', prompt: '', submit: false });
  await page.waitForFunction(() => document.querySelectorAll('.agent-tab').length >= 1);
  await emit('mc:new-agent', { project: alpha, provider: 'claude', prompt: '', submit: false });
  await waitFor(() => readLog('claude-argv.log'), (lines) => lines.length === 1, 'the claude start');

  await page.click('.mc-nav-btn[data-view="wall"]');
  await waitFor(() => tiles(alpha), (list) => list.length === 2, 'the tiles of alpha');
  // The side pane shows Claude's live terminal, wide enough for the recorded prompt (100
  // columns), which Claude then prints.
  await page.click(`.mc-group[data-project="${alpha}"] .mc-tile:has-text("Claude Code")`);
  await page.waitForSelector('.mc-pane .mc-pane-host .xterm');
  showPrompt();
  const paneText = () =>
    page.evaluate(() => [...document.querySelectorAll('.mc-pane-host .xterm-rows > div')].map((row) => row.textContent).join('\n'));
  await waitFor(paneText, (text) => text.includes('Do you want to proceed?'), 'the prompt in the side pane');
  // The waiting Claude sorts before the idle Codex started before it.
  await waitFor(() => tiles(alpha), (list) => list.join() === 'state-waiting-confirmation:Claude Code,state-idle:Codex at rest', 'the tiles in state order');
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('.mc-group-name')].map((n) => n.textContent)),
    [path.basename(alpha), path.basename(beta)],
  );
  assert.equal(await page.textContent(`.mc-group[data-project="${beta}"] .mc-group-count`), 'No agent');
  assert.equal(await page.textContent('.mc-stat[data-act="goto-queue"] .mc-stat-count'), '1');
  await screenshots('wall-pane', 'wall');
  await page.click('.mc-pane [data-pane="close"]');

  // The queue: the card of the recorded prompt; "y" types the approve key into the agent.
  await page.click('.mc-tab[data-tab="queue"]');
  await page.waitForSelector('.mc-card');
  assert.equal(await page.textContent('.mc-card .mc-card-action'), 'Read(/etc/hostname)');
  await page.waitForSelector('.mc-queue-term .xterm');
  await page.keyboard.press('y');
  await waitFor(() => readLog('claude-keys.log'), (keys) => keys.length === 1, 'the approve key at the agent');
  assert.deepEqual(readLog('claude-keys.log'), ['1']);
  await page.waitForSelector('.mc-queue-empty');

  // The audit shows the human decision.
  await gotoTab('audit');
  await waitFor(auditRows, (rows) => rows.includes('Read(/etc/hostname) | allow | You | 1'), 'the human decision in the audit');

  // A rule made in the rules tab answers the next identical prompt with no human.
  await gotoTab('rules');
  await page.click('[data-rule="new"]');
  await page.fill('.mc-rule-editor [data-f="value"]', 'Read(/etc/');
  await page.click('.mc-rule-editor [data-act="create"]');
  await page.waitForSelector('.mc-rule');
  showPrompt();
  await waitFor(() => readLog('claude-keys.log'), (keys) => keys.length === 2, 'the key sent by the rule');
  assert.deepEqual(readLog('claude-keys.log'), ['1', '1']);
  await gotoTab('audit');
  await waitFor(auditRows, (rows) => rows[0] === 'Read(/etc/hostname) | allow | Auto rule | 1', 'the rule decision in the audit');

  // With the kill switch on, the same prompt waits for a human.
  await gotoTab('settings');
  await page.check('[data-act="kill"]');
  await page.waitForFunction(() => document.querySelector('.mc-kill-text').textContent === 'kill-switch ON');
  showPrompt();
  await gotoTab('queue');
  await page.waitForSelector('.mc-card');
  assert.deepEqual(readLog('claude-keys.log'), ['1', '1']);
  await screenshots('queue', 'queue');

  // Reject from the keyboard to end the kill-switch prompt, then switch it off.
  await gotoTab('queue');
  await page.waitForSelector('.mc-card');
  await page.keyboard.press('n');
  await waitFor(() => readLog('claude-keys.log'), (keys) => keys.length === 3, 'the reject key');
  assert.deepEqual(readLog('claude-keys.log'), ['1', '1', '3']);
  await gotoTab('settings');
  await page.uncheck('[data-act="kill"]');
  await page.waitForFunction(() => document.querySelector('.mc-kill-text').textContent === 'kill-switch off');

  // A new agent launched from the wall starts with its first prompt.
  await gotoTab('wall');
  await page.click(`.mc-group[data-project="${beta}"] .mc-launch[data-provider="codex"]`);
  await page.waitForSelector('.mc-launch-modal');
  // A long first prompt, right to left and wide characters in it, becomes the tile's title.
  await page.fill('.mc-launch-text', LONG_PROMPT);
  await page.click('.mc-launch-modal [data-act="launch"]');
  await waitFor(() => readLog('codex-prompts.log'), (lines) => lines.includes(LONG_PROMPT), 'the first prompt at the new agent');
  await page.click('.mc-nav-btn[data-view="wall"]');
  await waitFor(() => tiles(beta), (list) => list.length === 1 && list[0].includes('Working on hello'), 'the new tile in beta');
  // The long title is cut inside its tile, which keeps the width of the others.
  const widths = await page.evaluate(() => [...document.querySelectorAll('.mc-tile')].map((tile) => Math.round(tile.getBoundingClientRect().width)));
  assert.equal(new Set(widths).size, 1, `tile widths ${widths}`);

  await screenshots('wall', 'wall');
  await screenshots('rules', 'rules');
  await screenshots('audit', 'audit');
  await screenshots('settings', 'settings');
  assert.deepEqual(problems, []);
});

/** Shows `tab` in both themes and the three languages, checks it for raw dictionary keys and
 *  cut texts, and saves a screenshot of each. */
async function screenshots(name, tab) {
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    for (const locale of ['en', 'fr', 'es']) {
      await gotoTab('settings');
      await page.selectOption('#mc-lang-select', locale);
      await gotoTab(tab);
      if (name === 'wall-pane') await page.waitForSelector('.mc-pane .xterm');
      if (tab === 'audit') await page.waitForSelector('.mc-audit-rows tr');
      assert.deepEqual(await rawKeys(page, '.mc-page'), [], `${name} ${theme} ${locale}`);
      assert.deepEqual(
        await clipped(page, '.mc-tab, .mc-stat, .mc-launch, .mc-newcard-title, .mc-answer, .mc-level, .mc-rules-bar .btn, .mc-audit-table th, .mc-toggle, .mc-field .field-label, .mc-settings .btn'),
        [],
        `${name} ${theme} ${locale}`,
      );
      await screenshot(page, `mc-${name}-${theme}-${locale}`);
    }
  }
  await setTheme(page, 'dark');
  await gotoTab('settings');
  await page.selectOption('#mc-lang-select', 'en');
  await gotoTab(tab);
}
