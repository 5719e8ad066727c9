import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import { confirmDialog, promptText } from '../../shared/dialogs.ts';
import type { ProviderSpec } from '../../shared/option-forms.ts';
import { openScheduleEditor, type EditorParts } from './schedule-editor.ts';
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
}

async function setup(options: Setup = {}) {
  const log: string[] = [];
  const inputs: ScheduleInput[] = [];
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
    libSave: async (id, name, input) => {
      inputs.push(input);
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
  return { log, inputs, afterSave, closed, dialog, field, type, act, open };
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
