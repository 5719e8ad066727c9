import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import { confirmDialog, promptText, type ConfirmOptions } from '../../shared/dialogs.ts';
import type { ProviderSpec } from '../../shared/option-forms.ts';
import { openScheduleEditor, type EditorParts } from './schedule-editor.ts';
import type { CatalogParts } from './catalog-pane.ts';
import type { LibraryEntry, ScheduleInput } from './schedule-form.ts';
import { scheduleView } from '../../testing/schedule-views.ts';
import type { ScheduleView } from './schedule-rows.ts';

const spec: ProviderSpec = {
  provider: 'claude',
  label: 'Claude',
  fields: [
    { key: 'model', label: 'model', help: '', kind: 'text', dangerous: false, flag: '', valuePrefix: '', emit: '', placeholder: '', options: [], onArgs: [], onEnv: null },
  ],
};

const settle = async (): Promise<void> => {
  for (let i = 0; i < 4; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

interface Setup {
  view?: ScheduleView | null;
  isGit?: boolean;
  library?: LibraryEntry[];
  create?: () => Promise<unknown>;
  fire?: () => Promise<unknown>;
  realDialogs?: boolean;
  promptAnswer?: string | null;
  confirmAnswer?: boolean;
  catalog?: Partial<CatalogParts>;
}

async function setup(options: Setup = {}) {
  const log: string[] = [];
  const inputs: ScheduleInput[] = [];
  const origins: unknown[] = [];
  const library = options.library ?? [];
  const parts: EditorParts = {
    isGit: async () => options.isGit ?? false,
    hasObsidian: async () => false,
    defaultTemplate: async () => 'DEFAULT {scratch}',
    providerSpecs: async () => [spec],
    getSettings: async () => ({ providers: { claude: { model: 'sonnet' } } }),
    create: async (input) => {
      inputs.push(input);
      log.push('create');
      return options.create ? options.create() : 'hb7';
    },
    update: async (id, input) => {
      inputs.push(input);
      log.push(`update ${id}`);
    },
    setPaused: async (id, paused) => void log.push(`paused ${id} ${paused}`),
    fireNow: async (id, force) => {
      log.push(`fire ${id} ${force}`);
      return options.fire ? options.fire() : null;
    },
    libList: async () => library,
    libSave: async (id, name, input, origin) => {
      inputs.push(input);
      origins.push(origin);
      log.push(`lib-save ${id} ${name}`);
    },
    libRename: async (id, name) => void log.push(`lib-rename ${id} ${name}`),
    libDelete: async (id) => void log.push(`lib-delete ${id}`),
    libUse: async (id) => void log.push(`lib-use ${id}`),
    pickFolder: async () => '/work/app/out/reports',
    confirm: options.realDialogs
      ? confirmDialog
      : async (o) => {
          log.push(`confirm ${o.title}`);
          return options.confirmAnswer ?? true;
        },
    prompt: options.realDialogs
      ? promptText
      : async (o) => {
          log.push(`prompt ${o.title} [${o.value ?? ''}]`);
          return options.promptAnswer === undefined ? 'Entry' : options.promptAnswer;
        },
    catalogList: async () => ({ items: [], nextCursor: null, stale: false, fetchedAt: 0 }),
    catalogGet: async () => Promise.reject('err:catalog_network'),
    catalogStatus: async () => Promise.reject('err:catalog_db'),
    catalogInstall: async () => Promise.reject('err:catalog_network'),
    catalogUninstall: async () => Promise.reject('err:catalog_not_installed'),
    ...options.catalog,
  };
  const afterSave = vi.fn();
  const closed = openScheduleEditor('/work/app', options.view ?? null, afterSave, undefined, parts);
  await settle();
  const dialog = document.querySelector('.hb-editor') as HTMLElement;
  const field = <T extends HTMLElement = HTMLInputElement>(name: string): T => dialog.querySelector(`[data-f="${name}"]`) as T;
  const type = (name: string, value: string): void => {
    const element = field(name);
    element.value = value;
    element.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const act = async (name: string): Promise<void> => {
    (dialog.querySelector(`[data-act="${name}"]`) as HTMLElement).click();
    await settle();
  };
  const open = (): boolean => document.body.contains(dialog);
  return { log, inputs, origins, afterSave, closed, dialog, field, type, act, open };
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('saving', () => {
  it('a new task saved untouched sends the defaults', async () => {
    const t = await setup({ isGit: true });
    t.type('label', 'Audit');
    await t.act('save');
    expect(t.log).toEqual(['create']);
    expect(t.inputs[0]).toMatchObject({
      label: 'Audit',
      provider: 'claude',
      cadence: { kind: 'every', ms: 1800000 },
      outputDir: '.tbk/heartbeat',
      promptTemplate: 'DEFAULT {scratch}',
      gitGuard: true,
      obsidianNote: false,
      providerSettingsOverride: { model: 'sonnet' },
    });
    expect(t.open()).toBe(false);
    expect(t.afterSave).toHaveBeenCalledOnce();
  });

  it('sends a null git guard where the project has no version control, and says so', async () => {
    const t = await setup({ isGit: false });
    expect(t.dialog.textContent).toContain('This project has no version control');
    await t.act('save');
    expect(t.inputs[0]!.gitGuard).toBeNull();
  });

  it('keeps the editor open with the error when the save fails', async () => {
    const t = await setup({ create: async () => Promise.reject('Error: err:cadence_below_floor|300000') });
    t.type('everyValue', '1');
    await t.act('save');
    expect(t.open()).toBe(true);
    const error = t.dialog.querySelector('[data-error]') as HTMLElement;
    expect(error.hidden).toBe(false);
    expect(error.textContent).toBe('Cadence below the configured floor (5 min). Raise the limit in settings to go lower.');
    expect(t.field('everyValue').value).toBe('1');
    expect(t.afterSave).not.toHaveBeenCalled();
  });

  it('refuses a malformed time in the form without calling the back end', async () => {
    const t = await setup();
    (t.dialog.querySelector('[data-cad][value="daily"]') as HTMLInputElement).click();
    t.type('dailyTimes', 'x:30');
    await t.act('save');
    expect(t.log).toEqual([]);
    expect(t.dialog.querySelector('[data-error]')!.textContent).toContain('x:30');
  });

  it.each<[string, string, Partial<ScheduleView> | null, string[]]>([
    ['later on a new task pauses it', 'save-later', null, ['create', 'paused hb7 true']],
    ['save on a paused task resumes it', 'save', { status: 'paused' }, ['update hb1', 'paused hb1 false']],
    ['start now on a paused task resumes and fires', 'save-now', { status: 'paused' }, ['update hb1', 'paused hb1 false', 'fire hb1 false']],
    ['start now on an active task fires', 'save-now', {}, ['update hb1', 'fire hb1 false']],
  ])('%s', async (_name, button, view, calls) => {
    const t = await setup({ view: view ? scheduleView(view) : null });
    await t.act(button);
    expect(t.log).toEqual(calls);
    expect(t.open()).toBe(false);
  });

  it('closes and tells a failure that follows the save', async () => {
    const t = await setup({ fire: async () => Promise.reject('err:busy_empty_scratch') });
    await t.act('save-now');
    expect(t.open()).toBe(false);
    expect(t.afterSave).toHaveBeenCalledOnce();
    expect(t.log).toEqual(['create', 'fire hb7 false', 'confirm Error']);
  });

  it('edits keep the task’s own option keys and fill the form from the view', async () => {
    const view = scheduleView({
      label: 'Weekly <audit>',
      cadence: { kind: 'weekly_at', days: [0, 4], times: [[9, 30]] },
      active_hours: [8, 18],
      max_turns_override: 3,
      provider_settings_override: { model: 'opus', legacy: 'kept' },
    });
    const t = await setup({ view });
    expect(t.field('label').value).toBe('Weekly <audit>');
    expect(t.field('weeklyTimes').value).toBe('09:30');
    expect((t.dialog.querySelector('[data-days]') as HTMLElement).hidden).toBe(false);
    await t.act('save');
    expect(t.inputs[0]).toMatchObject({
      cadence: { kind: 'weekly_at', days: [0, 4], times: [[9, 30]] },
      activeHours: [8, 18],
      maxTurnsPerDay: 3,
      providerSettingsOverride: { legacy: 'kept', model: 'opus' },
    });
  });

  it('drops the catalog reference once the skill no longer matches it', async () => {
    const view = scheduleView({
      skill: 'audit',
      catalog_ref: { agentSlug: 's', releaseVersion: '1.0.0', provider: 'claude', skillName: 'audit', official: true },
    });
    const t = await setup({ view });
    t.type('skill', 'Audit');
    await t.act('save');
    expect(t.inputs[0]!.catalogRef).toBeNull();
  });

  it('counts the checklist in bytes', async () => {
    const t = await setup();
    t.type('scratch', 'é');
    expect(t.dialog.querySelector('[data-bytes]')!.textContent).toBe('2 o');
  });

  it('writes a picked folder relative to the project', async () => {
    const t = await setup();
    await t.act('browse');
    expect(t.field('outputDir').value).toBe('out/reports');
  });
});

describe('library', () => {
  const entry = (id: string, name: string, input: LibraryEntry['input']): LibraryEntry => ({
    id, name, note: '', input, origin: null, createdAt: 0, updatedAt: 0, lastUsedAt: 0, uses: 0,
  });

  it('asks before replacing an entry whose name differs only in letter case', async () => {
    const t = await setup({ library: [entry('hbl3', 'Nightly Audit', { label: 'x' })], promptAnswer: 'nightly audit' });
    t.type('label', 'Audit');
    await t.act('lib-save');
    expect(t.log).toEqual(['prompt Name of the library entry [Audit]', 'confirm Replace “Nightly Audit”?', 'lib-save hbl3 nightly audit']);
    expect(t.inputs[0]!.project).toBe('/work/app');
  });

  it('saves nothing when the replacement is declined', async () => {
    const t = await setup({ library: [entry('hbl3', 'Audit', {})], promptAnswer: 'AUDIT', confirmAnswer: false });
    await t.act('lib-save');
    expect(t.log.filter((line) => line.startsWith('lib-save'))).toEqual([]);
  });

  it('fills the form from an entry and remembers its name', async () => {
    const t = await setup({
      library: [entry('hbl1', 'Daily', { label: 'Docs', provider: 'codex', cadence: { kind: 'daily_at', times: [[6, 0]] }, scratch: 'é' })],
    });
    (t.dialog.querySelector('[data-tab="library"]') as HTMLElement).click();
    const row = t.dialog.querySelector('.hb-lib-row') as HTMLElement;
    expect(row.textContent).toContain('never reused');
    row.click();
    await settle();
    expect(t.field('label').value).toBe('Docs');
    expect(t.field<HTMLSelectElement>('provider').value).toBe('codex');
    expect((t.dialog.querySelector('[data-cad]:checked') as HTMLInputElement).value).toBe('daily');
    expect(t.field('everyDay').checked).toBe(true);
    expect(t.dialog.querySelector('[data-bytes]')!.textContent).toBe('2 o');
    expect((t.dialog.querySelector('[data-pane="form"]') as HTMLElement).hidden).toBe(false);
    await t.act('lib-save');
    expect(t.log).toContain('lib-use hbl1');
    expect(t.log).toContain('prompt Name of the library entry [Daily]');
  });

  it('escapes entry texts and filters them with the search', async () => {
    const t = await setup({ library: [entry('a', '<i>x</i>', {}), entry('b', 'Other', {})] });
    expect(t.dialog.querySelector('.hb-lib-list i')).toBeNull();
    const search = t.dialog.querySelector('[data-lib-search]') as HTMLInputElement;
    search.value = 'oth';
    search.dispatchEvent(new Event('input', { bubbles: true }));
    expect([...t.dialog.querySelectorAll<HTMLElement>('.hb-lib-row')].map((row) => row.dataset.libId)).toEqual(['b']);
    search.value = 'nothing';
    search.dispatchEvent(new Event('input', { bubbles: true }));
    expect(t.dialog.querySelector('.hb-lib-list')!.textContent).toBe('No entry matches.');
  });
});

describe('Escape', () => {
  const escape = (target: EventTarget): void => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  };

  it('closes the editor alone', async () => {
    const t = await setup();
    escape(t.field('label'));
    expect(t.open()).toBe(false);
    expect(t.log).toEqual([]);
  });

  it('closes only a prompt opened above the editor', async () => {
    const t = await setup({ library: [{ id: 'a', name: 'A', note: '', input: {}, origin: null, createdAt: 0, updatedAt: 0, lastUsedAt: 0, uses: 0 }], realDialogs: true });
    (t.dialog.querySelector('[data-lib-rename]') as HTMLElement).click();
    await settle();
    const prompt = document.querySelector('.modal-input') as HTMLInputElement;
    expect(prompt).not.toBeNull();
    escape(prompt);
    await settle();
    expect(document.querySelector('.modal-input')).toBeNull();
    expect(t.open()).toBe(true);
  });

  it('leaves both open while a confirmation is above the editor', async () => {
    const t = await setup({ library: [{ id: 'a', name: 'A', note: '', input: {}, origin: null, createdAt: 0, updatedAt: 0, lastUsedAt: 0, uses: 0 }], realDialogs: true });
    (t.dialog.querySelector('[data-lib-delete]') as HTMLElement).click();
    await settle();
    expect(document.querySelectorAll('.modal-overlay')).toHaveLength(2);
    escape(document.body);
    await settle();
    expect(document.querySelectorAll('.modal-overlay')).toHaveLength(2);
    expect(t.open()).toBe(true);
  });
});

describe('catalog tab', () => {
  const card = (slug: string, extra: Record<string, unknown> = {}) => ({
    slug,
    official: true,
    title: `Title of ${slug}`,
    summary: `Summary of ${slug}`,
    iconKey: 'shield',
    categories: [],
    tags: [],
    riskLevel: 'low',
    providers: ['claude', 'codex'],
    currentVersion: '1.2.0',
    updatedAt: null,
    ...extra,
  });
  const detailOf = (slug: string, extra: Record<string, unknown> = {}) => ({
    ...card(slug),
    description: `Description of ${slug}`,
    capabilities: { network: true, shell: false, files: true },
    releases: [],
    stale: false,
    fetchedAt: 0,
    ...extra,
  });
  const recipe = {
    prompt: '- Vérifier',
    promptEn: '- Check the <deps>',
    scheduleRecommendation: {
      schemaVersion: 1,
      timezoneMode: 'project_local',
      activationPolicy: 'manual',
      cadence: { kind: 'daily_at', times: [[6, 0], [18, 30]] },
      activeHours: null,
      maxTurnsPerDay: 2,
      rationale: { en: 'Twice a day' },
    },
  };
  const installResult = (skillName: string, provider: string, rec: unknown = recipe) => ({
    installation: { installed: true, modified: false, version: '1.2.0', provider, skillName, path: `/work/app/.agents/skills/${skillName}` },
    recipe: rec,
    recipeDigest: 'd'.repeat(64),
  });

  interface CatalogSetup extends Setup {
    detail?: Record<string, unknown>;
    installed?: string[];
    install?: (input: Record<string, unknown>) => Promise<unknown>;
  }

  async function catalogSetup(options: CatalogSetup = {}) {
    const calls: string[] = [];
    const lists: Record<string, unknown>[] = [];
    const installs: Record<string, unknown>[] = [];
    const installed = new Set(options.installed ?? []);
    const t = await setup({
      ...options,
      catalog: {
        catalogList: async (input) => {
          lists.push(input);
          return { items: [card('dep-audit'), card('<b>x</b>', { official: false, providers: ['codex'], currentVersion: null })], nextCursor: null, stale: false, fetchedAt: 1 };
        },
        catalogGet: async (slug, locale) => {
          calls.push(`get ${slug} ${locale}`);
          return detailOf(slug, options.detail);
        },
        catalogStatus: async (project, slug, provider) => {
          calls.push(`status ${JSON.stringify(project)} ${slug} ${provider}`);
          if (provider === 'claude' && options.installed === undefined) throw 'err:catalog_db';
          return { installed: installed.has(provider), modified: false, version: null, provider, skillName: slug, path: null };
        },
        catalogInstall: async (input) => {
          installs.push(input);
          return options.install ? options.install(input) : installResult(String(input.slug), String(input.provider));
        },
        catalogUninstall: async (project, slug, provider) => {
          calls.push(`uninstall ${project.path} ${slug} ${provider}`);
          return `/work/app/.tbk/catalog/trash/1-${provider}-${slug}`;
        },
        ...options.catalog,
      },
    });
    const pane = t.dialog.querySelector('[data-pane="catalog"]') as HTMLElement;
    const state = (): string => pane.querySelector('[data-catalog-state]')!.textContent ?? '';
    const click = async (selector: string): Promise<void> => {
      (pane.querySelector(selector) as HTMLElement).click();
      await settle();
    };
    const openTab = (): void => (t.dialog.querySelector('[data-tab="catalog"]') as HTMLElement).click();
    const buttons = (): string[] => [...pane.querySelectorAll<HTMLElement>('button')].map((button) => button.textContent ?? '');
    return { ...t, calls, lists, installs, pane, state, click, openTab, buttons };
  }

  it('lists the catalog once the editor opens, with the CLI chips and badges, escaped', async () => {
    const t = await catalogSetup();
    expect(t.lists).toEqual([{ query: '', locale: 'en', limit: 50 }]);
    t.openTab();
    expect(t.pane.hidden).toBe(false);
    expect(document.activeElement).toBe(t.pane.querySelector('[data-catalog-search]'));
    expect((t.dialog.querySelector('[data-act="save"]') as HTMLElement).hidden).toBe(true);
    const rows = [...t.pane.querySelectorAll<HTMLElement>('.hb-catalog-row')];
    expect(rows.map((row) => row.dataset.catalogId)).toEqual(['dep-audit', '<b>x</b>']);
    expect(t.pane.querySelector('.hb-catalog-list b')).toBeNull();
    expect([...rows[0]!.querySelectorAll('.hb-chip')].map((chip) => chip.textContent)).toEqual([
      'Claude Code', 'Codex', 'Cursor CLI', 'OpenCode', 'Mistral Vibe', 'Gemini CLI', 'Antigravity CLI', 'Kimi Code CLI',
    ]);
    expect(rows[0]!.textContent).toContain('Official TBK');
    expect(rows[0]!.textContent).toContain('1.2.0');
    expect(rows[1]!.textContent).not.toContain('Official TBK');
    expect(t.state()).toBe('Choose an agent to review its capabilities and install it in this project.');
  });

  it('asks again with the trimmed search after a pause in typing, and at once for a persona', async () => {
    const t = await catalogSetup();
    vi.useFakeTimers();
    try {
      const search = t.pane.querySelector('[data-catalog-search]') as HTMLInputElement;
      for (const text of ['s', 'se', ' sec ']) {
        search.value = text;
        search.dispatchEvent(new Event('input', { bubbles: true }));
        await vi.advanceTimersByTimeAsync(299);
      }
      expect(t.lists).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(t.lists.at(-1)).toEqual({ query: 'sec', locale: 'en', limit: 50 });
      const persona = t.pane.querySelector('[data-catalog-persona]') as HTMLSelectElement;
      persona.value = 'course-builder';
      persona.dispatchEvent(new Event('change', { bubbles: true }));
      expect(t.lists).toHaveLength(3);
      expect(t.lists.at(-1)).toEqual({ query: 'sec', category: 'course-builder', locale: 'en', limit: 50 });
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<[string, () => Promise<unknown>, string, number]>([
    ['a stale page says it is the local copy', async () => ({ items: [card('a')], stale: true }), 'Catalog offline: showing the last local copy.', 1],
    ['a failure empties the list and tells why', async () => Promise.reject('Error: err:catalog_network'), 'The TBK catalog is temporarily unavailable.', 0],
    ['an unknown failure is shown as it stands', async () => Promise.reject('err:catalog_too_large'), 'err:catalog_too_large', 0],
  ])('%s', async (_name, catalogList, text, rows) => {
    const t = await catalogSetup({ catalog: { catalogList } });
    expect(t.state()).toBe(text);
    expect(t.pane.querySelectorAll('.hb-catalog-row')).toHaveLength(rows);
    if (rows === 0) expect(t.pane.querySelector('[data-catalog-list]')!.textContent).toBe('No official agent matches.');
  });

  it('opens a detail with its install state per format, and goes back without asking again', async () => {
    const t = await catalogSetup({ installed: ['codex'], view: scheduleView({ target: { kind: 'wsl', distro: 'Debian' } }) });
    await t.click('[data-catalog-id="dep-audit"]');
    expect(t.calls).toEqual([
      'get dep-audit en',
      'status {"path":"/work/app","target":{"kind":"wsl","distro":"Debian"}} dep-audit claude',
      'status {"path":"/work/app","target":{"kind":"wsl","distro":"Debian"}} dep-audit codex',
    ]);
    expect(t.buttons()).toEqual([
      'Install for Claude format',
      'Update for Universal Agent Skills format',
      'Uninstall from Universal Agent Skills format',
      'Back to list',
    ]);
    expect(t.pane.textContent).toContain('Declared capabilities: network, files');
    expect(t.pane.textContent).toContain('Description of dep-audit');
    expect(t.state()).toBe('Choose the CLI where this skill will be installed.');
    await t.click('[data-catalog-back]');
    expect(t.pane.querySelectorAll('.hb-catalog-row')).toHaveLength(2);
    expect(t.lists).toHaveLength(1);
  });

  it('opens a detail from the keyboard', async () => {
    const t = await catalogSetup({ installed: [] });
    const row = t.pane.querySelector('[data-catalog-id="dep-audit"]') as HTMLElement;
    expect(row.tabIndex).toBe(0);
    expect(row.getAttribute('role')).toBe('button');
    row.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    expect(t.calls[0]).toBe('get dep-audit en');
    expect(t.pane.querySelector('[data-catalog-detail="dep-audit"]')).not.toBeNull();
  });

  it('shows the answer to the latest search when an earlier one comes back after it', async () => {
    const answers: ((page: unknown) => void)[] = [];
    const t = await catalogSetup({ catalog: { catalogList: () => new Promise((resolve) => answers.push(resolve)) } });
    const persona = t.pane.querySelector('[data-catalog-persona]') as HTMLSelectElement;
    persona.value = 'creator';
    persona.dispatchEvent(new Event('change', { bubbles: true }));
    expect(answers).toHaveLength(2);
    answers[1]!({ items: [card('newer')], stale: false });
    await settle();
    answers[0]!({ items: [card('older')], stale: true });
    await settle();
    expect([...t.pane.querySelectorAll<HTMLElement>('.hb-catalog-row')].map((row) => row.dataset.catalogId)).toEqual(['newer']);
    expect(t.state()).toBe('Choose an agent to review its capabilities and install it in this project.');
  });

  it('shows a universal-only skill with one install button and the seven universal CLIs', async () => {
    const t = await catalogSetup({ installed: [], detail: { providers: ['codex'], capabilities: null, stale: true } });
    await t.click('[data-catalog-id="dep-audit"]');
    expect(t.buttons()).toEqual(['Install for Universal Agent Skills format', 'Back to list']);
    expect([...t.pane.querySelectorAll('.hb-catalog-detail .hb-chip')].map((chip) => chip.textContent)).toEqual([
      'Codex', 'Cursor CLI', 'OpenCode', 'Mistral Vibe', 'Gemini CLI', 'Antigravity CLI', 'Kimi Code CLI',
    ]);
    expect(t.pane.textContent).toContain('Declared capabilities: none');
    expect(t.state()).toBe('Catalog offline: showing the last local copy.');
  });

  it.each<[string, Partial<CatalogParts>, string]>([
    ['a detail without a current version', {}, 'err:catalog_release_missing'],
    ['a failed detail', { catalogGet: async () => Promise.reject('err:catalog_response') }, 'The TBK catalog is temporarily unavailable.'],
  ])('keeps the list on %s and tells why', async (_name, catalog, text) => {
    const t = await catalogSetup({ installed: [], detail: { currentVersion: null }, catalog });
    await t.click('[data-catalog-id="dep-audit"]');
    expect(t.state()).toBe(text);
    expect(t.pane.querySelectorAll('.hb-catalog-row')).toHaveLength(2);
    expect(t.installs).toEqual([]);
  });

  it('fills the task from an install and saves it with its catalog reference and library origin', async () => {
    const t = await catalogSetup({ installed: [] });
    t.field<HTMLSelectElement>('provider').value = 'claude';
    await t.click('[data-catalog-id="dep-audit"]');
    await t.click('[data-catalog-install="codex"]');
    expect(t.installs).toEqual([
      { project: { path: '/work/app', target: { kind: 'local' } }, slug: 'dep-audit', version: '1.2.0', provider: 'codex' },
    ]);
    expect((t.dialog.querySelector('[data-pane="form"]') as HTMLElement).hidden).toBe(false);
    expect(document.activeElement).toBe(t.field('label'));
    expect(t.field('label').value).toBe('Title of dep-audit');
    expect(t.field<HTMLSelectElement>('provider').value).toBe('codex');
    expect(t.field('skill').value).toBe('dep-audit');
    expect(t.field<HTMLTextAreaElement>('scratch').value).toBe('- Check the <deps>');
    expect(t.dialog.querySelector('[data-bytes]')!.textContent).toBe('18 o');
    expect((t.dialog.querySelector('[data-cad]:checked') as HTMLInputElement).value).toBe('daily');
    expect(t.field('dailyTimes').value).toBe('06:00, 18:30');
    expect(t.field('turns').value).toBe('2');
    await t.act('lib-save');
    await t.act('save');
    const ref = { agentSlug: 'dep-audit', releaseVersion: '1.2.0', provider: 'codex', skillName: 'dep-audit', official: true };
    expect(t.inputs.map((input) => input.catalogRef)).toEqual([ref, ref]);
    expect(t.origins).toEqual([
      { kind: 'official_catalog', agentSlug: 'dep-audit', releaseVersion: '1.2.0', recipeDigest: 'd'.repeat(64), skillName: 'dep-audit', official: true },
    ]);
    expect(t.inputs[1]).toMatchObject({ cadence: { kind: 'daily_at', times: [[6, 0], [18, 30]] }, maxTurnsPerDay: 2, activeHours: null });
  });

  it.each<[string, string, string]>([
    ['cursor is kept for the universal format', 'cursor', 'cursor'],
    ['claude becomes codex for the universal format', 'claude', 'codex'],
  ])('%s', async (_name, before, after) => {
    const t = await catalogSetup({ installed: [] });
    t.field<HTMLSelectElement>('provider').value = before;
    await t.click('[data-catalog-id="dep-audit"]');
    await t.click('[data-catalog-install="codex"]');
    expect(t.field<HTMLSelectElement>('provider').value).toBe(after);
    await t.act('save');
    expect(t.inputs[0]!.catalogRef?.provider).toBe('codex');
  });

  it('leaves the cadence alone when the recommendation breaks the strict reading, and still fills the rest', async () => {
    const broken = { ...recipe, scheduleRecommendation: { ...recipe.scheduleRecommendation, cadence: { kind: 'every', ms: 59999 } } };
    const t = await catalogSetup({ installed: [], install: async (input) => installResult('dep-audit', String(input.provider), broken) });
    t.type('everyValue', '45');
    t.type('turns', '9');
    await t.click('[data-catalog-id="dep-audit"]');
    await t.click('[data-catalog-install="claude"]');
    expect(t.field('label').value).toBe('Title of dep-audit');
    expect(t.field('skill').value).toBe('dep-audit');
    expect(t.field<HTMLTextAreaElement>('scratch').value).toBe('- Check the <deps>');
    expect((t.dialog.querySelector('[data-cad]:checked') as HTMLInputElement).value).toBe('every');
    expect(t.field('everyValue').value).toBe('45');
    expect(t.field('turns').value).toBe('9');
  });

  it.each<[string, 'skill' | 'provider', string, boolean]>([
    ['typing another skill drops the reference', 'skill', 'dep-audit2', false],
    ['the same skill with blanks keeps it', 'skill', ' dep-audit ', true],
    ['a CLI of the same format keeps it', 'provider', 'kimi', true],
    ['a CLI of the other format drops it', 'provider', 'claude', false],
  ])('%s', async (_name, field, value, kept) => {
    const t = await catalogSetup({ installed: [] });
    await t.click('[data-catalog-id="dep-audit"]');
    await t.click('[data-catalog-install="codex"]');
    if (field === 'skill') t.type('skill', value);
    else {
      t.field<HTMLSelectElement>('provider').value = value;
      t.field('provider').dispatchEvent(new Event('change', { bubbles: true }));
    }
    await t.act('save');
    expect(t.inputs[0]!.catalogRef !== null).toBe(kept);
  });

  it('takes the catalog reference of a library entry and keeps the install origin', async () => {
    const other = { agentSlug: 'other', releaseVersion: '3.0.0', provider: 'claude', skillName: 'other', official: false };
    const t = await catalogSetup({
      installed: [],
      library: [
        { id: 'e1', name: 'Plain', note: '', input: { label: 'Plain' }, origin: null, createdAt: 0, updatedAt: 0, lastUsedAt: 0, uses: 0 },
        { id: 'e2', name: 'Other', note: '', input: { label: 'Other', catalogRef: other }, origin: null, createdAt: 0, updatedAt: 0, lastUsedAt: 0, uses: 0 },
      ],
    });
    await t.click('[data-catalog-id="dep-audit"]');
    await t.click('[data-catalog-install="codex"]');
    const useEntry = async (id: string): Promise<void> => {
      (t.dialog.querySelector(`.hb-lib-row[data-lib-id="${id}"]`) as HTMLElement).click();
      await settle();
    };
    await useEntry('e1');
    await t.act('lib-save');
    await useEntry('e2');
    await t.act('save');
    expect(t.inputs.map((input) => input.catalogRef)).toEqual([null, other]);
    expect(t.origins).toEqual([expect.objectContaining({ kind: 'official_catalog', agentSlug: 'dep-audit' })]);
  });

  it.each<[string, string, boolean, boolean, boolean]>([
    ['a high risk asks first and stops on a refusal', 'high', false, false, true],
    ['a high risk goes on after consent', 'high', true, false, true],
    ['a critical risk asks in the danger style', 'critical', true, true, true],
    ['a low risk does not ask', 'low', true, false, false],
  ])('%s', async (_name, riskLevel, consent, danger, asked) => {
    const confirms: ConfirmOptions[] = [];
    const t = await catalogSetup({
      installed: [],
      detail: { riskLevel },
      catalog: {
        confirm: async (o) => {
          confirms.push(o);
          return consent;
        },
      },
    });
    await t.click('[data-catalog-id="dep-audit"]');
    await t.click('[data-catalog-install="claude"]');
    expect(confirms.length).toBe(asked ? 1 : 0);
    if (asked) {
      expect(confirms[0]).toEqual({
        title: 'Confirm this agent installation',
        message: `Risk level ${riskLevel}. Capabilities: network, files. The package will be verified before any write.`,
        okLabel: 'Verify and install',
        danger,
      });
    }
    expect(t.installs.length).toBe(consent ? 1 : 0);
  });

  it('tells a failed install, enables its button again and leaves the form as it was', async () => {
    let fail: (reason: unknown) => void = () => {};
    const t = await catalogSetup({ installed: [], install: () => new Promise((_resolve, reject) => (fail = reject)) });
    t.type('label', 'Mine');
    t.openTab();
    await t.click('[data-catalog-id="dep-audit"]');
    await t.click('[data-catalog-install="claude"]');
    const button = t.pane.querySelector('[data-catalog-install="claude"]') as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(t.state()).toBe('Verifying and installing…');
    fail('Error: err:catalog_signature');
    await settle();
    expect(t.state()).toBe('The package signature could not be verified. Nothing was installed.');
    expect(button.disabled).toBe(false);
    expect(t.field('label').value).toBe('Mine');
    expect(t.pane.hidden).toBe(false);
    await t.act('save');
    expect(t.inputs[0]!.catalogRef).toBeNull();
  });

  it('uninstalls after a confirmation and removes only the uninstall button', async () => {
    const confirms: ConfirmOptions[] = [];
    const t = await catalogSetup({
      installed: ['claude'],
      catalog: {
        confirm: async (o) => {
          confirms.push(o);
          return true;
        },
      },
    });
    await t.click('[data-catalog-id="dep-audit"]');
    await t.click('[data-catalog-uninstall="claude"]');
    expect(confirms).toEqual([
      {
        title: 'Uninstall this skill?',
        message: 'The version installed for claude will be moved to .tbk/catalog/trash and remain recoverable.',
        okLabel: 'Uninstall',
        danger: true,
      },
    ]);
    expect(t.calls.at(-1)).toBe('uninstall /work/app dep-audit claude');
    expect(t.state()).toBe("The claude skill was moved to this project's TBK trash.");
    expect(t.buttons()).toEqual(['Update for Claude format', 'Install for Universal Agent Skills format', 'Back to list']);
  });

  it.each<[string, boolean, Partial<CatalogParts>, string]>([
    ['a refusal uninstalls nothing', false, {}, 'Choose the CLI where this skill will be installed.'],
    ['a failure is told and the button works again', true, { catalogUninstall: async () => Promise.reject('err:catalog_installation_modified') }, 'Installed files were changed locally. TBK will not overwrite them.'],
  ])('%s', async (_name, consent, catalog, text) => {
    const t = await catalogSetup({ installed: ['claude'], catalog: { confirm: async () => consent, ...catalog } });
    await t.click('[data-catalog-id="dep-audit"]');
    await t.click('[data-catalog-uninstall="claude"]');
    expect(t.state()).toBe(text);
    const button = t.pane.querySelector('[data-catalog-uninstall="claude"]') as HTMLButtonElement;
    expect(button.disabled).toBe(false);
  });
});
