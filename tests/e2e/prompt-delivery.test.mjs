// The first prompt of an agent launched from Mission Control with "Send automatically", against
// a stand-in "codex" first on the back end's PATH that behaves as Codex does while it starts: its
// input line shows what is typed, but a carriage return is dropped until the file ".ready"
// appears in its project folder; once ready, a carriage return sends the input line into its
// history. It logs every carriage return ("enter") and every prompt sent ("sent <text>") in the
// project's ".keys.log". A prompt dropped while starting is sent once the agent is ready; one
// that never goes is reported on the agent's tile.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, screenshot, showProject, startBackend, waitFor } from './harness.mjs';

const slowStartingCodex = String.raw`#!/bin/bash
stty raw -echo
ready="$PWD/.ready"; log="$PWD/.keys.log"
input=; history=; status=starting
draw() {
  # The cursor goes back after the typed text, as Codex keeps it.
  printf '\033[H\033[2J%s\342\200\272 %s\0337\r\n  %s\0338' "$history" "$input" "$status"
}
draw
while :; do
  if [ "$status" = starting ] && [ -e "$ready" ]; then status='model fake-1 ready'; draw; fi
  # bash's read turns a carriage return into a line feed: both are the Enter key.
  IFS= read -r -s -n 1 -d '' -t 0.05 key || continue
  case "$key" in
  $'\r' | $'\n')
    echo enter >> "$log"
    if [ "$status" != starting ] && [ -n "$input" ]; then
      echo "sent $input" >> "$log"
      history="$history"$'\342\200\272 '"$input"$'\r\n\r\n\342\200\242 Done.\r\n\r\n'
      input=; draw
    fi ;;
  '') ;;
  *) input="$input$key"; draw ;;
  esac
done
`;

let backend;
let browser;
let bin;
let alpha;
let beta;
let context;
let page;
let problems;

before(async () => {
  bin = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-send-bin-'));
  alpha = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-send-alpha-'));
  beta = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-send-beta-'));
  writeFileSync(path.join(bin, 'codex'), slowStartingCodex);
  chmodSync(path.join(bin, 'codex'), 0o755);
  backend = await startBackend({}, { env: { PATH: `${bin}:${process.env.PATH}` } });
  browser = await launchBrowser();
  ({ context, page, problems } = await openPage(browser, backend, { ide: true, viewport: { width: 1600, height: 900 } }));
  await showProject(page, alpha);
  await showProject(page, beta);
});

after(async () => {
  await context?.close();
  await browser?.close();
  await backend?.stop();
  for (const folder of [alpha, beta, bin]) if (folder) rmSync(folder, { recursive: true, force: true });
});

const keys = (project) => {
  const file = path.join(project, '.keys.log');
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
};

/** Launches Codex in `project` from the wall with `prompt`, sent automatically. */
async function launch(project, prompt) {
  await page.click('.mc-nav-btn[data-view="wall"]');
  await page.click(`.mc-group[data-project="${project}"] .mc-launch[data-provider="codex"]`);
  await page.waitForSelector('.mc-launch-modal');
  await page.fill('.mc-launch-text', prompt);
  await page.click('.mc-launch-modal [data-act="launch"]');
}

const tileState = (project) =>
  page.evaluate((folder) => {
    const tile = document.querySelector(`.mc-group[data-project="${folder}"] .mc-tile`);
    return tile ? [...tile.classList].find((name) => name.startsWith('state-')) ?? '' : '';
  }, project);

test('a first prompt whose carriage return came before the agent was ready is sent once it is', async () => {
  await launch(alpha, 'summarise the notes file');
  await waitFor(() => keys(alpha), (lines) => lines.length === 1, 'the dropped carriage return');
  assert.deepEqual(keys(alpha), ['enter']);
  writeFileSync(path.join(alpha, '.ready'), '');
  await waitFor(() => keys(alpha), (lines) => lines.includes('sent summarise the notes file'), 'the prompt sent');
  // The agent answers, then rests: the tick that sees it at rest sees the prompt gone, and sends
  // no further carriage return.
  await waitFor(() => tileState(alpha), (state) => state === 'state-working', 'the agent at work on its answer');
  await waitFor(() => tileState(alpha), (state) => state === 'state-idle', 'the agent at rest after its answer');
  assert.deepEqual(keys(alpha), ['enter', 'enter', 'sent summarise the notes file']);
  assert.equal(await page.$(`.mc-group[data-project="${alpha}"] .mc-tile-unsent`), null);
});

test('a first prompt that never goes is reported on the tile', async () => {
  await launch(beta, 'refactor the parser please');
  const notice = `.mc-group[data-project="${beta}"] .mc-tile .mc-tile-unsent`;
  await page.waitForSelector(notice, { timeout: 30000 });
  assert.equal(await page.textContent(notice), 'Prompt not sent: refactor the parser please');
  assert.deepEqual(keys(beta), ['enter', 'enter', 'enter', 'enter', 'enter']);
  await screenshot(page, 'mc-prompt-unsent');
  assert.deepEqual(problems, []);
});
