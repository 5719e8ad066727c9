import { describe, expect, it } from 'vitest';
import {
  artifactFormatOf,
  asCatalogPage,
  capabilitiesText,
  clisForFormats,
  formatLabel,
  readScheduleRecommendation,
  recipePromptText,
  recommendationFields,
  type ScheduleRecommendation,
} from './catalog.ts';

describe('CLIs and formats', () => {
  it.each<[string, unknown[], string[]]>([
    ['codex alone gives the seven universal CLIs', ['codex'], ['codex', 'cursor', 'opencode', 'vibe', 'gemini', 'antigravity', 'kimi']],
    ['claude alone gives Claude Code', ['claude'], ['claude']],
    ['both give every CLI in table order, whatever the order asked', ['codex', 'claude'], ['claude', 'codex', 'cursor', 'opencode', 'vibe', 'gemini', 'antigravity', 'kimi']],
    ['a CLI id is not a format', ['cursor', 'gemini'], []],
    ['nothing gives nothing', [], []],
  ])('%s', (_name, formats, ids) => {
    expect(clisForFormats(formats).map((cli) => cli.id)).toEqual(ids);
  });

  it('labels the chips with the CLI names', () => {
    expect(clisForFormats(['codex']).map((cli) => cli.label)).toEqual([
      'Codex', 'Cursor CLI', 'OpenCode', 'Mistral Vibe', 'Gemini CLI', 'Antigravity CLI', 'Kimi Code CLI',
    ]);
  });

  it.each<[string, string | null]>([
    ['claude', 'claude'],
    ['codex', 'codex'],
    ['cursor', 'codex'],
    ['kimi', 'codex'],
    ['Claude', null],
    ['unknown', null],
    ['', null],
  ])('the artifact format of %j is %j', (cli, format) => {
    expect(artifactFormatOf(cli)).toBe(format);
  });

  it.each<[string, string, string]>([
    ['claude', 'fr', 'Format Claude'],
    ['claude', 'FR-ca', 'Format Claude'],
    ['claude', 'en', 'Claude format'],
    ['claude', 'es', 'Claude format'],
    ['codex', 'fr', 'Format universel Agent Skills'],
    ['codex', 'Fr', 'Format universel Agent Skills'],
    ['codex', 'es', 'Universal Agent Skills format'],
    ['anything', 'en', 'Universal Agent Skills format'],
  ])('the label of %s in %s is %j', (flavour, locale, label) => {
    expect(formatLabel(flavour, locale)).toBe(label);
  });
});

describe('recipePromptText', () => {
  const all = { prompt: 'FR prompt', objective: 'FR objective', promptEn: 'EN prompt', objectiveEn: 'EN objective' };
  it.each<[string, unknown, string, string]>([
    ['English takes the English prompt', all, 'en', 'EN prompt'],
    ['French takes the French prompt', all, 'fr', 'FR prompt'],
    ['Spanish follows the French order', all, 'es', 'FR prompt'],
    ['English skips a blank English prompt', { ...all, promptEn: ' \n\t' }, 'en', 'EN objective'],
    ['English falls back to the French fields', { prompt: '', objective: 'FR objective' }, 'en', 'FR objective'],
    ['French falls back to the English fields', { promptEn: 'EN prompt', prompt: '   ' }, 'fr', 'EN prompt'],
    ['a non-text field is skipped', { prompt: 42, objective: ['x'], objectiveEn: 'EN objective' }, 'es', 'EN objective'],
    ['the text is used untrimmed', { prompt: '  - check\n' }, 'fr', '  - check\n'],
    ['no field gives the empty text', { other: 'x' }, 'en', ''],
    ['a recipe that is not an object gives the empty text', null, 'fr', ''],
  ])('%s', (_name, recipe, locale, text) => {
    expect(recipePromptText(recipe, locale)).toBe(text);
  });
});

describe('readScheduleRecommendation', () => {
  const good = {
    schemaVersion: 1,
    timezoneMode: 'project_local',
    activationPolicy: 'manual',
    cadence: { kind: 'weekly_at', days: [1, 3], times: [[9, 0], [17, 30]] },
    activeHours: [8, 20],
    maxTurnsPerDay: 4,
    rationale: { en: ' Twice a week ', fr: 'Deux fois par semaine' },
  };
  const read = (rec: unknown, locale = 'en'): ScheduleRecommendation | null =>
    readScheduleRecommendation({ prompt: 'x', scheduleRecommendation: rec }, locale);

  it('reads a sound recommendation, with the rationale of the locale trimmed', () => {
    expect(read(good)).toEqual({
      cadence: { kind: 'weekly_at', days: [1, 3], times: [[9, 0], [17, 30]] },
      activeHours: [8, 20],
      maxTurnsPerDay: 4,
      rationale: 'Twice a week',
    });
    expect(read(good, 'es')!.rationale).toBe('Deux fois par semaine');
    expect(read({ ...good, rationale: { en: '', fr: 'Seulement' } }, 'en')!.rationale).toBe('Seulement');
    expect(read({ ...good, rationale: { en: 'Only', fr: ' ' } }, 'fr')!.rationale).toBe('Only');
  });

  it.each<[string, unknown, ScheduleRecommendation['cadence']]>([
    ['the shortest every', { kind: 'every', ms: 60000 }, { kind: 'every', ms: 60000 }],
    ['daily times', { kind: 'daily_at', times: [[0, 0], [23, 59]] }, { kind: 'daily_at', times: [[0, 0], [23, 59]] }],
    ['all seven days', { kind: 'weekly_at', days: [6, 5, 4, 3, 2, 1, 0], times: [[12, 0]] }, { kind: 'weekly_at', days: [6, 5, 4, 3, 2, 1, 0], times: [[12, 0]] }],
  ])('accepts %s', (_name, cadence, expected) => {
    expect(read({ ...good, cadence })?.cadence).toEqual(expected);
  });

  it('accepts null active hours and copies the cadence rather than sharing it', () => {
    const cadence = { kind: 'daily_at', times: [[3, 0]] };
    const got = read({ ...good, activeHours: null, cadence })!;
    expect(got.activeHours).toBeNull();
    (cadence.times[0] as number[])[0] = 9;
    expect(got.cadence).toEqual({ kind: 'daily_at', times: [[3, 0]] });
  });

  const times24 = Array.from({ length: 24 }, (_, hour) => [hour, 0]);
  it.each<[string, unknown]>([
    ['a list instead of an object', [good]],
    ['null', null],
    ['schema version 2', { ...good, schemaVersion: 2 }],
    ['schema version "1"', { ...good, schemaVersion: '1' }],
    ['another time zone mode', { ...good, timezoneMode: 'utc' }],
    ['an automatic activation', { ...good, activationPolicy: 'auto' }],
    ['an every cadence of 59,999 ms', { ...good, cadence: { kind: 'every', ms: 59999 } }],
    ['an every cadence that is not a whole number', { ...good, cadence: { kind: 'every', ms: 60000.5 } }],
    ['an every cadence beyond the safe integers', { ...good, cadence: { kind: 'every', ms: 2 ** 53 } }],
    ['an every cadence in text', { ...good, cadence: { kind: 'every', ms: '60000' } }],
    ['an unknown cadence kind', { ...good, cadence: { kind: 'hourly', ms: 3600000 } }],
    ['no times', { ...good, cadence: { kind: 'daily_at', times: [] } }],
    ['twenty-five times', { ...good, cadence: { kind: 'daily_at', times: [...times24, [0, 30]] } }],
    ['hour 24', { ...good, cadence: { kind: 'daily_at', times: [[24, 0]] } }],
    ['minute 60', { ...good, cadence: { kind: 'daily_at', times: [[9, 60]] } }],
    ['a time of three numbers', { ...good, cadence: { kind: 'daily_at', times: [[9, 0, 0]] } }],
    ['a time in text', { ...good, cadence: { kind: 'daily_at', times: ['09:00'] } }],
    ['weekly without days', { ...good, cadence: { kind: 'weekly_at', days: [], times: [[9, 0]] } }],
    ['a repeated day', { ...good, cadence: { kind: 'weekly_at', days: [1, 1], times: [[9, 0]] } }],
    ['day 7', { ...good, cadence: { kind: 'weekly_at', days: [7], times: [[9, 0]] } }],
    ['weekly without times', { ...good, cadence: { kind: 'weekly_at', days: [1] } }],
    ['active hours missing', { ...good, activeHours: undefined }],
    ['active hours of one number', { ...good, activeHours: [8] }],
    ['an active hour of 24', { ...good, activeHours: [8, 24] }],
    ['zero turns a day', { ...good, maxTurnsPerDay: 0 }],
    ['a fraction of turns', { ...good, maxTurnsPerDay: 1.5 }],
    ['turns missing', { ...good, maxTurnsPerDay: undefined }],
    ['a rationale of blanks only', { ...good, rationale: { en: '  ', fr: '\n' } }],
    ['a rationale in text', { ...good, rationale: 'Because' }],
    ['a rationale in another language only', { ...good, rationale: { es: 'Porque' } }],
  ])('refuses %s', (_name, rec) => {
    expect(read(rec)).toBeNull();
  });

  it('yields nothing for a recipe that is not an object', () => {
    expect(readScheduleRecommendation('x', 'en')).toBeNull();
    expect(readScheduleRecommendation({ prompt: 'x' }, 'en')).toBeNull();
  });
});

describe('recommendationFields', () => {
  const rec = (cadence: ScheduleRecommendation['cadence'], activeHours: [number, number] | null = null): ScheduleRecommendation => ({
    cadence,
    activeHours,
    maxTurnsPerDay: 3,
    rationale: 'r',
  });
  it.each<[string, ScheduleRecommendation, Record<string, unknown>]>([
    ['whole hours in hours', rec({ kind: 'every', ms: 7200000 }, [9, 18]), { cadenceKind: 'every', everyValue: '2', everyUnit: 'hours', windowStart: '9', windowEnd: '18', turns: '3' }],
    ['ninety minutes in minutes', rec({ kind: 'every', ms: 5400000 }), { cadenceKind: 'every', everyValue: '90', everyUnit: 'minutes', windowStart: '', windowEnd: '' }],
    ['daily times with two digits', rec({ kind: 'daily_at', times: [[7, 5], [13, 30]] }), { cadenceKind: 'daily', dailyTimes: '07:05, 13:30' }],
    ['weekdays ticked', rec({ kind: 'weekly_at', days: [1, 5], times: [[9, 0]] }), { cadenceKind: 'weekly', weeklyTimes: '09:00', everyDay: false, days: [false, true, false, false, false, true, false] }],
    ['all seven days as every day', rec({ kind: 'weekly_at', days: [0, 1, 2, 3, 4, 5, 6], times: [[9, 0]] }), { cadenceKind: 'weekly', everyDay: true, days: [false, false, false, false, false, false, false] }],
  ])('writes %s', (_name, value, fields) => {
    expect(recommendationFields(value)).toMatchObject(fields);
  });
});

describe('catalog answers', () => {
  it.each<[unknown, string]>([
    [{ a: true, b: 1, c: false, d: 0, e: 'yes', f: null }, 'a, b, e'],
    [{}, ''],
    [null, ''],
    [['a'], ''],
  ])('capabilities %j read as %j', (capabilities, text) => {
    expect(capabilitiesText(capabilities)).toBe(text);
  });

  it('keeps only cards with a slug and reads the stale flag', () => {
    const page = asCatalogPage({ items: [{ slug: 'a', title: 'A', providers: ['codex', 3] }, { title: 'no slug' }], stale: true });
    expect(page.stale).toBe(true);
    expect(page.items).toEqual([
      { slug: 'a', official: false, title: 'A', summary: '', riskLevel: '', providers: ['codex'], currentVersion: null },
    ]);
  });
});
