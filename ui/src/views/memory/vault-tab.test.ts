import { afterEach, describe, expect, it } from 'vitest';
import { createApi, type ObsidianProbeResult, type ObsidianSettingsView, type ProjectRef } from '../../shared/api.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import { createFakeTransport } from '../../testing/fake-transport.ts';
import { renderVaultTab } from './vault-tab.ts';

const PROJECT: ProjectRef = { path: '/home/me/notes', target: { kind: 'local' } };
const UNLINKED: ObsidianSettingsView = { enabled: false, scheme: 'http', host: '127.0.0.1', port: 27123, hasToken: false, vaultDetected: false };
const OK: ObsidianProbeResult = { configured: true, reachable: true, authenticated: true, error: null };

type Handler = (args: Record<string, unknown>) => unknown;

/** A vault link kept as the back end keeps it: the key is stored, the view only says so. */
function setup(initial: Partial<ObsidianSettingsView> = {}, overrides: Record<string, Handler> = {}) {
  let view = { ...UNLINKED, ...initial };
  const handlers: Record<string, Handler> = {
    obsidian_get_settings: () => view,
    obsidian_set_settings: (args) => {
      const input = args.input as Record<string, unknown>;
      view = {
        ...view,
        enabled: input.enabled as boolean,
        scheme: (input.scheme as string) ?? view.scheme,
        port: (input.port as number) ?? view.port,
        hasToken: view.hasToken || typeof input.token === 'string',
      };
      return view;
    },
    obsidian_clear_token: () => (view = { ...view, enabled: false, hasToken: false }),
    obsidian_probe: () => (view.hasToken ? OK : { configured: false, reachable: false, authenticated: false, error: null }),
    ...overrides,
  };
  const fake = createFakeTransport((cmd, args) => {
    const handler = handlers[cmd];
    if (!handler) throw `no fake for ${cmd}`;
    return handler(args);
  });
  const host = document.createElement('div');
  document.body.appendChild(host);
  const globals = trackGlobalListeners();
  const tab = renderVaultTab(host, PROJECT, createApi(fake.transport));
  opened.push(tab);
  const $ = <T extends HTMLElement = HTMLElement>(selector: string): T => host.querySelector(selector) as T;
  const calls = (cmd: string) => fake.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  const state = () => ({ text: $('#ob-state').textContent, tone: $('#ob-state').dataset.tone });
  return { host, tab, fake, $, calls, state, globals };
}

const settle = async () => {
  for (let turn = 0; turn < 8; turn++) await Promise.resolve();
};

const opened: { dispose(): void }[] = [];
afterEach(() => {
  for (const tab of opened.splice(0)) tab.dispose();
  document.body.innerHTML = '';
});

describe('vault tab: rendering', () => {
  it('without a key shows the stored link, sends no probe and keeps Clear key off', async () => {
    const context = setup({ scheme: 'https', port: 27124 });
    expect(context.host.textContent).toBe('Loading…');
    await settle();
    const { $, calls, state } = context;
    expect(calls('obsidian_get_settings')).toEqual([{ project: PROJECT }]);
    expect(calls('obsidian_probe')).toEqual([]);
    expect($<HTMLInputElement>('#ob-enabled').checked).toBe(false);
    expect($<HTMLSelectElement>('#ob-scheme').value).toBe('https');
    expect($<HTMLInputElement>('#ob-port').value).toBe('27124');
    expect($<HTMLInputElement>('#ob-token').value).toBe('');
    expect($<HTMLInputElement>('#ob-token').placeholder).toBe('Paste the Local REST API plugin key');
    expect($<HTMLButtonElement>('#ob-clear').disabled).toBe(true);
    expect($('.vault-detected')).toBeNull();
    expect(state()).toEqual({ text: 'Not configured: enter the plugin API key.', tone: 'neutral' });
  });

  it('with a stored key probes at once and says the key is kept', async () => {
    const { $, calls, state } = setup({ enabled: true, hasToken: true, vaultDetected: true });
    await settle();
    expect(calls('obsidian_probe')).toEqual([{ project: PROJECT }]);
    expect($<HTMLInputElement>('#ob-token').placeholder).toBe('Key stored. Leave empty to keep it.');
    expect($<HTMLButtonElement>('#ob-clear').disabled).toBe(false);
    expect($('.vault-detected')!.textContent).toBe('This folder is an Obsidian vault.');
    expect(state()).toEqual({ text: 'Vault reachable and authenticated.', tone: 'success' });
  });

  it.each<[string, () => unknown, string, string]>([
    ['a closed vault', () => ({ configured: true, reachable: false, authenticated: false, error: 'connexion refusée' }), 'Vault unreachable. Is Obsidian running, with the Local REST API plugin enabled on this port?', 'warning'],
    ['a wrong key', () => ({ configured: true, reachable: true, authenticated: false, error: 'réponse 401 Unauthorized' }), 'Vault reachable but key rejected.', 'warning'],
    ['a failed command', () => Promise.reject('verrou projects.db indisponible'), 'Error : verrou projects.db indisponible', 'warning'],
  ])('Test connection tells %s', async (_name, answer, text, tone) => {
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const { $, state } = setup({ hasToken: true }, { obsidian_probe: () => gate.then(answer) });
    await settle();
    expect(state()).toEqual({ text: 'Testing...', tone: 'neutral' });
    release();
    await settle();
    expect(state()).toEqual({ text, tone });
    $('#ob-test').click();
    expect(state()).toEqual({ text: 'Testing...', tone: 'neutral' });
  });

  it('a failed read shows the error and nothing else', async () => {
    const { host } = setup({}, { obsidian_get_settings: () => Promise.reject('verrou projects.db indisponible') });
    await settle();
    expect(host.textContent).toBe('Error : verrou projects.db indisponible');
    expect(host.querySelector('#ob-save')).toBeNull();
  });

  it('leaves nothing behind once disposed', async () => {
    const { host, tab, globals } = setup({ hasToken: true });
    await settle();
    tab.dispose();
    expectLeftNothing(host, globals);
  });
});

describe('vault tab: save and clear', () => {
  const fill = (host: HTMLElement, id: string, value: string) => {
    (host.querySelector(`#${id}`) as HTMLInputElement).value = value;
  };

  it.each<[string, string, string, Record<string, unknown>]>([
    ['a key and a port', '27125', ' the-key ', { enabled: true, scheme: 'https', port: 27125, token: 'the-key' }],
    ['an emptied port and no key', '', '', { enabled: true, scheme: 'https', port: 27123 }],
    ['port 0', '0', '', { enabled: true, scheme: 'https', port: 27123 }],
  ])('saves %s, then reads the link anew', async (_name, port, token, input) => {
    const { host, $, calls } = setup();
    await settle();
    $<HTMLInputElement>('#ob-enabled').checked = true;
    $<HTMLSelectElement>('#ob-scheme').value = 'https';
    fill(host, 'ob-port', port);
    fill(host, 'ob-token', token);
    $('#ob-save').click();
    await settle();
    expect(calls('obsidian_set_settings')).toStrictEqual([{ project: PROJECT, input }]);
    expect(calls('obsidian_get_settings')).toHaveLength(2);
    // The fresh render starts with an empty key field.
    expect($<HTMLInputElement>('#ob-token').value).toBe('');
  });

  it('a saved key is probed at once, and a later save with the field empty keeps it', async () => {
    const { host, $, calls, state } = setup();
    await settle();
    fill(host, 'ob-token', 'k-1');
    $('#ob-save').click();
    await settle();
    expect(calls('obsidian_probe')).toHaveLength(1);
    expect(state()).toEqual({ text: 'Vault reachable and authenticated.', tone: 'success' });
    $('#ob-save').click();
    await settle();
    expect('token' in (calls('obsidian_set_settings')[1]!.input as object)).toBe(false);
    expect($<HTMLInputElement>('#ob-token').placeholder).toBe('Key stored. Leave empty to keep it.');
  });

  it('a refused save warns, keeps what was typed and enables Save again', async () => {
    const decoding = 'input.port : nombre hors limites';
    const { host, $, state } = setup({}, { obsidian_set_settings: () => Promise.reject(decoding) });
    await settle();
    fill(host, 'ob-port', '65536');
    fill(host, 'ob-token', 'typed');
    const save = $<HTMLButtonElement>('#ob-save');
    save.click();
    expect(save.disabled).toBe(true);
    await settle();
    expect(state()).toEqual({ text: `Error : ${decoding}`, tone: 'warning' });
    expect(save.disabled).toBe(false);
    expect($<HTMLInputElement>('#ob-port').value).toBe('65536');
    expect($<HTMLInputElement>('#ob-token').value).toBe('typed');
  });

  it('Clear key forgets the key, turns the link off and says so', async () => {
    const { $, calls, state } = setup({ enabled: true, hasToken: true });
    await settle();
    $('#ob-clear').click();
    await settle();
    expect(calls('obsidian_clear_token')).toEqual([{ project: PROJECT }]);
    expect($<HTMLInputElement>('#ob-enabled').checked).toBe(false);
    expect($<HTMLInputElement>('#ob-token').placeholder).toBe('Paste the Local REST API plugin key');
    expect($<HTMLButtonElement>('#ob-clear').disabled).toBe(true);
    expect(state()).toEqual({ text: 'Key cleared and connection disabled.', tone: 'neutral' });
  });

  it('a failed clear warns and keeps the form', async () => {
    const { $, state } = setup({ hasToken: true }, { obsidian_clear_token: () => Promise.reject('disk I/O error') });
    await settle();
    $('#ob-clear').click();
    await settle();
    expect(state()).toEqual({ text: 'Error : disk I/O error', tone: 'warning' });
    expect($<HTMLButtonElement>('#ob-clear').disabled).toBe(false);
  });
});
