// The MCP servers tab and the vault tab of the memory modal in headless Chromium against the real
// back end. A stand-in MCP server on 127.0.0.1 answers `initialize` only with the right bearer
// token, a stand-in stdio server is a program on the back end's PATH, and a stand-in of the
// vault's Local REST API on 127.0.0.1 says whether the key it received is the right one. Servers
// are added, edited, switched, probed and deleted; the vault is linked, probed with a good and a
// bad key, and its key cleared; no reply to the page ever carries a token or a key; and both tabs
// are looked at in both themes and three languages.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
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

const MCP_TOKEN = 'mcp-tok-5b1e7c90d2';
const VAULT_KEY = 'vault-key-9f3a61c4e8';

let backend;
let browser;
let context;
let page;
let problems;
let scratch;
let project;
let mcpServer;
let vaultServer;
// What the stand-ins received, and every reply of the back end to the page.
const mcpRequests = [];
const vaultRequests = [];
const replies = [];

/** Listens on 127.0.0.1 at a free port. */
async function listenLocally(server) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server.address().port;
}

before(async () => {
  scratch = mkdtempSync(path.join(tmpdir(), 'tbk-e2e-ext-'));
  project = path.join(scratch, 'garden-notes');
  // The project folder is itself a vault.
  mkdirSync(path.join(project, '.obsidian'), { recursive: true });
  writeFileSync(path.join(project, 'README.md'), '# Garden notes\n');

  mcpServer = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      mcpRequests.push({ method: request.method, url: request.url, authorization: request.headers.authorization ?? null, body });
      if (request.headers.authorization !== `Bearer ${MCP_TOKEN}`) {
        response.writeHead(401, { 'Content-Type': 'application/json' }).end('{"error":"unauthorized"}');
        return;
      }
      const id = JSON.parse(body).id;
      response
        .writeHead(200, { 'Content-Type': 'application/json' })
        .end(JSON.stringify({ jsonrpc: '2.0', id, result: { protocolVersion: '2025-06-18', capabilities: {}, serverInfo: { name: 'stand-in', version: '1' } } }));
    });
  });
  vaultServer = createServer((request, response) => {
    vaultRequests.push({ method: request.method, url: request.url, authorization: request.headers.authorization ?? null });
    const authenticated = request.headers.authorization === `Bearer ${VAULT_KEY}`;
    response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ status: 'OK', authenticated }));
  });
  await listenLocally(mcpServer);
  await listenLocally(vaultServer);

  const bin = path.join(scratch, 'bin');
  mkdirSync(bin);
  // A stdio MCP server: the probe only looks for it on the PATH.
  writeProgram(bin, 'garden-mcp', 'while IFS= read -r line; do :; done');
  backend = await startBackend({}, { env: { PATH: `${bin}:${process.env.PATH}` } });
  browser = await launchBrowser();
  ({ context, page, problems } = await openPage(browser, backend, { ide: true }));
  page.on('response', async (response) => {
    if (new URL(response.url()).pathname !== '/invoke') return;
    try {
      replies.push(await response.text());
    } catch {
      // A reply the page navigated away from has no body left to read.
    }
  });
  page.on('dialog', (dialog) => void dialog.accept());
});

after(async () => {
  await context?.close();
  await browser?.close();
  await backend?.stop();
  await new Promise((resolve) => (mcpServer ? mcpServer.close(resolve) : resolve()));
  await new Promise((resolve) => (vaultServer ? vaultServer.close(resolve) : resolve()));
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

const mcpAddress = () => `http://127.0.0.1:${mcpServer.address().port}/mcp`;
const mcpState = () => page.textContent('#mcp-state');
const vaultState = () => page.textContent('#ob-state');
const toneOf = (selector) => page.getAttribute(selector, 'data-tone');
const rowNames = () => page.$$eval('.mcp-row .mcp-row-name', (names) => names.map((name) => name.textContent));
const row = (name) => page.locator('.mcp-row', { has: page.locator('.mcp-row-name', { hasText: new RegExp(`^${name}$`) }) });
const projectRef = () => ({ path: project, target: { kind: 'local' } });

/** Opens the project's memory from its agent pane, on the tab `tab`. */
async function openMemoryOn(tab) {
  if (await page.$('.memory-modal')) await closeModal();
  if (await page.evaluate(() => !document.querySelector('.mc-page').hidden)) await page.click('.mc-nav-btn[data-view="ide"]');
  await page.click('.agent-pane [data-action="memory"]');
  await page.waitForSelector('.memory-modal .memory-search');
  await page.click(`.memory-tab[data-tab="${tab}"]`);
}

async function closeModal() {
  await page.click('.memory-modal [data-act="close"]');
  await page.waitForSelector('.memory-modal', { state: 'detached' });
}

test('the MCP servers tab adds an HTTP server with a token and probes it against the stand-in', async () => {
  await showProject(page, project);
  await page.waitForSelector('.agent-pane [data-action="memory"]:not([disabled])', { state: 'attached' });
  await openMemoryOn('mcp');
  assert.equal(await page.isDisabled('#m-tab-mcp'), false);
  assert.equal(await page.isDisabled('#m-tab-vault'), false);
  await page.waitForSelector('#mcp-list');
  assert.equal(await page.textContent('#mcp-list'), 'No server declared.');

  await page.click('#mcp-add');
  await page.fill('#mcp-f-name', ' docs ');
  await page.selectOption('#mcp-f-transport', 'http');
  assert.equal(await page.isVisible('#mcp-f-command'), false);
  await page.fill('#mcp-f-url', mcpAddress());
  await page.fill('#mcp-f-token', MCP_TOKEN);
  await page.click('#mcp-f-save');
  await waitFor(mcpState, (text) => text === 'Saved.', 'save');
  assert.equal(await page.$('.mcp-form'), null);
  assert.deepEqual(await rowNames(), ['docs']);
  assert.equal(await row('docs').locator('.mcp-row-lock').count(), 1);
  assert.equal(await row('docs').locator('.mcp-row-summary').textContent(), mcpAddress());

  await row('docs').locator('.mcp-test').click();
  await waitFor(mcpState, (text) => text !== 'Testing…', 'probe');
  assert.equal(await mcpState(), 'docs: reachable.');
  assert.equal(await toneOf('#mcp-state'), 'success');
  const initialize = mcpRequests.at(-1);
  assert.equal(initialize.method, 'POST');
  assert.equal(initialize.authorization, `Bearer ${MCP_TOKEN}`);
  assert.equal(JSON.parse(initialize.body).method, 'initialize');

  // An edit with the token field left empty keeps the stored token: the probe still passes.
  await row('docs').locator('.mcp-edit').click();
  assert.equal(await page.inputValue('#mcp-f-token'), '');
  assert.equal(await page.getAttribute('#mcp-f-token', 'placeholder'), 'Token saved — leave empty to keep it');
  await page.selectOption('#mcp-f-scope', 'global');
  await page.click('#mcp-f-save');
  await waitFor(() => page.$('.mcp-form'), (form) => form === null, 'edit saved');
  assert.equal(await row('docs').locator('.mcp-row-global').textContent(), '· all projects');
  assert.equal(await row('docs').locator('.mcp-row-lock').count(), 1);
  await row('docs').locator('.mcp-test').click();
  await waitFor(mcpState, (text) => text === 'docs: reachable.', 'probe after edit');
  assert.equal(mcpRequests.at(-1).authorization, `Bearer ${MCP_TOKEN}`);

  // A wrong token: the stand-in refuses, and the tab says why.
  await row('docs').locator('.mcp-edit').click();
  await page.fill('#mcp-f-token', 'not-the-token');
  await page.click('#mcp-f-save');
  await waitFor(() => page.$('.mcp-form'), (form) => form === null, 'token changed');
  await row('docs').locator('.mcp-test').click();
  await waitFor(mcpState, (text) => text !== 'Testing…', 'refused probe');
  assert.equal(await mcpState(), 'docs: unreachable. réponse 401 Unauthorized');
  assert.equal(await toneOf('#mcp-state'), 'warning');
  await row('docs').locator('.mcp-edit').click();
  await page.fill('#mcp-f-token', MCP_TOKEN);
  await page.click('#mcp-f-save');
  await waitFor(() => page.$('.mcp-form'), (form) => form === null, 'token restored');
});

test('a stdio server: a refused name keeps the form, then the lines are read as arguments and variables', async () => {
  await openMemoryOn('mcp');
  await page.waitForSelector('.mcp-row');
  await page.click('#mcp-add');
  await page.fill('#mcp-f-name', 'garden server');
  await page.fill('#mcp-f-command', 'garden-mcp');
  await page.fill('#mcp-f-args', '--root\n\n   ./notes  \n\n');
  await page.fill('#mcp-f-env', 'KEY=value=more\n=orphan\nno equals\n  MODE =  read \n\n');
  await page.click('#mcp-f-save');
  await waitFor(mcpState, (text) => text.startsWith('Error'), 'refused name');
  assert.equal(await mcpState(), 'Error : nom invalide : lettres, chiffres, tiret et souligné uniquement');
  assert.equal(await toneOf('#mcp-state'), 'warning');
  assert.equal(await page.inputValue('#mcp-f-name'), 'garden server');
  assert.equal(await page.isDisabled('#mcp-f-save'), false);

  await page.fill('#mcp-f-name', 'garden');
  await page.click('#mcp-f-save');
  await waitFor(mcpState, (text) => text === 'Saved.', 'stdio saved');
  const listed = await invokeFromPage(page, 'mcp_list', { project: projectRef() });
  assert.equal(listed.ok, true, listed.error);
  const garden = listed.value.find((server) => server.name === 'garden');
  assert.deepEqual(
    { transport: garden.transport, command: garden.command, args: garden.args, env: garden.env, enabled: garden.enabled, global: garden.global },
    { transport: 'stdio', command: 'garden-mcp', args: ['--root', './notes'], env: { KEY: 'value=more', MODE: 'read' }, enabled: true, global: false },
  );
  assert.equal(await row('garden').locator('.mcp-row-summary').textContent(), 'garden-mcp --root ./notes');
  await row('garden').locator('.mcp-test').click();
  await waitFor(mcpState, (text) => text === 'garden: reachable.', 'stdio probe');

  // Switched off: the back end keeps it off, and the row shows it.
  await row('garden').locator('.mcp-on').uncheck();
  await waitFor(async () => (await invokeFromPage(page, 'mcp_list', { project: projectRef() })).value.find((s) => s.name === 'garden').enabled, (on) => on === false, 'switched off');
  assert.equal(await row('garden').locator('.mcp-on').isChecked(), false);
  assert.equal(await mcpState(), 'Saved.');
});

test('a delete asks, then removes the server and closes the open form', async () => {
  await openMemoryOn('mcp');
  await page.waitForSelector('.mcp-row');
  await page.click('#mcp-add');
  await page.fill('#mcp-f-name', 'scratch');
  await page.fill('#mcp-f-command', 'garden-mcp');
  await page.click('#mcp-f-save');
  await waitFor(rowNames, (names) => names.includes('scratch'), 'scratch added');
  await row('garden').locator('.mcp-edit').click();
  await row('scratch').locator('.mcp-del').click();
  await waitFor(rowNames, (names) => !names.includes('scratch'), 'scratch deleted');
  assert.equal(await page.$('.mcp-form'), null);
  assert.deepEqual(await rowNames(), ['docs', 'garden']);
});

test('the vault tab links the vault, probes it with a good and a bad key, refuses a bad port and clears the key', async () => {
  await openMemoryOn('vault');
  await page.waitForSelector('#ob-state:not(:empty)');
  assert.equal(await page.textContent('.vault-detected'), 'This folder is an Obsidian vault.');
  assert.equal(await vaultState(), 'Not configured: enter the plugin API key.');
  assert.equal(await page.isDisabled('#ob-clear'), true);
  assert.equal(await page.inputValue('#ob-port'), '27123');
  const probesBefore = vaultRequests.length;

  await page.check('#ob-enabled');
  await page.fill('#ob-port', String(vaultServer.address().port));
  await page.fill('#ob-token', VAULT_KEY);
  await page.click('#ob-save');
  await waitFor(vaultState, (text) => text === 'Vault reachable and authenticated.', 'good key');
  assert.equal(await toneOf('#ob-state'), 'success');
  assert.equal(vaultRequests.length, probesBefore + 1);
  assert.deepEqual(vaultRequests.at(-1), { method: 'GET', url: '/', authorization: `Bearer ${VAULT_KEY}` });
  assert.equal(await page.inputValue('#ob-token'), '');
  assert.equal(await page.getAttribute('#ob-token', 'placeholder'), 'Key stored. Leave empty to keep it.');
  assert.equal(await page.isChecked('#ob-enabled'), true);

  await page.fill('#ob-token', 'not-the-key');
  await page.click('#ob-save');
  await waitFor(vaultState, (text) => text === 'Vault reachable but key rejected.', 'bad key');
  assert.equal(await toneOf('#ob-state'), 'warning');
  await page.fill('#ob-token', VAULT_KEY);
  await page.click('#ob-save');
  await waitFor(vaultState, (text) => text === 'Vault reachable and authenticated.', 'key restored');

  // A port above the range fails in the command's decoding, and the form keeps it.
  await page.fill('#ob-port', '65536');
  await page.click('#ob-save');
  await waitFor(vaultState, (text) => text.startsWith('Error : '), 'port refused');
  assert.equal(await toneOf('#ob-state'), 'warning');
  assert.equal(await page.inputValue('#ob-port'), '65536');
  assert.equal(await page.isDisabled('#ob-save'), false);
  const stored = await invokeFromPage(page, 'obsidian_get_settings', { project: projectRef() });
  assert.equal(stored.value.port, vaultServer.address().port);

  // Port 0 and an emptied field both save the default port.
  for (const typed of ['0', '']) {
    await page.fill('#ob-port', typed);
    await page.click('#ob-save');
    await waitFor(() => page.inputValue('#ob-port'), (port) => port === '27123', `port ${JSON.stringify(typed)}`);
    assert.equal((await invokeFromPage(page, 'obsidian_get_settings', { project: projectRef() })).value.port, 27123);
  }
  await page.fill('#ob-port', String(vaultServer.address().port));
  await page.click('#ob-save');
  await waitFor(vaultState, (text) => text === 'Vault reachable and authenticated.', 'port restored');

  await page.click('#ob-test');
  await waitFor(() => vaultRequests.length, (count) => count > 0 && vaultRequests.at(-1).authorization === `Bearer ${VAULT_KEY}`, 'test connection');
  await waitFor(vaultState, (text) => text === 'Vault reachable and authenticated.', 'test connection state');

  await page.click('#ob-clear');
  await waitFor(vaultState, (text) => text === 'Key cleared and connection disabled.', 'cleared');
  assert.equal(await page.isChecked('#ob-enabled'), false);
  assert.equal(await page.isDisabled('#ob-clear'), true);
  assert.equal(await page.getAttribute('#ob-token', 'placeholder'), 'Paste the Local REST API plugin key');
  const cleared = await invokeFromPage(page, 'obsidian_get_settings', { project: projectRef() });
  assert.deepEqual({ enabled: cleared.value.enabled, hasToken: cleared.value.hasToken }, { enabled: false, hasToken: false });

  // Linked again for the pictures below.
  await page.check('#ob-enabled');
  await page.fill('#ob-token', VAULT_KEY);
  await page.click('#ob-save');
  await waitFor(vaultState, (text) => text === 'Vault reachable and authenticated.', 'linked again');
});

test('no reply to the page carried a token or a vault key', () => {
  assert.ok(replies.length > 0);
  const leaks = replies.filter((reply) => reply.includes(MCP_TOKEN) || reply.includes(VAULT_KEY) || reply.includes('not-the-key'));
  assert.deepEqual(leaks, []);
});

test('both tabs are in words, in both themes and three languages', async () => {
  const mcpKey = /\bmcp\.[A-Za-z][\w.]*/g;
  for (const theme of ['dark', 'light']) {
    if (await page.$('.memory-modal')) await closeModal();
    await setTheme(page, theme);
    for (const locale of ['en', 'fr', 'es']) {
      if (await page.$('.memory-modal')) await closeModal();
      await setLanguage(page, locale);
      await openMemoryOn('mcp');
      await page.waitForSelector('.mcp-row');
      await row('docs').locator('.mcp-test').click();
      await waitFor(() => toneOf('#mcp-state'), (tone) => tone === 'success', `mcp probe ${locale} ${theme}`);
      await row('garden').locator('.mcp-edit').click();
      const mcpText = await page.innerText('.memory-modal');
      assert.deepEqual(mcpText.match(mcpKey) ?? [], [], `mcp ${locale} ${theme}`);
      assert.deepEqual(await rawKeys(page, '.memory-modal'), [], `mcp ${locale} ${theme}`);
      assert.deepEqual(await clipped(page, '.memory-tab, #mcp-add, #mcp-f-save, #mcp-f-cancel, .mcp-field .field-label'), [], `mcp ${locale} ${theme}`);
      await screenshot(page, `memory-mcp-${locale}-${theme}`);

      await page.click('.memory-tab[data-tab="vault"]');
      await waitFor(() => toneOf('#ob-state'), (tone) => tone === 'success', `vault probe ${locale} ${theme}`);
      assert.deepEqual(await rawKeys(page, '.memory-modal'), [], `vault ${locale} ${theme}`);
      assert.deepEqual(await clipped(page, '.memory-tab, #ob-save, #ob-test, #ob-clear, .vault-field .field-label'), [], `vault ${locale} ${theme}`);
      await screenshot(page, `memory-vault-${locale}-${theme}`);
    }
  }
  await closeModal();
  await setLanguage(page, 'en');
  assert.deepEqual(problems, []);
});
