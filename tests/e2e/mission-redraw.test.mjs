// Mission Control against a stand-in "claude" that redraws the way Claude Code does: a while
// after it reads an answer, and at the terminal's new width after every resize (the stand-in is
// tests/mission/data/redrawing_claude.py; it logs every key it takes and for which prompt).
// Opening the queue tab mounts the agent's terminal at another size; the human's answer, given
// from the keyboard, must still reach the prompt once, and must not reach the next one. Under
// the broad level, prompts in a row that read alike are each answered once.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { invokeFromPage, launchBrowser, openPage, showProject, startBackend, waitFor, writeProgram } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const standIn = path.resolve(here, '../mission/data/redrawing_claude.py');

let browser;
const folders = [];

/** A back end of its own whose "claude" is the stand-in with these prompts, and a project: the
 *  back end, the project and a reader of the stand-in's key log. */
async function withStandIn(delayMs, prompts) {
  const bin = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-redraw-bin-'));
  const project = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-redraw-project-'));
  folders.push(bin, project);
  const script = path.join(bin, 'script.json');
  const log = path.join(bin, 'keys.log');
  writeFileSync(script, JSON.stringify({ delay_ms: delayMs, prompts }));
  writeProgram(bin, 'claude', `exec /usr/bin/python3 '${standIn}' '${script}' '${log}'`);
  const backend = await startBackend({}, { env: { PATH: `${bin}:${process.env.PATH}` } });
  const readLog = () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
  return { backend, project, log: readLog };
}

const bash = (command, about) => ({ kind: 'bash', command, about });
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
});

async function launchClaude(page, project) {
  await showProject(page, project);
  await page.evaluate((folder) => window.dispatchEvent(new CustomEvent('mc:new-agent', {
    detail: { project: folder, provider: 'claude', prompt: '', submit: false },
  })), project);
}

test('an answer from the queue reaches the prompt the queue terminal redrew, once, and not the next one', async () => {
  const { backend, project, log } = await withStandIn(500, [bash('cat /etc/hostname', 'Show the host name'), bash('git push origin main', 'Publish the branch')]);
  const { context, page, problems } = await openPage(browser, backend, { ide: true, viewport: { width: 1600, height: 1000 } });
  try {
    await launchClaude(page, project);
    await waitFor(log, (lines) => lines.includes('shown 0'), 'the first prompt');
    await page.click('.mc-nav-btn[data-view="wall"]');
    await page.click('.mc-tab[data-tab="queue"]');
    await page.waitForSelector('.mc-card');
    assert.equal(await page.textContent('.mc-card .mc-card-action'), 'Bash(cat /etc/hostname)');
    // The queue's terminal has its own size: the agent redraws its box at that width.
    await page.waitForSelector('.mc-queue-term .xterm');
    const queueText = () => page.evaluate(() => [...document.querySelectorAll('.mc-queue-term .xterm-rows > div')].map((row) => row.textContent).join('\n'));
    await waitFor(queueText, (text) => text.includes('Do you want to proceed?'), 'the prompt in the queue terminal');
    await pause(500);

    // Every change of the queue's cards, from here on.
    await page.evaluate(() => {
      const cards = () => [...document.querySelectorAll('.mc-card .mc-card-action')].map((node) => node.textContent).join(',');
      window.__cardsSeen = [cards()];
      new MutationObserver(() => {
        const now = cards();
        if (now !== window.__cardsSeen.at(-1)) window.__cardsSeen.push(now);
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    // "a": approve and remember. Neither the rule it learns nor the queue may take the prompt
    // still on screen for a new one while the agent takes its time to redraw.
    await page.keyboard.press('a');
    await waitFor(log, (lines) => lines.includes('shown 1'), 'the next prompt');
    await page.waitForSelector('.mc-card.denied');
    assert.equal(await page.textContent('.mc-card .mc-card-action'), 'Bash(git push origin main)');
    await pause(1500);
    assert.deepEqual(log(), ['shown 0', 'answer 0 1', 'shown 1']);
    const seen = await page.evaluate(() => window.__cardsSeen.filter((cards) => cards !== ''));
    assert.deepEqual(seen, ['Bash(cat /etc/hostname)', 'Bash(git push origin main)']);
    // The key was the human's, typed into the prompt the human saw.
    const audit = (await invokeFromPage(page, 'mc_list_audit', { filter: {} })).value;
    assert.deepEqual(audit.map((entry) => [entry.source, entry.keystroke_sent]), [['human', '1']]);
    assert.equal(await page.locator('.mc-card').count(), 1);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await backend.stop();
  }
});

test('under the broad level, prompts in a row that read alike are each answered once', async () => {
  const { backend, project, log } = await withStandIn(100, [bash('npm test', 'Run the tests'), bash('npm test', 'Run the tests'), bash('npm test', 'Run the tests')]);
  const { context, page, problems } = await openPage(browser, backend, { ide: true, viewport: { width: 1600, height: 1000 } });
  try {
    assert.equal((await invokeFromPage(page, 'mc_set_auto_level', { level: 'broad' })).ok, true);
    await launchClaude(page, project);
    await waitFor(log, (lines) => lines.includes('answer 2 1'), 'the third answer');
    await pause(1000);
    assert.deepEqual(log(), ['shown 0', 'answer 0 1', 'shown 1', 'answer 1 1', 'shown 2', 'answer 2 1']);
    assert.equal((await invokeFromPage(page, 'mc_list_queue')).value.items.length, 0);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await backend.stop();
  }
});

test('remembering the same answer twice tells that the rule already exists', async () => {
  const { backend, project, log } = await withStandIn(100, [bash('npm test', 'Run the tests'), bash('npm test', 'Run the tests')]);
  const { context, page, problems } = await openPage(browser, backend, { ide: true, viewport: { width: 1600, height: 1000 } });
  try {
    // With the kill switch on, the rule learned from the first answer does not answer the second.
    assert.equal((await invokeFromPage(page, 'mc_set_kill_switch', { on: true })).ok, true);
    await launchClaude(page, project);
    await page.click('.mc-nav-btn[data-view="wall"]');
    await page.click('.mc-tab[data-tab="queue"]');
    await page.waitForSelector('.mc-card');
    await page.keyboard.press('a');
    await waitFor(log, (lines) => lines.includes('shown 1'), 'the second prompt');
    await waitFor(() => page.locator('.mc-card').count(), (count) => count === 1, 'the second card');
    assert.equal(await page.locator('.mc-notice').isVisible(), false);
    await page.keyboard.press('a');
    await waitFor(log, (lines) => lines.includes('answer 1 1'), 'the second answer');
    await page.waitForSelector('.mc-notice:visible');
    assert.equal((await page.textContent('.mc-notice')).trim().startsWith('Answered; this rule already exists.'), true);
    assert.equal((await invokeFromPage(page, 'mc_list_policies')).value.length, 1);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await backend.stop();
  }
});
