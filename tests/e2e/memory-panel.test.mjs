// The memory modal in headless Chromium against the real back end. The fake home holds a recorded
// Claude Code session and a recorded Codex session of a temporary project; the model hub is a
// stand-in on 127.0.0.1 that serves a tiny embedding model; `claude` is a small script that plays
// the distiller (it writes the facts file the prompt names). Opening the modal ingests both
// transcripts, a search finds a command they ran, Encode fills the vector index, a distillation
// produces memories to review, one is approved, a project fact is added and validated, and every
// tab is looked at in both themes and three languages.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import {
  claudeSlug,
  clipped,
  copyRecordedTranscript,
  invokeFromPage,
  launchBrowser,
  openPage,
  rawKeys,
  recordedTranscripts,
  screenshot,
  setLanguage,
  setTheme,
  showProject,
  startBackend,
  waitFor,
  writeProgram,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const embedderData = path.resolve(here, '../data/embedder');
const { home: recorded, claudeSession: CLAUDE_SESSION, codexFile: CODEX_FILE } = recordedTranscripts;

let backend;
let browser;
let hub;
let hubRequests = [];
let scratch;
let project;
let bin;
let context;
let page;
let problems;



// The distiller: the first prompt names the prompt file, which names the facts file to write.
const FAKE_CLAUDE = String.raw`
prompt_file=$(printf '%s' "$*" | sed -n 's/.* fichier \(.*\.prompt\.md\) puis.*/\1/p')
printf '%s\n' "$*" >> "$(dirname "$0")/claude-argv.log"
if [ -n "$prompt_file" ] && [ -f "$prompt_file" ]; then
  out=$(sed -n 's/.*dans le fichier \(.*\.facts\.md\) (UTF-8).*/\1/p' "$prompt_file" | head -n 1)
  printf -- '- [project] The listing is cat notes.txt then seq 1 150\n- [feedback] Read a file before saying it is missing\n' > "$out"
fi
echo "FAKE CLAUDE DISTILLER"
while IFS= read -r line; do :; done`;

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-mem-'));
  project = path.join(scratch, 'notes-app');
  mkdirSync(project);
  writeFileSync(path.join(project, 'notes.txt'), 'omega\nbeta\n');
  writeFileSync(path.join(project, 'README.md'), '# Notes app\n\nA tiny project whose notes the agents edit.\n');

  // The fake home: the Codex conversation is the newer one, so the distiller must pass it over.
  const home = path.join(scratch, 'home');
  const claudeFile = path.join(home, '.claude', 'projects', claudeSlug(project), `${CLAUDE_SESSION}.jsonl`);
  copyRecordedTranscript(path.join(recorded, '.claude', 'projects', '-tmp-rec-proj', `${CLAUDE_SESSION}.jsonl`), claudeFile, project);
  const codexFile = path.join(home, '.codex', 'sessions', CODEX_FILE);
  copyRecordedTranscript(path.join(recorded, '.codex', 'sessions', CODEX_FILE), codexFile, project);
  // A Vibe session of the project whose log cannot be read: found, but it stores nothing.
  const vibe = path.join(home, '.vibe', 'logs', 'session', 'session_20261217_090000_0badf00d');
  mkdirSync(vibe, { recursive: true });
  writeFileSync(
    path.join(vibe, 'meta.json'),
    JSON.stringify({ session_id: '0badf00d-1111-4222-8333-944455556666', environment: { working_directory: project } }),
  );
  writeFileSync(path.join(vibe, 'messages.jsonl'), 'this log was cut off mid-write\n\u0000\u0000');
  utimesSync(claudeFile, new Date('2026-12-17T10:00:00Z'), new Date('2026-12-17T10:00:00Z'));
  utimesSync(codexFile, new Date('2026-12-17T12:00:00Z'), new Date('2026-12-17T12:00:00Z'));

  // The model hub stand-in serves a tiny model of the real one's shape, and nothing else.
  const models = path.join(scratch, 'hub');
  mkdirSync(models);
  execFileSync('/usr/bin/python3', [path.join(embedderData, 'make_tiny_model.py'), path.join(models, 'model.onnx')]);
  for (const name of readdirSync(embedderData).filter((file) => file.endsWith('.json'))) cpSync(path.join(embedderData, name), path.join(models, name));
  hub = createServer((request, response) => {
    hubRequests.push(request.url);
    const match = /^\/[^/]+\/[^/]+\/resolve\/main\/([\w.]+)$/.exec(request.url ?? '');
    const file = match && path.join(models, match[1]);
    if (!file || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(readFileSync(file));
  });
  await new Promise((resolve) => hub.listen(0, '127.0.0.1', resolve));

  bin = path.join(scratch, 'bin');
  mkdirSync(bin);
  writeProgram(bin, 'claude', FAKE_CLAUDE);
  backend = await startBackend(
    { home },
    { env: { PATH: `${bin}:${process.env.PATH}`, TBK_MODEL_HUB: `http://127.0.0.1:${hub.address().port}` } },
  );
  browser = await launchBrowser();
  ({ context, page, problems } = await openPage(browser, backend, { ide: true }));
});

after(async () => {
  await context?.close();
  await browser?.close();
  await backend?.stop();
  await new Promise((resolve) => (hub ? hub.close(resolve) : resolve()));
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const statusLine = () => page.textContent('.memory-status');

/** Opens the project's memory from its agent pane and waits for the ingest's status line. */
async function openFromAgentPane() {
  if (await page.evaluate(() => !document.querySelector('.mc-page').hidden)) await page.click('.mc-nav-btn[data-view="ide"]');
  await page.click('.agent-pane [data-action="memory"]');
  await page.waitForSelector('.memory-modal .memory-search');
}

/** Closes a modal an earlier test left open (when tests are run one by one). */
async function closeIfOpen() {
  if (await page.$('.memory-modal')) await closeModal();
}

async function closeModal() {
  await page.click('.memory-modal [data-act="close"]');
  await page.waitForSelector('.memory-modal', { state: 'detached' });
}

test('opening the memory from the agent pane ingests the Claude and Codex transcripts with a status line, past a Vibe log that cannot be read', async () => {
  await showProject(page, project);
  await page.waitForSelector('.agent-pane [data-action="memory"]:not([disabled])', { state: 'attached' });
  await openFromAgentPane();
  assert.equal(await page.textContent('.memory-title'), 'Memory — project notes-app');
  // The Vibe log that cannot be read counts as found and adds no provider entry.
  assert.match(await statusLine(), /^Indexed: 2\/3 sessions, \d+ fragments \(claude 1, codex 1\)\.$/);
  assert.deepEqual(
    await page.$$eval('.memory-tab', (tabs) => tabs.map((tab) => `${tab.dataset.tab}${tab.disabled ? ' (disabled)' : ''}`)),
    ['search', 'validate', 'knowledge', 'vault', 'mcp'],
  );
});

test('a search finds a command the agents ran, and a hit is copied', async () => {
  await page.fill('.memory-search', 'seq 1 150');
  await page.waitForSelector('.memory-hit');
  const hits = await page.$$eval('.memory-hit', (rows) =>
    rows.map((row) => ({
      kind: row.querySelector('.memory-hit-kind').textContent,
      provider: row.querySelector('.memory-hit-provider').textContent,
      text: row.querySelector('.memory-hit-text').textContent,
    })),
  );
  const commands = hits.filter((hit) => hit.kind === 'Command / output' && hit.text.includes('seq 1 150'));
  assert.ok(commands.length > 0, JSON.stringify(hits));
  assert.ok(hits.every((hit) => hit.text.length <= 800));
  assert.ok(new Set(hits.map((hit) => hit.provider)).size >= 1);
  // The loopback mode has no window and so no clipboard: the copy reaches the back end, whose
  // refusal shows in the status line instead of a false "Copied".
  await page.click('.memory-hit .memory-hit-copy');
  await waitFor(statusLine, (text) => text === 'Error : clipboard unavailable: the program runs without a window', 'copy status');
  assert.equal(await page.$$eval('.memory-modal', (modals) => modals.length), 1);
});

test('Encode fills the vector index from the stand-in hub until nothing remains', async () => {
  await page.click('.memory-encode');
  const done = await waitFor(statusLine, (text) => text === 'Encoding complete.' || text.startsWith('Encoding unavailable'), 'encoding end');
  assert.equal(done, 'Encoding complete.');
  assert.ok(hubRequests.some((url) => url.endsWith('/model.onnx')), JSON.stringify(hubRequests));
  const status = await invokeFromPage(page, 'mem_kb_status');
  assert.equal(status.ok, true, status.error);
  assert.equal(status.value.vectorsPending, 0);
  assert.ok(status.value.vectors > 0);
  assert.equal(await page.isDisabled('.memory-encode'), false);
});

test('a distillation with the stand-in claude produces memories to review, and one is approved', async () => {
  await page.click('.memory-distill');
  // The distiller takes the Claude conversation even though the Codex one is newer.
  await waitFor(statusLine, (text) => /distilled facts to validate/.test(text) || /impossible|failed|did not finish/.test(text), 'distillation');
  assert.equal(await statusLine(), '2 distilled facts to validate.');
  assert.ok(existsSync(path.join(project, '.lorecask', `${CLAUDE_SESSION}.input.md`)));
  assert.equal(await page.getAttribute('.memory-tab.active', 'data-tab'), 'validate');
  await page.waitForSelector('.memory-row');
  assert.deepEqual(await page.$$eval('.memory-row .memory-row-kind', (rows) => rows.map((row) => row.textContent)).then((kinds) => kinds.sort()), [
    '[feedback]',
    '[project]',
  ]);
  assert.equal(await page.textContent('.memory-tab[data-tab="validate"]'), 'To validate (2)');
  await screenshot(page, 'memory-validate-en-dark');

  await page.click('.memory-row .memory-approve');
  await waitFor(statusLine, (text) => text === 'Fact validated: it will now be used in agent context.', 'approval');
  await waitFor(() => page.textContent('.memory-tab[data-tab="validate"]'), (text) => text === 'To validate (1)', 'pending count');
  const pending = await invokeFromPage(page, 'mem_list_pending', { project });
  assert.equal(pending.value.length, 1);
});

test('a project fact is added, then validated; the files are indexed and a session is distilled into pending facts', async () => {
  await page.click('.memory-tab[data-tab="knowledge"]');
  await page.waitForSelector('.memory-facts > *');
  await page.click('[data-knowledge="add"]');
  await page.selectOption('.memory-add-kind', 'constraint');
  await page.fill('.memory-add-content', 'Notes stay plain text, one word per line');
  await page.click('.memory-add-save');
  await waitFor(() => page.textContent('.memory-fact-status'), (text) => text === 'Fact added: pending validation.', 'fact added');
  const row = page.locator('.memory-facts .memory-row', { hasText: 'Notes stay plain text' });
  assert.equal(await row.locator('.memory-row-kind').textContent(), '[constraint] · pending');
  await row.locator('.memory-approve').click();
  await waitFor(() => row.locator('.memory-row-kind').textContent(), (text) => text === '[constraint] · approved', 'fact approved');
  assert.equal(await row.locator('[data-review]').count(), 0);

  await page.click('[data-knowledge="index"]');
  await waitFor(() => page.textContent('.memory-fact-status'), (text) => /^Indexed: \d+\/\d+ files, \d+ unchanged\.$/.test(text), 'index');

  // The tab's own distillation puts the distiller's lines among the project's pending facts.
  await page.click('[data-knowledge="distill"]');
  await waitFor(() => page.textContent('.memory-fact-status'), (text) => /added for validation|Error|did not finish/.test(text), 'project distillation');
  assert.equal(await page.textContent('.memory-fact-status'), '2 facts added for validation.');
  // The list is read again after the status line is written: wait for it rather than race it.
  const factKinds = () => page.$$eval('.memory-facts .memory-row-kind', (rows) => rows.map((row) => row.textContent));
  await waitFor(factKinds, (kinds) => kinds.includes('[project] · pending') && kinds.includes('[feedback] · pending'), 'distilled facts listed');
  await closeModal();
});

test('the wall opens the same memory for the project', async () => {
  await closeIfOpen();
  await page.click('.mc-nav-btn[data-view="wall"]');
  await page.waitForSelector('.mc-page:not([hidden])');
  await page.click(`.mc-group[data-project="${project}"] [data-act="memory"]`);
  await page.waitForSelector('.memory-modal .memory-search');
  assert.equal(await page.textContent('.memory-title'), 'Memory — project notes-app');
  await closeModal();
  await page.click('.mc-nav-btn[data-view="ide"]');
});

test('the memory settings save at once, clamped, and every tab is in words in both themes and three languages', async () => {
  await closeIfOpen();
  // The injected-facts field: 75 saves 50, 0 saves 8, -3 saves 1.
  await page.click('.mc-topbar [data-act="agent-settings"]');
  await page.waitForSelector('#settings-form [data-mem="injectTopK"]');
  for (const [typed, saved] of [['75', 50], ['0', 8], ['-3', 1]]) {
    await page.fill('#settings-form [data-mem="injectTopK"]', typed);
    await page.press('#settings-form [data-mem="injectTopK"]', 'Tab');
    await waitFor(async () => (await invokeFromPage(page, 'get_settings')).value.memory?.injectTopK, (value) => value === saved, `topK ${typed}`);
  }
  await page.click('.settings-modal [data-act="cancel"]');
  await page.waitForSelector('.settings-modal', { state: 'detached' });
  if (await page.evaluate(() => !document.querySelector('.mc-page').hidden)) await page.click('.mc-nav-btn[data-view="ide"]');

  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    for (const locale of ['en', 'fr', 'es']) {
      await setLanguage(page, locale);
      await openFromAgentPane();
      for (const tab of ['search', 'validate', 'knowledge']) {
        await page.click(`.memory-tab[data-tab="${tab}"]`);
        if (tab === 'search') {
          await page.fill('.memory-search', 'seq');
          await page.waitForSelector('.memory-hit');
        }
        if (tab === 'validate') await page.waitForSelector('.memory-row, .memory-none');
        if (tab === 'knowledge') {
          await page.waitForSelector('.memory-facts > *');
          await page.click('[data-knowledge="add"]');
        }
        assert.deepEqual(await rawKeys(page, '.memory-modal'), [], `${tab} ${locale} ${theme}`);
        assert.deepEqual(await clipped(page, '.memory-tab, .memory-distill, .memory-knowledge-btn'), [], `${tab} ${locale} ${theme}`);
        await screenshot(page, `memory-${tab}-${locale}-${theme}`);
      }
      await closeModal();
      await page.click('.mc-topbar [data-act="agent-settings"]');
      await page.waitForSelector('#settings-form [data-mem="injectTopK"]');
      assert.deepEqual(await rawKeys(page, '.settings-modal'), [], `settings ${locale} ${theme}`);
      await screenshot(page, `memory-settings-${locale}-${theme}`);
      await page.click('.settings-modal [data-act="cancel"]');
      await page.waitForSelector('.settings-modal', { state: 'detached' });
    }
  }
  await setLanguage(page, 'en');
  assert.deepEqual(problems, []);
});
