// The agent pane of a project page in headless Chromium against the real back end, with stand-in
// agent programs (small shell scripts) first on the back end's PATH: a started agent shows its
// output and its title in its tab, a first prompt reaches it once it is quiet, its tab comes back
// and resumes its conversation when the project is opened again, and a missing program shows the
// install assistant, whose re-check starts the agent once the program is there.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { clipped, launchBrowser, openPage, rawKeys, screenshot, setLanguage, setTheme, showProject, startBackend, waitFor, writeProgram } from './harness.mjs';

let backend;
let browser;
let project;
let bin;
let page;
let context;
let problems;

const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/;

// An agent that records its arguments, keeps a transcript where the real one keeps it (so the
// back end finds the conversation), sets a title, and answers every line it reads.
function fakeAgent(name, logs) {
  return String.raw`
printf '%s\n' "$*" >> "${logs}/${name}-argv.log"
uuid=""
prev=""
for a in "$@"; do
  if [ "$prev" = "--session-id" ] || [ "$prev" = "--resume" ]; then uuid="$a"; fi
  prev="$a"
done
if [ -n "$uuid" ]; then
  slug=$(printf '%s' "$PWD" | sed 's/[^A-Za-z0-9]/-/g')
  mkdir -p "$HOME/.claude/projects/$slug"
  echo '{"type":"user","message":{"content":"fake"}}' >> "$HOME/.claude/projects/$slug/$uuid.jsonl"
fi
printf '\033]0;\342\234\263 Fake ${name} task\007'
echo "FAKE ${name} READY $uuid"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "${logs}/${name}-prompts.log"
  printf '\033]2;Working on %s\007' "$line"
  echo "GOT: $line"
done`;
}

/** The conversation words of each recorded start: "--session-id <uuid>" or "--resume <uuid>". */
const conversations = () =>
  readLog('claude-argv.log').map((line) => line.match(/--(?:session-id|resume) \S+/)?.[0] ?? line);

const readLog = (name) => {
  const file = path.join(bin, name);
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
};

before(async () => {
  bin = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-bin-'));
  project = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-proj-'));
  writeProgram(bin, 'claude', fakeAgent('claude', bin));
  backend = await startBackend({}, { env: { PATH: `${bin}:${process.env.PATH}` } });
  browser = await launchBrowser();
});

after(async () => {
  await context?.close();
  await browser?.close();
  await backend?.stop();
  for (const folder of [project, bin]) if (folder) rmSync(folder, { recursive: true, force: true });
});

const emit = (name, detail) => page.evaluate(([n, d]) => window.dispatchEvent(new CustomEvent(n, { detail: d })), [name, detail]);

/** Opens the project the way Mission Control does and brings the IDE face forward. */
async function openProject() {
  await showProject(page, project);
  await page.waitForSelector('.ws #agent-panel .agent-pane #agent-launchers', { state: 'attached' });
  if (await page.evaluate(() => !document.querySelector('.mc-page').hidden)) await page.click('.mc-nav-btn[data-view="ide"]');
  await page.waitForSelector('.agent-pane #agent-launchers', { state: 'visible' });
}

/** The tabs as "label" with a star on the active one. */
const tabs = () =>
  page.evaluate(() =>
    [...document.querySelectorAll('.agent-tab')].map(
      (t) => `${t.querySelector('.agent-tab-label').textContent}${t.classList.contains('active') ? '*' : ''}`,
    ),
  );

/** The visible text of the active agent terminal. */
const screenText = () =>
  page.evaluate(() => {
    const host = [...document.querySelectorAll('.agent-termhost')].find((h) => h.style.display !== 'none');
    return [...(host?.querySelectorAll('.xterm-rows > div') ?? [])].map((row) => row.textContent.replace(/\s+$/, '')).join('\n');
  });

const activeTabId = () => page.evaluate(() => document.querySelector('.agent-tab.active')?.getAttribute('data-id') ?? null);

/** Screenshots of the IDE face in both themes and the three languages, each checked for raw
 *  dictionary keys and cut texts in the agent pane. */
async function screenshots(name, tabId = null) {
  // Coming back from Mission Control may bring forward the agent it last looked at.
  const showTab = async () => {
    if (tabId) await page.click(`.agent-tab[data-id="${tabId}"] .agent-tab-label`);
  };
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    for (const locale of ['en', 'fr', 'es']) {
      await setLanguage(page, locale);
      await page.waitForSelector('.agent-pane', { state: 'visible' });
      await showTab();
      assert.deepEqual(await rawKeys(page, '.agent-pane'), []);
      assert.deepEqual(await clipped(page, '.agent-launch, .agent-attach, .agent-memory, .install-title, .install-recheck, .install-step-head'), []);
      await screenshot(page, `agent-${name}-${theme}-${locale}`);
    }
  }
  await setTheme(page, 'dark');
  await setLanguage(page, 'en');
  await showTab();
}

test('a started agent shows its output, and its tab follows the title it sets', async () => {
  ({ context, page, problems } = await openPage(browser, backend, { viewport: { width: 1400, height: 860 } }));
  // Two global prompt shortcuts, read by the project's shortcut bar when the project opens: one
  // only typed, one sent.
  await page.evaluate(() =>
    localStorage.setItem(
      'ide.shortcuts',
      JSON.stringify([
        { label: 'typed', text: 'only typed words', submit: false },
        { label: 'sent', text: 'sent by shortcut', submit: true },
      ]),
    ),
  );
  await openProject();
  await page.click('[data-provider="claude"]');
  const screen = await waitFor(screenText, (text) => /FAKE claude READY/.test(text), 'the agent output');
  const uuid = screen.match(UUID)[0];
  await waitFor(tabs, (list) => list.join() === 'Fake claude task*', 'the title the agent set');
  assert.deepEqual(conversations(), [`--session-id ${uuid}`]);
  await screenshots('claude-tab');
  // The Mission Control hotkey pressed inside the agent's terminal switches faces and types
  // nothing into the agent (the next test finds only its own prompt at the agent).
  await page.click('.agent-termhost .xterm-screen');
  await page.keyboard.press('Control+m');
  await page.waitForSelector('.mc-page:not([hidden])');
  await page.keyboard.press('Control+m');
  await page.waitForSelector('.agent-pane', { state: 'visible' });
  assert.deepEqual(problems, []);
});

test('a first prompt reaches the agent once it is quiet, and is submitted', async () => {
  await emit('mc:new-agent', { project, provider: 'claude', prompt: 'hello fake agent', submit: true });
  await waitFor(tabs, (list) => list.length === 2 && list[1].endsWith('*'), 'the second tab');
  await waitFor(() => readLog('claude-prompts.log'), (lines) => lines.length > 0, 'the prompt at the agent');
  assert.deepEqual(readLog('claude-prompts.log'), ['hello fake agent']);
  await waitFor(screenText, (text) => /GOT: hello fake agent/.test(text), 'the agent answer');
  await waitFor(tabs, (list) => list[1] === 'Working on hello fake agent*', 'the title after the prompt');
  assert.deepEqual(problems, []);
});

test('a send shortcut is submitted to the active agent once it is quiet; another one is only typed', async () => {
  await page.click('.sc-btn[title="typed"]');
  await waitFor(screenText, (text) => text.includes('only typed words'), 'the typed shortcut');
  await page.waitForTimeout(1500);
  assert.deepEqual(readLog('claude-prompts.log'), ['hello fake agent']);
  // Clears the typed words from the agent's input line before the sent shortcut.
  await page.click('.agent-termhost:not([style*="none"]) .xterm-screen');
  await page.keyboard.press('Control+u');
  await page.click('.sc-btn[title="sent"]');
  await waitFor(() => readLog('claude-prompts.log'), (lines) => lines.length === 2, 'the sent shortcut at the agent');
  assert.deepEqual(readLog('claude-prompts.log'), ['hello fake agent', 'sent by shortcut']);
  assert.deepEqual(problems, []);
});

test('opening the project again restores its tabs and resumes their conversations', async () => {
  const started = readLog('claude-argv.log').map((line) => line.match(UUID)[0]);
  assert.equal(started.length, 2);
  await emit('mc:close-project', { project });
  await page.waitForSelector('.agent-pane', { state: 'detached' });
  await openProject();
  await waitFor(() => readLog('claude-argv.log'), (lines) => lines.length === 4, 'the resumed agents');
  assert.deepEqual(conversations().slice(2), started.map((uuid) => `--resume ${uuid}`));
  await waitFor(tabs, (list) => list.length === 2, 'the restored tabs');
  await waitFor(screenText, (text) => text.includes(`FAKE claude READY ${started[1]}`), 'the last restored agent');
  assert.deepEqual(problems, []);
});

test('a missing program shows the install assistant, and re-check starts the agent once it is there', async () => {
  await page.click('[data-provider="codex"]');
  await page.waitForSelector('.agent-termhost .install-panel');
  const firstTab = await activeTabId();
  await waitFor(
    () => page.evaluate(() => document.querySelector('.install-recheck').disabled),
    (disabled) => disabled === false,
    'the first probe',
  );
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('.install-cmd code')].map((c) => c.textContent)),
    ['curl -fsSL https://chatgpt.com/codex/install.sh | sh'],
  );
  // The command is typed into a shell, not run.
  await page.click('.install-term');
  const shellText = () =>
    // Rows joined as they are: a long command wraps in a narrow column.
    page.evaluate(() => [...document.querySelectorAll('.install-termhost .xterm-rows > div')].map((r) => r.textContent).join(''));
  await waitFor(shellText, (text) => text.includes('curl -fsSL https://chatgpt.com/codex/install.sh | sh'), 'the typed command');
  // Run, it would fail here (no network, no such folder) and say so.
  await page.waitForTimeout(800);
  assert.doesNotMatch(await shellText(), /curl: \(|not found|No such/);
  // Typed once the prompt is drawn, so it shows once, after the prompt.
  assert.equal((await shellText()).split('chatgpt.com/codex/install.sh').length, 2);
  await screenshots('install', firstTab);

  writeProgram(bin, 'codex', fakeAgent('codex', bin));
  await page.click('.install-recheck');
  await waitFor(screenText, (text) => /FAKE codex READY/.test(text), 'the started agent');
  assert.notEqual(await activeTabId(), firstTab);
  assert.equal(await page.locator('.install-panel').count(), 0);
  assert.deepEqual(problems, []);
});
