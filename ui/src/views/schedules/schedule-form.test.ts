import { describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import type { ProviderSpec, SpecField } from '../../shared/option-forms.ts';
import {
  cadenceFields,
  collectScheduleInput,
  libraryRowMeta,
  collectSpecOverride,
  entryNamed,
  searchLibrary,
  utf8Bytes,
  type LibraryEntry,
  type ScheduleFormState,
} from './schedule-form.ts';

function form(overrides: Partial<ScheduleFormState> = {}): ScheduleFormState {
  return {
    label: 'Audit',
    provider: 'claude',
    agent: '',
    skill: '',
    cadenceKind: 'every',
    everyValue: '30',
    everyUnit: 'minutes',
    dailyTimes: '03:00',
    weeklyTimes: '03:00',
    everyDay: false,
    days: [false, false, false, false, false, false, false],
    windowStart: '',
    windowEnd: '',
    turns: '',
    scratch: '',
    outputDir: '.tbk/heartbeat',
    gitGuard: null,
    keepAwake: false,
    feedMemory: false,
    recallMemory: false,
    obsidianNote: null,
    template: 'TEMPLATE',
    ...overrides,
  };
}

const context = { project: '/work/app', target: { kind: 'local' } as const, catalogRef: null, spec: null, values: {}, previousOverride: null };

function collect(overrides: Partial<ScheduleFormState>) {
  const result = collectScheduleInput(form(overrides), context);
  if ('error' in result) throw new Error(result.error);
  return result.input;
}

describe('collectScheduleInput', () => {
  it('sends the form of a new task as it stands', () => {
    expect(collect({ label: '  Audit  ', scratch: ' - tests\n' })).toEqual({
      label: 'Audit',
      project: '/work/app',
      provider: 'claude',
      target: { kind: 'local' },
      agent: null,
      skill: null,
      catalogRef: null,
      cadence: { kind: 'every', ms: 1800000 },
      activeHours: null,
      scratch: ' - tests\n',
      promptTemplate: 'TEMPLATE',
      outputDir: '.tbk/heartbeat',
      maxTurnsPerDay: null,
      gitGuard: null,
      providerSettingsOverride: null,
      keepAwake: false,
      feedMemory: false,
      recallMemory: false,
      obsidianNote: false,
    });
  });

  it.each<[string, Partial<ScheduleFormState>, unknown]>([
    ['two hours', { everyValue: '2', everyUnit: 'hours' }, { kind: 'every', ms: 7200000 }],
    ['zero minutes is one minute', { everyValue: '0' }, { kind: 'every', ms: 60000 }],
    ['blank minutes are thirty', { everyValue: ' ' }, { kind: 'every', ms: 1800000 }],
    ['blank hours are thirty hours', { everyValue: '', everyUnit: 'hours' }, { kind: 'every', ms: 108000000 }],
    ['daily times, blanks dropped', { cadenceKind: 'daily', dailyTimes: '9:5, , 13:30' }, { kind: 'daily_at', times: [[9, 5], [13, 30]] }],
    ['a missing minute is zero', { cadenceKind: 'daily', dailyTimes: '7' }, { kind: 'daily_at', times: [[7, 0]] }],
    ['an out-of-range time goes to the back end', { cadenceKind: 'daily', dailyTimes: '24:00' }, { kind: 'daily_at', times: [[24, 0]] }],
    ['weekly every day is daily', { cadenceKind: 'weekly', weeklyTimes: '09:00', everyDay: true, days: [true, false, false, false, false, false, false] }, { kind: 'daily_at', times: [[9, 0]] }],
    ['weekly days in order', { cadenceKind: 'weekly', weeklyTimes: '09:00', days: [false, true, false, false, false, false, true] }, { kind: 'weekly_at', days: [1, 6], times: [[9, 0]] }],
    ['weekly without a day', { cadenceKind: 'weekly', weeklyTimes: '09:00' }, { kind: 'weekly_at', days: [], times: [[9, 0]] }],
    ['the weekly line reads its own times', { cadenceKind: 'weekly', dailyTimes: '1:00', weeklyTimes: '2:00', everyDay: true }, { kind: 'daily_at', times: [[2, 0]] }],
  ])('cadence: %s', (_name, fields, cadence) => {
    expect(collect(fields).cadence).toEqual(cadence);
  });

  it.each(['x:30', '9:3O', '9:30:00', '-1:00', '9h30'])('refuses the malformed time %s with the form error', (times) => {
    const result = collectScheduleInput(form({ cadenceKind: 'daily', dailyTimes: `08:00, ${times}` }), context);
    expect(result).toEqual({ error: `Not a time: “${times}”. Write times as hour:minute, for example 09:30.` });
  });

  it.each<[string, Partial<ScheduleFormState>, Partial<ReturnType<typeof collect>>]>([
    ['one blank window bound', { windowStart: '9', windowEnd: ' ' }, { activeHours: null }],
    ['both window bounds', { windowStart: '22', windowEnd: '6' }, { activeHours: [22, 6] }],
    ['turns as a number', { turns: '0' }, { maxTurnsPerDay: 0 }],
    ['a fraction goes to the back end', { turns: '2.5' }, { maxTurnsPerDay: 2.5 }],
    ['agent and skill trimmed', { agent: ' reviewer ', skill: '  ' }, { agent: 'reviewer', skill: null }],
    ['blank output folder', { outputDir: '   ' }, { outputDir: null }],
    ['git guard offered and cleared', { gitGuard: false }, { gitGuard: false }],
    ['obsidian offered and checked', { obsidianNote: true }, { obsidianNote: true }],
  ])('%s', (_name, fields, expected) => {
    expect(collect(fields)).toMatchObject(expected);
  });
});

describe('collectSpecOverride', () => {
  const field = (key: string, kind: string): SpecField => ({
    key, label: key, help: '', kind, dangerous: false, flag: '', valuePrefix: '', emit: '', placeholder: '', options: [], onArgs: [], onEnv: null,
  });
  const spec: ProviderSpec = { provider: 'claude', label: 'Claude', fields: [field('model', 'text'), field('yolo', 'toggle'), field('dirs', 'list')] };

  it('freezes every field of the spec after the previous keys it does not know', () => {
    expect(collectSpecOverride(spec, { yolo: 'true', dirs: ['a', 'b'] }, { legacy: 7, model: 'old' })).toEqual({
      legacy: 7,
      model: '',
      yolo: true,
      dirs: 'a\nb',
    });
  });

  it('is null without spec nor previous override', () => {
    expect(collectSpecOverride(undefined, { model: 'x' }, null)).toBeNull();
  });
});

describe('utf8Bytes', () => {
  it.each([
    ['', 0],
    ['é', 2],
    ['abc', 3],
    ['日本', 6],
    ['🙂', 4],
  ])('%s', (text, bytes) => {
    expect(utf8Bytes(text)).toBe(bytes);
  });
});

describe('cadenceFields', () => {
  it.each<[string, Parameters<typeof cadenceFields>[0], Partial<ReturnType<typeof cadenceFields>>]>([
    ['whole hours', { kind: 'every', ms: 7200000 }, { cadenceKind: 'every', everyValue: '2', everyUnit: 'hours' }],
    ['90 minutes', { kind: 'every', ms: 5400000 }, { everyValue: '90', everyUnit: 'minutes' }],
    ['none', null, { cadenceKind: 'every', everyValue: '30', everyUnit: 'minutes' }],
    ['daily checks every day', { kind: 'daily_at', times: [[9, 5]] }, { cadenceKind: 'daily', dailyTimes: '09:05', everyDay: true }],
    ['weekly checks its days', { kind: 'weekly_at', days: [0, 4], times: [[9, 0]] }, { cadenceKind: 'weekly', everyDay: false, days: [true, false, false, false, true, false, false] }],
  ])('%s', (_name, cadence, expected) => {
    expect(cadenceFields(cadence)).toMatchObject(expected);
  });
});

describe('library', () => {
  const entry = (id: string, name: string, input: LibraryEntry['input'] = {}, note = ''): LibraryEntry => ({
    id, name, note, input, origin: null, createdAt: 0, updatedAt: 0, lastUsedAt: 0, uses: 0,
  });
  const entries = [
    entry('1', 'Nightly Audit', { label: 'audit', provider: 'claude', scratch: '- run the TESTS' }),
    entry('2', 'Triage', { provider: 'codex', agent: 'sorter' }, 'issues of the week'),
    entry('3', 'Docs'),
  ];

  it.each([
    ['', ['1', '2', '3']],
    ['  ', ['1', '2', '3']],
    ['audit', ['1']],
    ['CLAUDE tests', ['1']],
    ['codex   week', ['2']],
    ['sorter', ['2']],
    ['audit codex', []],
  ])('search %j', (query, ids) => {
    expect(searchLibrary(entries, query).map((found) => found.id)).toEqual(ids);
  });

  it.each([
    [0, 'never reused'],
    [1, '1 reuse'],
    [4, '4 reuses'],
  ])('a row used %d times says %s', (uses, text) => {
    expect(libraryRowMeta({ ...entry('x', 'X', { cadence: { kind: 'every', ms: 3600000 }, agent: 'bot' }), uses })).toEqual(['every 1 h', 'bot', text]);
  });

  it('finds a name whatever its letter case and surrounding blanks', () => {
    expect(entryNamed(entries, '  nightly AUDIT ')?.id).toBe('1');
    expect(entryNamed(entries, 'Nightly')).toBeUndefined();
  });
});
