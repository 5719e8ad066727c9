import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const backend = vi.hoisted(() => ({
  api: {
    providerSpecs: vi.fn(async (): Promise<unknown> => []),
    getSettings: vi.fn(async (): Promise<Record<string, unknown>> => ({})),
    saveSettings: vi.fn(async (_settings: Record<string, unknown>): Promise<unknown> => null),
  },
}));

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: backend.api };
});

import { currentLocale, onLocaleChange, setLocale } from '../../shared/i18n.ts';
import { PROVIDER_SPECS } from '../../testing/provider-options.ts';
import { clampTopK } from './memory-tab.ts';
import { openSettingsModal } from './settings-modal.ts';

const { api } = backend;

// What the back end holds; get_settings answers a fresh copy each time, save_settings replaces it.
let stored: Record<string, unknown>;

function modal(): HTMLElement {
  const found = document.querySelector<HTMLElement>('.modal-overlay .settings-modal');
  if (!found) throw new Error('no settings modal');
  return found;
}

async function opened(tab?: string): Promise<{ closed: Promise<void> }> {
  const closed = openSettingsModal(tab);
  await vi.waitFor(() => modal());
  return { closed };
}

function activeTab(): string {
  const active = modal().querySelectorAll<HTMLElement>('.settings-tab.active');
  expect(active).toHaveLength(1);
  return active[0]!.dataset.tab ?? '';
}

function saveShown(): boolean {
  return !modal().querySelector<HTMLButtonElement>('[data-act="save"]')!.hidden;
}

function tab(id: string): void {
  modal().querySelector<HTMLElement>(`.settings-tab[data-tab="${id}"]`)!.click();
}

function field<T extends HTMLElement>(key: string): T {
  return modal().querySelector<T>(`#settings-form [data-key="${key}"]`)!;
}

function edit(key: string, value: string | boolean): void {
  const element = field<HTMLInputElement>(key);
  if (typeof value === 'boolean') element.checked = value;
  else element.value = value;
  element.dispatchEvent(new Event(typeof value === 'boolean' ? 'change' : 'input', { bubbles: true }));
}

function act(name: string): void {
  modal().querySelector<HTMLElement>(`[data-act="${name}"]`)!.click();
}

beforeEach(async () => {
  stored = {
    schema_version: 1,
    locale: 'en',
    providers: {
      claude: { permissionMode: 'plan', legacyKey: 'kept' },
      retired: { model: 'x' },
    },
    memory: { injectFileEnabled: true, injectTopK: 8, wireMcpEnabled: true, autoDistillOnClose: false },
  };
  api.providerSpecs.mockReset().mockImplementation(async () => structuredClone(PROVIDER_SPECS));
  api.getSettings.mockReset().mockImplementation(async () => structuredClone(stored));
  api.saveSettings.mockReset().mockImplementation(async (settings) => {
    stored = structuredClone(settings);
    return null;
  });
  await setLocale('en');
  api.saveSettings.mockClear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  document.body.innerHTML = '';
});

describe('openSettingsModal', () => {
  it('lists Memory, Routing and one tab per agent in the order of the specs', async () => {
    await opened();
    const tabs = Array.from(modal().querySelectorAll<HTMLElement>('#settings-tabs .settings-tab'));
    expect(tabs.map((button) => [button.dataset.tab, button.textContent!.trim(), button.className])).toEqual([
      ['memory', 'Memory', 'settings-tab active'],
      ['routing', 'Routing', 'settings-tab'],
      ['claude', 'Claude', 'settings-tab prov-claude'],
      ['codex', 'Codex', 'settings-tab prov-codex'],
      ['opencode', 'OpenCode', 'settings-tab prov-opencode'],
      ['antigravity', 'Antigravity', 'settings-tab prov-antigravity'],
      ['vibe', 'Vibe', 'settings-tab prov-vibe'],
      ['kimi', 'Kimi Code', 'settings-tab prov-kimi'],
      ['cursor', 'Cursor Agent', 'settings-tab prov-cursor'],
    ]);
    expect(modal().querySelector('.modal-title')!.textContent).toBe('Agent settings');
    expect(modal().querySelector('.settings-sub')!.textContent).toBe('Flags applied at the start of each CLI session');
    expect(modal().querySelector<HTMLSelectElement>('#settings-lang-select')).not.toBeNull();
  });

  it.each([
    ['a loaded provider', 'codex', 'codex', true],
    ['routing', 'routing', 'routing', false],
    ['an unknown name', 'nope', 'memory', false],
    ['nothing', undefined, 'memory', false],
  ])('opened on %s shows the right tab and save button', async (_name, requested, shown, save) => {
    await opened(requested);
    expect(activeTab()).toBe(shown);
    expect(saveShown()).toBe(save);
  });

  it('hides the save button on Memory and shows it again on a provider tab', async () => {
    await opened('claude');
    tab('memory');
    expect([activeTab(), saveShown()]).toEqual(['memory', false]);
    tab('cursor');
    expect([activeTab(), saveShown()]).toEqual(['cursor', true]);
    expect(Array.from(modal().querySelectorAll<HTMLElement>('#settings-form [data-key]')).map((e) => e.dataset.key)).toEqual([
      'extraArgs',
      'env',
    ]);
  });

  it('saves the edits of two tabs together and keeps unknown keys, providers and newer settings', async () => {
    const { closed } = await opened('claude');
    edit('model', ' opus ');
    edit('dangerous', true);
    tab('codex');
    edit('config', 'a=1\nb=2');
    tab('claude');
    expect(field<HTMLInputElement>('model').value).toBe(' opus ');
    // Something else changed the settings while the modal was open.
    stored.locale = 'fr';
    act('save');
    await closed;

    expect(api.saveSettings).toHaveBeenCalledTimes(1);
    const providers = stored.providers as Record<string, Record<string, unknown>>;
    expect(providers.claude).toEqual({ permissionMode: 'plan', legacyKey: 'kept', model: ' opus ', dangerous: true });
    expect(providers.codex).toEqual({ config: 'a=1\nb=2' });
    expect(providers.retired).toEqual({ model: 'x' });
    expect(providers.cursor).toEqual({});
    expect(stored.locale).toBe('fr');
    expect(stored.schema_version).toBe(1);
    expect(stored.memory).toEqual({ injectFileEnabled: true, injectTopK: 8, wireMcpEnabled: true, autoDistillOnClose: false });
    expect(document.querySelector('.modal-overlay')).toBeNull();
  });

  it.each([
    ['the cancel button', () => act('cancel')],
    [
      'a press outside the dialog',
      () => document.querySelector('.modal-overlay')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })),
    ],
  ])('drops the edits when closed with %s', async (_name, close) => {
    const { closed } = await opened('claude');
    edit('model', 'opus');
    modal().dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    expect(document.querySelector('.settings-modal')).not.toBeNull();
    close();
    await closed;
    expect(api.saveSettings).not.toHaveBeenCalled();
    expect(document.querySelector('.modal-overlay')).toBeNull();
  });

  it('opens the Claude tab with the saved choice selected and the danger marks', async () => {
    await opened('claude');
    const select = field<HTMLSelectElement>('permissionMode');
    expect(select.querySelector('option[selected]')!.getAttribute('value')).toBe('plan');
    const outer = select.closest('.field')!;
    expect(outer.classList.contains('field-danger')).toBe(true);
    expect(outer.querySelector('.field-head svg')).not.toBeNull();
  });

  it('without specs or settings shows only Memory and Routing and logs the failed load', async () => {
    api.providerSpecs.mockRejectedValue('Command provider_specs not found');
    const { closed } = await opened('claude');
    expect(Array.from(modal().querySelectorAll<HTMLElement>('.settings-tab')).map((b) => b.dataset.tab)).toEqual([
      'memory',
      'routing',
    ]);
    expect(activeTab()).toBe('memory');
    expect(console.error).toHaveBeenCalledWith('loadSettings', 'Command provider_specs not found');
    act('cancel');
    await closed;
  });

  it('logs a failed save and closes all the same', async () => {
    api.saveSettings.mockRejectedValue('disk full');
    const { closed } = await opened('kimi');
    edit('yolo', true);
    act('save');
    await closed;
    expect(console.error).toHaveBeenCalledWith('saveSettings', 'disk full');
    expect(document.querySelector('.modal-overlay')).toBeNull();
  });

  it('switches the page language from its picker but keeps its own labels', async () => {
    const seen: string[] = [];
    const stop = onLocaleChange((locale) => seen.push(locale));
    const { closed } = await opened();
    const select = modal().querySelector<HTMLSelectElement>('#settings-lang-select')!;
    expect(Array.from(select.options).map((option) => [option.value, option.textContent])).toEqual([
      ['en', 'English'],
      ['fr', 'Français'],
      ['es', 'Español'],
    ]);
    select.value = 'es';
    select.dispatchEvent(new Event('change', { bubbles: true }));
    await vi.waitFor(() => expect(api.saveSettings).toHaveBeenCalled());
    expect(currentLocale()).toBe('es');
    expect(seen).toEqual(['es']);
    expect(stored.locale).toBe('es');
    expect(modal().querySelector('.modal-title')!.textContent).toBe('Agent settings');
    act('cancel');
    await closed;
    stop();

    await opened();
    expect(modal().querySelector('.modal-title')!.textContent).toBe('Ajustes de los agentes');
  });
});

describe('settings writes of the modal', () => {
  function chooseLanguage(code: string): void {
    const select = modal().querySelector<HTMLSelectElement>('#settings-lang-select')!;
    select.value = code;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }

  it('keeps a language change and a memory change made within one round trip', async () => {
    const { closed } = await opened();
    const box = await vi.waitFor(() => modal().querySelector<HTMLInputElement>('#settings-form [data-mem="wireMcpEnabled"]')!);
    chooseLanguage('fr');
    box.checked = false;
    box.dispatchEvent(new Event('change', { bubbles: true }));
    await vi.waitFor(() => expect(api.saveSettings).toHaveBeenCalledTimes(2));
    expect(stored.locale).toBe('fr');
    expect((stored.memory as Record<string, unknown>).wireMcpEnabled).toBe(false);
    act('cancel');
    await closed;
  });

  it('keeps a language change made just before the provider options are saved', async () => {
    const { closed } = await opened('kimi');
    edit('yolo', true);
    chooseLanguage('es');
    act('save');
    await closed;
    await vi.waitFor(() => expect(api.saveSettings).toHaveBeenCalledTimes(2));
    expect(stored.locale).toBe('es');
    expect((stored.providers as Record<string, Record<string, unknown>>).kimi).toEqual({ yolo: true });
  });
});

describe('memory tab', () => {
  function memoryInput(key: string): HTMLInputElement {
    return modal().querySelector<HTMLInputElement>(`#settings-form [data-mem="${key}"]`)!;
  }

  it('saves each change at once, merged into the fresh settings, and keeps it when cancelled', async () => {
    const { closed } = await opened();
    await vi.waitFor(() => memoryInput('autoDistillOnClose'));
    expect(memoryInput('injectTopK').value).toBe('8');
    stored.locale = 'fr';

    const box = memoryInput('autoDistillOnClose');
    box.checked = true;
    box.dispatchEvent(new Event('change', { bubbles: true }));
    await vi.waitFor(() => expect(api.saveSettings).toHaveBeenCalledTimes(1));
    expect(stored.memory).toEqual({ injectFileEnabled: true, injectTopK: 8, wireMcpEnabled: true, autoDistillOnClose: true });
    expect(stored.locale).toBe('fr');
    await vi.waitFor(() => expect(modal().querySelector('.mem-status')!.textContent).toBe('Saved.'));

    const topK = memoryInput('injectTopK');
    topK.value = '99';
    topK.dispatchEvent(new Event('change', { bubbles: true }));
    await vi.waitFor(() => expect(api.saveSettings).toHaveBeenCalledTimes(2));
    expect((stored.memory as Record<string, unknown>).injectTopK).toBe(50);
    expect(topK.value).toBe('50');

    act('cancel');
    await closed;
    expect((stored.memory as Record<string, unknown>).autoDistillOnClose).toBe(true);
    expect((stored.providers as Record<string, unknown>).claude).toEqual({ permissionMode: 'plan', legacyKey: 'kept' });
  });

  it('fills a missing memory block from the defaults and shows a load failure alone', async () => {
    delete stored.memory;
    const first = await opened();
    await vi.waitFor(() => memoryInput('injectFileEnabled'));
    expect(
      ['injectFileEnabled', 'wireMcpEnabled', 'autoDistillOnClose'].map((key) => memoryInput(key).checked),
    ).toEqual([true, true, false]);
    act('cancel');
    await first.closed;

    api.getSettings.mockRejectedValue('unreadable');
    api.providerSpecs.mockResolvedValue([]);
    await opened();
    await vi.waitFor(() => expect(modal().querySelector('#settings-form')!.textContent).toBe('Failed to load settings.'));
    expect(modal().querySelector('#settings-form input')).toBeNull();
  });

  it.each([
    [0, 8],
    ['0', 8],
    [75, 50],
    [-3, 1],
    ['-3', 1],
    [51, 50],
    [12.4, 12],
    ['20', 20],
    ['', 8],
    ['abc', 8],
    [null, 8],
  ])('reads %j memories per launch as %i', (raw, expected) => {
    expect(clampTopK(raw)).toBe(expected);
  });
});
