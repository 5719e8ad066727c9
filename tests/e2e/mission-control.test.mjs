// Mission Control in headless Chromium against the real back end, with stand-in agent programs
// first on the back end's PATH: "claude" prints a recorded Claude Code permission prompt each
// time the test asks it to and logs the keys it receives; "codex" logs the lines it is given.
// The wall, the queue with its keyboard answer, the audit, a rule that answers the next prompt,
// the kill switch, the side pane's live terminal and its tabbed shells, the quiet time's bounds,
// the notice of an answer refused, and a launch from the wall are checked, and the tabs are
// photographed in both themes and the three languages.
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

/** The side pane's shell tabs: label, "*" for the active one, " dead" for an ended shell. */
const paneTabs = () =>
  page.evaluate(() =>
    [...document.querySelectorAll('.mc-pane .term-tab')].map(
      (tab) =>
        tab.querySelector('.term-tab-label').textContent + (tab.classList.contains('active') ? '*' : '') + (tab.classList.contains('dead') ? ' dead' : ''),
    ),
  );

/** The rows of the side pane's active shell. */
const paneShellText = () =>
  page.evaluate(() => {
    const host = [...document.querySelectorAll('.mc-pane .term-termhost')].find((candidate) => candidate.style.display !== 'none');
    return [...(host?.querySelectorAll('.xterm-rows > div') ?? [])].map((row) => row.textContent.replace(/\s+$/, '')).join('\n');
  });

/** Types `line` and Enter into the side pane's active shell, once it shows its prompt. */
async function typeInPaneShell(line) {
  await waitFor(paneShellText, (text) => text.trim() !== '', 'the prompt of the pane shell');
  await page.click('.mc-pane .term-termhost:not([style*="none"]) .xterm-screen');
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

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

  // The pane's terminal button opens the project's tabbed shells: one starts in the project's
  // folder at the first opening, and a new one when the last running shell exits.
  await page.click('.mc-pane [data-pane="terminal"]');
  await waitFor(paneTabs, (tabs) => tabs.join() === 'Terminal 1*', 'the first shell of the pane');
  await typeInPaneShell('echo "tbk-$((6*7))" && pwd');
  await waitFor(paneShellText, (text) => /^tbk-42$/m.test(text) && text.split('\n').includes(alpha), 'the output of the first shell');
  await page.click('.mc-pane .term-act');
  await waitFor(paneTabs, (tabs) => tabs.join() === 'Terminal 1,Terminal 2*', 'a second shell');
  await typeInPaneShell('exit');
  await waitFor(paneTabs, (tabs) => tabs.join() === 'Terminal 1,Terminal 2* dead', 'the second shell ended');
  // The first shell still ran: no shell took the second one's place. Ending the first, the
  // last one running, starts the third.
  await page.click('.mc-pane .term-tab[data-id]:not(.dead) .term-tab-label');
  await typeInPaneShell('exit');
  await waitFor(paneTabs, (tabs) => tabs.join() === 'Terminal 1 dead,Terminal 2 dead,Terminal 3*', 'a new shell after the last one ended');
  await typeInPaneShell('echo "again-$((6*7))"');
  await waitFor(paneShellText, (text) => /^again-42$/m.test(text), 'the output of the new shell');
  await screenshot(page, 'mc-wall-pane-terminal-restarted');
  await screenshots('wall-pane-terminal', 'wall');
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
  // An answer that the back end refuses because the agent shows another prompt: the page tells
  // why and reads the queue again. The refusal cannot be timed against the engine's next tick
  // from here, so the back end's answer to that one command is replaced by its own refusal.
  showPrompt();
  await gotoTab('queue');
  await page.waitForSelector('.mc-card');
  await page.route('**/invoke', (route) =>
    route.request().postDataJSON()?.cmd === 'mc_resolve'
      ? route.fulfill({ json: { ok: false, error: "l'invite a changé : rien n'a été tapé" } })
      : route.continue(),
  );
  await screenshots('queue-prompt-changed', 'queue');
  await page.unroute('**/invoke');
  await gotoTab('queue');
  await page.waitForSelector('.mc-card');
  await page.keyboard.press('n');
  await waitFor(() => readLog('claude-keys.log'), (keys) => keys.length === 4, 'the reject key after the refused answers');
  assert.deepEqual(readLog('claude-keys.log'), ['1', '1', '3', '3']);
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
  await screenshots('settings-quiet-refused', 'settings');
  assert.equal(await page.inputValue('[data-field="quiescence_ms"]'), '800');
  assert.deepEqual(problems, []);
});

// The notice of an answer refused because the prompt changed, per language.
const NOTICES = {
  en: 'The prompt changed before your answer: nothing was typed. The new prompt is shown.',
  fr: "La demande a changé avant votre réponse : rien n'a été tapé. La nouvelle demande est affichée.",
  es: 'La petición cambió antes de tu respuesta: no se tecleó nada. Se muestra la nueva petición.',
};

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
      if (name === 'wall-pane-terminal') {
        // Leaving the wall ended the pane's shells; opening the panel again starts one.
        await page.waitForSelector('.mc-pane .xterm');
        await page.click('.mc-pane [data-pane="terminal"]');
        await waitFor(paneTabs, (tabs) => tabs.join() === 'Terminal 1*', `a shell in the pane, ${theme} ${locale}`);
        await waitFor(paneShellText, (text) => text.trim() !== '', 'the prompt of the pane shell');
      }
      if (name === 'queue-prompt-changed') {
        await page.waitForSelector('.mc-card');
        await page.keyboard.press('y');
        await page.waitForSelector('.mc-notice:not([hidden])');
        assert.equal(await page.textContent('.mc-notice-text'), NOTICES[locale], `${name} ${theme} ${locale}`);
      }
      if (name === 'settings-quiet-refused') {
        await page.fill('[data-field="quiescence_ms"]', '70000');
        await page.press('[data-field="quiescence_ms"]', 'Tab');
        await page.waitForSelector('[data-error="quiescence_ms"]:not([hidden])');
      }
      if (tab === 'audit') await page.waitForSelector('.mc-audit-rows tr');
      assert.deepEqual(await rawKeys(page, '.mc-page'), [], `${name} ${theme} ${locale}`);
      assert.deepEqual(
        await clipped(
          page,
          '.mc-tab, .mc-stat, .mc-launch, .mc-newcard-title, .mc-answer, .mc-level, .mc-rules-bar .btn, .mc-audit-table th, .mc-toggle, .mc-field .field-label, .mc-settings .btn, .mc-notice-text, .mc-field-error, .mc-pane .term-tab-label',
        ),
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
