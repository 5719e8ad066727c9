import { afterEach, describe, expect, it, vi } from 'vitest';

// A locale change saves the settings file; here it saves nowhere.
vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import { createApi, type McpServerView, type ProjectRef } from '../../shared/api.ts';
import { setLocale } from '../../shared/i18n.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import { createFakeTransport } from '../../testing/fake-transport.ts';
import { createMcpTab } from './mcp-tab.ts';

const PROJECT: ProjectRef = { path: '/home/me/app', target: { kind: 'wsl', distro: 'Debian' } };

const STDIO: McpServerView = {
  id: 3,
  global: false,
  name: 'files',
  transport: 'stdio',
  command: 'npx',
  args: ['-y', '@scope/files-mcp'],
  env: { ROOT: '/data', MODE: 'a=b' },
  url: '',
  hasToken: false,
  enabled: true,
};
const HTTP: McpServerView = {
  id: 9,
  global: true,
  name: 'docs',
  transport: 'http',
  command: '',
  args: [],
  env: {},
  url: 'http://127.0.0.1:4100/mcp',
  hasToken: true,
  enabled: false,
};

type Handler = (args: Record<string, unknown>) => unknown;

/** A registry that answers as the back end does: every change returns the whole list. */
function setup(initial: McpServerView[] = [STDIO, HTTP], overrides: Record<string, Handler> = {}) {
  let servers = initial.map((server) => ({ ...server }));
  let nextId = 100;
  const handlers: Record<string, Handler> = {
    mcp_list: () => servers,
    mcp_upsert: (args) => {
      const input = args.input as Record<string, unknown>;
      const { token, ...rest } = input;
      const id = typeof input.id === 'number' ? input.id : nextId++;
      const before = servers.find((server) => server.id === id);
      const saved = { ...(rest as unknown as McpServerView), id, hasToken: token !== undefined ? token !== '' : (before?.hasToken ?? false) };
      servers = before ? servers.map((server) => (server.id === id ? saved : server)) : [...servers, saved];
      return servers;
    },
    mcp_delete: (args) => (servers = servers.filter((server) => server.id !== args.id)),
    mcp_set_enabled: (args) => (servers = servers.map((server) => (server.id === args.id ? { ...server, enabled: args.enabled as boolean } : server))),
    mcp_probe: () => ({ reachable: true, error: null }),
    ...overrides,
  };
  const fake = createFakeTransport((cmd, args) => {
    const handler = handlers[cmd];
    if (!handler) throw `no fake for ${cmd}`;
    return handler(args);
  });
  const host = document.createElement('div');
  document.body.appendChild(host);
  const questions: string[] = [];
  let consent = true;
  const globals = trackGlobalListeners();
  const tab = createMcpTab(host, PROJECT, {
    backend: createApi(fake.transport),
    confirm: (question) => {
      questions.push(question);
      return consent;
    },
  });
  const $ = <T extends HTMLElement = HTMLElement>(selector: string): T => host.querySelector(selector) as T;
  const row = (id: number) => $(`.mcp-row[data-mcp-id="${id}"]`);
  const calls = (cmd: string) => fake.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  const state = () => ({ text: $('#mcp-state').textContent, tone: $('#mcp-state').dataset.tone });
  const names = () => [...host.querySelectorAll('.mcp-row-name')].map((element) => element.textContent);
  const fill = (id: string, value: string) => {
    const element = $<HTMLInputElement>(`#${id}`);
    element.value = value;
    element.dispatchEvent(new Event('change', { bubbles: true }));
  };
  return { host, tab, fake, $, row, calls, state, names, fill, questions, globals, refuse: () => (consent = false), servers: () => servers };
}

/** Lets the fake commands answer. */
const settle = async () => {
  for (let turn = 0; turn < 5; turn++) await Promise.resolve();
};

const opened: { dispose(): void }[] = [];
afterEach(async () => {
  for (const tab of opened.splice(0)) tab.dispose();
  document.body.innerHTML = '';
  await setLocale('en');
});

async function openTab(...args: Parameters<typeof setup>) {
  const context = setup(...args);
  opened.push(context.tab);
  await settle();
  return context;
}

describe('MCP servers tab: opening', () => {
  it('shows the loading text, then the list of the project it was given', async () => {
    const context = setup();
    opened.push(context.tab);
    expect(context.host.textContent).toBe('Loading…');
    await settle();
    expect(context.calls('mcp_list')).toEqual([{ project: PROJECT }]);
    expect(context.names()).toEqual(['files', 'docs']);
    expect(context.$('.mcp-form-area').childElementCount).toBe(0);
  });

  it('draws each row from the server: state, name, transport, scope, lock and summary', async () => {
    const { row } = await openTab();
    const stdio = row(3);
    expect(stdio.querySelector<HTMLInputElement>('.mcp-on')!.checked).toBe(true);
    expect(stdio.querySelector('.mcp-row-transport')!.textContent).toBe('stdio');
    expect(stdio.querySelector('.mcp-row-global')).toBeNull();
    expect(stdio.querySelector('.mcp-row-lock')).toBeNull();
    expect(stdio.querySelector('.mcp-row-summary')!.textContent).toBe('npx -y @scope/files-mcp');
    const http = row(9);
    expect(http.querySelector<HTMLInputElement>('.mcp-on')!.checked).toBe(false);
    expect(http.querySelector('.mcp-row-global')!.textContent).toBe('· all projects');
    expect(http.querySelector('.mcp-row-lock svg')).not.toBeNull();
    expect(http.querySelector('.mcp-row-summary')!.textContent).toBe('http://127.0.0.1:4100/mcp');
  });

  it('inserts names and addresses as text, never as markup', async () => {
    const { row } = await openTab([{ ...HTTP, name: '<img src=x onerror=alert(1)>', url: 'http://127.0.0.1/"><b>x</b>' }]);
    expect(row(9).querySelector('img, b')).toBeNull();
    expect(row(9).querySelector('.mcp-row-name')!.textContent).toBe('<img src=x onerror=alert(1)>');
    expect(row(9).querySelector('.mcp-row-summary')!.getAttribute('title')).toBe('http://127.0.0.1/"><b>x</b>');
  });

  it('with no server says so, and the add button still opens a form', async () => {
    const { host, $ } = await openTab([]);
    expect($('#mcp-list').textContent).toBe('No server declared.');
    $('#mcp-add').click();
    expect(host.querySelector('#mcp-f-name')).not.toBeNull();
  });

  it('a failed listing shows the error line and nothing else', async () => {
    const { host } = await openTab([], { mcp_list: () => Promise.reject('verrou projects.db indisponible') });
    expect(host.textContent).toBe('Error : verrou projects.db indisponible');
    expect(host.querySelector('#mcp-add')).toBeNull();
  });

  it('leaves nothing behind once disposed', async () => {
    const { host, tab, globals, $ } = await openTab();
    $('#mcp-add').click();
    tab.dispose();
    expectLeftNothing(host, globals);
  });
});

describe('MCP servers tab: row actions', () => {
  it('the check box switches the server and shows the returned list', async () => {
    const { row, calls, state } = await openTab();
    const box = row(9).querySelector<HTMLInputElement>('.mcp-on')!;
    box.click();
    await settle();
    expect(calls('mcp_set_enabled')).toEqual([{ project: PROJECT, id: 9, enabled: true }]);
    expect(row(9).querySelector<HTMLInputElement>('.mcp-on')!.checked).toBe(true);
    expect(state()).toEqual({ text: 'Saved.', tone: 'neutral' });
  });

  it('a refused switch warns and leaves the box as the user set it, until the next drawing', async () => {
    const { row, state, $ } = await openTab(undefined, { mcp_set_enabled: () => Promise.reject('verrou projects.db indisponible') });
    row(3).querySelector<HTMLInputElement>('.mcp-on')!.click();
    await settle();
    expect(state()).toEqual({ text: 'Error : verrou projects.db indisponible', tone: 'warning' });
    expect(row(3).querySelector<HTMLInputElement>('.mcp-on')!.checked).toBe(false);
    // A save redraws the list from the back end, where the server is still on.
    $('#mcp-add').click();
    $<HTMLInputElement>('#mcp-f-name').value = 'other';
    $('#mcp-f-save').click();
    await settle();
    expect(row(3).querySelector<HTMLInputElement>('.mcp-on')!.checked).toBe(true);
  });

  it.each<[string, () => unknown, string, string]>([
    ['reachable', () => ({ reachable: true, error: null }), 'docs: reachable.', 'success'],
    ['unreachable, with the reason', () => ({ reachable: false, error: 'réponse 401 Unauthorized' }), 'docs: unreachable. réponse 401 Unauthorized', 'warning'],
    ['a failed command', () => Promise.reject('Query returned no rows'), 'Error : Query returned no rows', 'warning'],
  ])('the test button probes the stored server: %s', async (_name, answer, text, tone) => {
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const { row, calls, state } = await openTab(undefined, { mcp_probe: () => gate.then(answer) });
    row(9).querySelector<HTMLElement>('.mcp-test')!.click();
    await settle();
    expect(state()).toEqual({ text: 'Testing…', tone: 'neutral' });
    release();
    await settle();
    expect(calls('mcp_probe')).toEqual([{ project: PROJECT, id: 9 }]);
    expect(state()).toEqual({ text, tone });
  });

  it('delete asks first; a refusal calls nothing', async () => {
    const { row, calls, questions, refuse, names } = await openTab();
    refuse();
    row(9).querySelector<HTMLElement>('.mcp-del')!.click();
    await settle();
    expect(questions).toEqual(['Delete server “docs”?']);
    expect(calls('mcp_delete')).toEqual([]);
    expect(names()).toEqual(['files', 'docs']);
  });

  it('a consented delete closes any open form, keeps the state line and shows the returned list', async () => {
    const { row, calls, $, state, names } = await openTab();
    row(3).querySelector<HTMLElement>('.mcp-test')!.click();
    await settle();
    // The form is for another server than the one deleted.
    row(3).querySelector<HTMLElement>('.mcp-edit')!.click();
    row(9).querySelector<HTMLElement>('.mcp-del')!.click();
    await settle();
    expect(calls('mcp_delete')).toEqual([{ project: PROJECT, id: 9 }]);
    expect(names()).toEqual(['files']);
    expect($('.mcp-form-area').childElementCount).toBe(0);
    expect(state()).toEqual({ text: 'files: reachable.', tone: 'success' });
  });

  it('a failed delete warns and keeps the row', async () => {
    const { row, state, names } = await openTab(undefined, { mcp_delete: () => Promise.reject('disk I/O error') });
    row(9).querySelector<HTMLElement>('.mcp-del')!.click();
    await settle();
    expect(state()).toEqual({ text: 'Error : disk I/O error', tone: 'warning' });
    expect(names()).toEqual(['files', 'docs']);
  });
});

describe('MCP servers tab: the form', () => {
  it('opens on a server with its values, the token field empty, and the section of its transport', async () => {
    const { row, $ } = await openTab();
    row(3).querySelector<HTMLElement>('.mcp-edit')!.click();
    expect($<HTMLInputElement>('#mcp-f-name').value).toBe('files');
    expect($<HTMLSelectElement>('#mcp-f-transport').value).toBe('stdio');
    expect($<HTMLSelectElement>('#mcp-f-scope').value).toBe('project');
    expect($<HTMLInputElement>('#mcp-f-command').value).toBe('npx');
    expect($<HTMLTextAreaElement>('#mcp-f-args').value).toBe('-y\n@scope/files-mcp');
    expect($<HTMLTextAreaElement>('#mcp-f-env').value).toBe('ROOT=/data\nMODE=a=b');
    expect($('#mcp-f-stdio').hidden).toBe(false);
    expect($('#mcp-f-net').hidden).toBe(true);
    expect($<HTMLInputElement>('#mcp-f-token').placeholder).toBe('Optional');

    row(9).querySelector<HTMLElement>('.mcp-edit')!.click();
    expect(document.querySelectorAll('.mcp-form')).toHaveLength(1);
    expect($<HTMLSelectElement>('#mcp-f-scope').value).toBe('global');
    expect($<HTMLInputElement>('#mcp-f-url').value).toBe('http://127.0.0.1:4100/mcp');
    expect($<HTMLInputElement>('#mcp-f-token').value).toBe('');
    expect($<HTMLInputElement>('#mcp-f-token').placeholder).toBe('Token saved — leave empty to keep it');
    expect($('#mcp-f-stdio').hidden).toBe(true);
    expect($('#mcp-f-net').hidden).toBe(false);
  });

  it('the transport choice swaps the sections and keeps what the hidden one holds', async () => {
    const { $, fill } = await openTab();
    $('#mcp-add').click();
    fill('mcp-f-command', 'my-server');
    fill('mcp-f-transport', 'sse');
    expect([$('#mcp-f-stdio').hidden, $('#mcp-f-net').hidden]).toEqual([true, false]);
    fill('mcp-f-transport', 'stdio');
    expect([$('#mcp-f-stdio').hidden, $('#mcp-f-net').hidden]).toEqual([false, true]);
    expect($<HTMLInputElement>('#mcp-f-command').value).toBe('my-server');
  });

  it('saves a new server from the fields, closes the form and shows the returned list', async () => {
    const { $, fill, calls, names, state } = await openTab();
    $('#mcp-add').click();
    fill('mcp-f-name', '  search  ');
    fill('mcp-f-command', ' node ');
    fill('mcp-f-args', 'server.js\n\n  --quiet \n');
    fill('mcp-f-env', 'A=1\n=orphan\nnothing\nB = x=y ');
    fill('mcp-f-url', ' typed then hidden ');
    $('#mcp-f-save').click();
    await settle();
    expect(calls('mcp_upsert')).toEqual([
      {
        project: PROJECT,
        input: { global: false, name: 'search', transport: 'stdio', command: 'node', args: ['server.js', '--quiet'], env: { A: '1', B: 'x=y' }, url: 'typed then hidden', enabled: true },
      },
    ]);
    expect('id' in (calls('mcp_upsert')[0]!.input as object)).toBe(false);
    expect($('.mcp-form-area').childElementCount).toBe(0);
    expect(names()).toEqual(['files', 'docs', 'search']);
    expect(state()).toEqual({ text: 'Saved.', tone: 'neutral' });
  });

  it('an edit with an empty token keeps the stored one and sends the enabled state the form was opened with', async () => {
    const { row, $, fill, calls } = await openTab();
    row(9).querySelector<HTMLElement>('.mcp-edit')!.click();
    // Switching the server on meanwhile leaves the open form as it was.
    row(9).querySelector<HTMLInputElement>('.mcp-on')!.click();
    await settle();
    expect($('#mcp-f-name')).not.toBeNull();
    fill('mcp-f-url', 'http://127.0.0.1:4200/mcp');
    $('#mcp-f-save').click();
    await settle();
    const input = calls('mcp_upsert')[0]!.input as Record<string, unknown>;
    expect(input).toEqual({ id: 9, global: true, name: 'docs', transport: 'http', command: '', args: [], env: {}, url: 'http://127.0.0.1:4200/mcp', enabled: false });
    expect('token' in input).toBe(false);
    expect(row(9).querySelector('.mcp-row-lock svg')).not.toBeNull();
  });

  it('a refused save warns, keeps the form and its values, and enables save again', async () => {
    const refusal = 'nom invalide : lettres, chiffres, tiret et souligné uniquement';
    const { $, fill, state, calls } = await openTab(undefined, { mcp_upsert: () => Promise.reject(refusal) });
    $('#mcp-add').click();
    fill('mcp-f-name', 'my server');
    fill('mcp-f-token', 'tok');
    const save = $<HTMLButtonElement>('#mcp-f-save');
    save.click();
    expect(save.disabled).toBe(true);
    // A second click while the first save runs sends nothing more.
    save.click();
    await settle();
    expect(calls('mcp_upsert')).toHaveLength(1);
    expect(state()).toEqual({ text: `Error : ${refusal}`, tone: 'warning' });
    expect($<HTMLInputElement>('#mcp-f-name').value).toBe('my server');
    expect($<HTMLInputElement>('#mcp-f-token').value).toBe('tok');
    expect(save.disabled).toBe(false);
  });

  it('cancel empties the form area', async () => {
    const { $ } = await openTab();
    $('#mcp-add').click();
    $('#mcp-f-cancel').click();
    expect($('.mcp-form-area').childElementCount).toBe(0);
  });

  it('a new locale relabels the tab and the form, and keeps what was typed', async () => {
    const { tab, $, row, fill } = await openTab();
    row(9).querySelector<HTMLElement>('.mcp-edit')!.click();
    fill('mcp-f-name', 'typed');
    await setLocale('fr');
    tab.rerenderLabels();
    expect($('#mcp-add').textContent).toBe('Ajouter un serveur');
    expect($('label[for="mcp-f-name"] .field-label').textContent).toBe('Nom');
    expect($<HTMLSelectElement>('#mcp-f-scope').selectedOptions[0]!.textContent).toBe('Tous les projets');
    expect($<HTMLInputElement>('#mcp-f-token').placeholder).toBe('Jeton enregistré — laisser vide pour le conserver');
    expect(row(9).querySelector('.mcp-row-global')!.textContent).toBe('· tous les projets');
    expect($<HTMLInputElement>('#mcp-f-name').value).toBe('typed');
  });
});
