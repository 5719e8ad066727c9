import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import { dictionaries, setLocale } from '../../shared/i18n.ts';
import {
  bindScheduleActions,
  cadenceLabel,
  formatClockTime,
  heartbeatErrorText,
  projectRelativePath,
  providerHue,
  renderSchedulePanel,
  renderScheduleStrip,
  sameProjectPath,
  scheduleStateLabel,
  scheduleStateText,
  scheduleWhyText,
  turnsText,
  type Cadence,
  type ScheduleActionParts,
  type ScheduleView,
} from './schedule-rows.ts';
import { scheduleView } from '../../testing/schedule-views.ts';

const at = (hour: number, minute: number): number => new Date(2026, 5, 1, hour, minute).getTime();

afterEach(async () => {
  await setLocale('en');
  document.body.innerHTML = '';
});

describe('formatClockTime', () => {
  it.each([
    ['zero', 0, '—'],
    ['absent', undefined, '—'],
    ['null', null, '—'],
  ])('%s gives a dash', (_name, value, text) => {
    expect(formatClockTime(value)).toBe(text);
  });

  it('gives the local hour and minute with two digits each', () => {
    const text = formatClockTime(at(9, 5));
    expect(text).toMatch(/09\D05/);
    expect(formatClockTime(at(21, 40))).toMatch(/(21|09)\D40/);
  });
});

describe('cadenceLabel', () => {
  it.each<[string, Cadence, string]>([
    ['90 minutes stay minutes', { kind: 'every', ms: 5400000 }, 'every 90 min'],
    ['whole hours', { kind: 'every', ms: 7200000 }, 'every 2 h'],
    ['half a minute rounds up to one', { kind: 'every', ms: 30000 }, 'every 1 min'],
    ['a minute and a half rounds half up', { kind: 'every', ms: 90000 }, 'every 2 min'],
    ['59 minutes', { kind: 'every', ms: 3540000 }, 'every 59 min'],
    ['daily times padded', { kind: 'daily_at', times: [[9, 5], [13, 30]] }, 'at 09:05, 13:30'],
    ['weekly days in stored order', { kind: 'weekly_at', days: [6, 0], times: [[7, 0]] }, 'every Sunday, Monday at 07:00'],
  ])('%s', (_name, cadence, text) => {
    expect(cadenceLabel(cadence)).toBe(text);
  });

  it('follows the language', async () => {
    await setLocale('fr');
    expect(cadenceLabel({ kind: 'weekly_at', days: [0], times: [[9, 0]] })).toBe('chaque lundi à 09:00');
  });
});

describe('state', () => {
  it.each([
    ['running', 'running'],
    ['blocked:rate_limited', 'quota reached'],
    ['blocked:waiting_confirmation', 'waiting for an answer'],
    ['blocked:error', 'session in error'],
    ['blocked:pending', 'waiting to start'],
    ['paused', 'paused'],
    ['deferred:engine_paused', 'scheduler paused'],
    ['deferred:already_running', 'turn already running'],
    ['deferred:no_slot', 'no free slot'],
    ['skipped:out_of_window', 'outside window'],
    ['skipped:empty_scratch', 'checklist empty'],
    ['skipped:daily_cap', 'daily limit reached'],
    ['idle', 'waiting'],
    ['skipped:something_new', 'waiting'],
    ['constructor', 'waiting'],
  ])('label of %s', (code, text) => {
    expect(scheduleStateLabel(code)).toBe(text);
  });

  it.each<[string, Partial<ScheduleView>, string]>([
    ['a running turn outranks a pause', { status: 'paused', current: 'paused', turn_running: true }, 'running'],
    ['a blocked turn outranks running', { turn_running: true, blocked_reason: 'pending' }, 'waiting to start'],
    ['parked without resume time', { turn_running: true, blocked_reason: 'rate_limited' }, 'quota reached'],
    ['the stored decision', { current: 'skipped:daily_cap' }, 'daily limit reached'],
    ['an empty decision', { current: '' }, 'waiting'],
  ])('text: %s', (_name, fields, text) => {
    expect(scheduleStateText(scheduleView(fields))).toBe(text);
  });

  it('a parked turn with a resume time says when it resumes', () => {
    const view = scheduleView({ turn_running: true, blocked_reason: 'rate_limited', blocked_until: at(14, 20) });
    expect(scheduleStateText(view)).toBe(`quota reached — resumes ${formatClockTime(at(14, 20))}`);
  });

  it.each<[Partial<ScheduleView>, string]>([
    [{ blocked_reason: 'rate_limited', current: 'skipped:daily_cap' }, 'hb.info.why.rateLimited'],
    [{ blocked_reason: 'waiting_confirmation' }, 'hb.info.why.waitingConfirmation'],
    [{ blocked_reason: 'error' }, 'hb.info.why.error'],
    [{ blocked_reason: 'pending' }, 'hb.info.why.pending'],
    [{ current: 'deferred:no_slot' }, 'hb.info.why.deferred'],
    [{ current: 'skipped:daily_cap' }, 'hb.info.why.skipped'],
  ])('why %o', (fields, key) => {
    expect(scheduleWhyText(scheduleView(fields))).toBe(dictionaries.en[key]);
  });

  it('has nothing to explain for an idle or running task', () => {
    expect(scheduleWhyText(scheduleView({ current: 'idle' }))).toBe('');
    expect(scheduleWhyText(scheduleView({ turn_running: true, current: 'running' }))).toBe('');
  });
});

describe('turnsText', () => {
  it.each<[Partial<ScheduleView>, string, boolean]>([
    [{ max_turns_per_day: null, runs_today: 5 }, '5 turns today', false],
    [{ max_turns_per_day: null, runs_today: 1 }, '1 turn today', false],
    [{ max_turns_per_day: 24, runs_today: 3 }, '3/24', false],
    [{ max_turns_per_day: 24, runs_today: 24 }, '24/24', true],
    [{ max_turns_per_day: 2, runs_today: 3 }, '3/2', true],
  ])('%o', (fields, text, atCap) => {
    expect(turnsText(scheduleView(fields))).toEqual({ text, atCap });
  });
});

describe('providerHue', () => {
  it.each([
    ['claude', 128],
    ['codex', 236],
    ['cursor', 56],
    ['opencode', 308],
    ['antigravity', 272],
    ['vibe', 200],
    ['kimi', 164],
  ])('%s', (provider, hue) => {
    expect(providerHue(provider)).toBe(hue);
  });

  it('gives another id a hue of the table', () => {
    expect([20, 56, 92, 128, 164, 200, 236, 272, 308, 344]).toContain(providerHue('gemini'));
  });
});

describe('heartbeatErrorText', () => {
  // Every code the back end's recurring-task and catalog commands answer with, and its key.
  const codes: [string, string][] = [
    ['busy_already_running', 'hb.err.alreadyRunning'],
    ['busy_no_slot', 'hb.err.noSlot'],
    ['busy_engine_paused', 'hb.err.enginePaused'],
    ['busy_empty_scratch', 'hb.err.emptyScratch'],
    ['empty_label', 'hb.err.emptyLabel'],
    ['project_not_found|/x', 'hb.err.projectNotFound'],
    ['unknown_provider|Claude', 'hb.err.unknownProvider'],
    ['cadence_below_floor|300000', 'hb.err.cadenceBelowFloor'],
    ['no_times', 'hb.err.noTimes'],
    ['no_days', 'hb.err.noDays'],
    ['invalid_day', 'hb.err.invalidDay'],
    ['invalid_time', 'hb.err.invalidTime'],
    ['invalid_window', 'hb.err.invalidWindow'],
    ['unknown_schedule', 'hb.err.unknownSchedule'],
    ['output_dirs|denied', 'hb.err.outputDirs'],
    ['save_settings|disk full', 'hb.err.saveSettings'],
    ['empty_name', 'hb.err.emptyName'],
    ['unknown_entry', 'hb.err.unknownEntry'],
    ['catalog_network', 'hb.catalog.err.network'],
    ['catalog_response', 'hb.catalog.err.network'],
    ['catalog_download', 'hb.catalog.err.network'],
    ['catalog_no_trust_key', 'hb.catalog.err.signature'],
    ['catalog_unknown_key', 'hb.catalog.err.signature'],
    ['catalog_signature', 'hb.catalog.err.signature'],
    ['catalog_signature_algorithm', 'hb.catalog.err.signature'],
    ['catalog_archive_hash', 'hb.catalog.err.integrity'],
    ['catalog_manifest_hash', 'hb.catalog.err.integrity'],
    ['catalog_recipe_hash', 'hb.catalog.err.integrity'],
    ['catalog_file_hash', 'hb.catalog.err.integrity'],
    ['catalog_archive', 'hb.catalog.err.integrity'],
    ['catalog_archive_path', 'hb.catalog.err.integrity'],
    ['catalog_archive_type', 'hb.catalog.err.integrity'],
    ['catalog_minimum_version', 'hb.catalog.err.minimumVersion'],
    ['catalog_unowned_conflict', 'hb.catalog.err.conflict'],
    ['catalog_installation_modified', 'hb.catalog.err.modified'],
    ['catalog_installation_missing', 'hb.catalog.err.missing'],
    ['catalog_not_installed', 'hb.catalog.err.missing'],
    ['catalog_project', 'hb.catalog.err.project'],
    ['catalog_install', 'hb.catalog.err.install'],
    ['catalog_staging', 'hb.catalog.err.install'],
    ['catalog_backup', 'hb.catalog.err.install'],
    ['catalog_db', 'hb.catalog.err.install'],
  ];

  it.each(['en', 'fr', 'es'] as const)('maps every code to its own text in %s', async (locale) => {
    await setLocale(locale);
    for (const [code, key] of codes) {
      const text = heartbeatErrorText(`Error: err:${code}`);
      const template = dictionaries[locale][key];
      expect(template, key).toBeDefined();
      expect(text.startsWith(template!.split('{')[0]!), `${code} in ${locale}`).toBe(true);
      expect(text).not.toMatch(/err:|\{/);
    }
  });

  it.each([
    ['the detail fills the path', 'Error: err:project_not_found|D:\\x', 'Project not found: D:\\x'],
    ['the floor in minutes', 'err:cadence_below_floor|300000', 'Cadence below the configured floor (5 min). Raise the limit in settings to go lower.'],
    ['an unknown code comes back', 'err:catalog_manifest_identity', 'err:catalog_manifest_identity'],
    ['an unknown code loses the Error: prefix', 'Error: err:catalog_manifest_identity|x', 'err:catalog_manifest_identity|x'],
    ['a sentence comes back unchanged', 'Le dossier est introuvable.', 'Le dossier est introuvable.'],
    ...['catalog_too_large', 'catalog_permissions', 'catalog_identity', 'catalog_uninstall', 'catalog_release_missing'].map(
      (code) => [`the catalog code ${code} without a text of its own comes back`, `Error:  err:${code}`, `err:${code}`],
    ),
  ])('%s', (_name, input, text) => {
    expect(heartbeatErrorText(input)).toBe(text);
  });

  it('takes an Error object', () => {
    expect(heartbeatErrorText(new Error('err:no_days'))).toBe('No day selected.');
  });
});

describe('project paths', () => {
  it.each([
    ['/work/app', '/work/app/', true],
    ['/work/app//', '/work/app', true],
    ['/work/App', '/work/app', false],
    ['/work/app', '/work/app2', false],
  ])('%s and %s: %s', (a, b, same) => {
    expect(sameProjectPath(a, b)).toBe(same);
  });

  it.each([
    ['/work/app', '/work/app/out/reports', 'out/reports'],
    ['/work/app/', '/work/app/out', 'out'],
    ['/work/app', '/work/app', '.'],
    ['/work/app', '/work/app/', '.'],
    ['/work/app', '/work/app2/out', '/work/app2/out'],
    ['/work/app', '/elsewhere', '/elsewhere'],
    ['/work/App', '/work/app/out', '/work/app/out'],
  ])('%s + %s gives %s', (project, path, relative) => {
    expect(projectRelativePath(project, path)).toBe(relative);
  });
});

describe('rows', () => {
  it('draws only the project’s tasks, in list order, escaping their texts', () => {
    const views = [
      scheduleView({ id: 'a', label: '<b>first</b> & "q"' }),
      scheduleView({ id: 'b', project: '/work/other' }),
      scheduleView({ id: 'c', project: '/work/app/', status: 'paused', current: 'paused' }),
    ];
    const host = document.createElement('div');
    host.innerHTML = renderScheduleStrip('/work/app', views);
    const rows = [...host.querySelectorAll<HTMLElement>('[data-hb-id]')];
    expect(rows.map((row) => row.dataset.hbId)).toEqual(['a', 'c']);
    expect(host.querySelector('b')).toBeNull();
    expect(rows[0]!.querySelector('.hb-label')!.textContent).toBe('<b>first</b> & "q"');
    expect(rows[1]!.classList.contains('hb-paused')).toBe(true);
    expect(rows[1]!.querySelector('[data-hb-toggle]')!.getAttribute('title')).toBe('Resume');
    expect(rows[0]!.querySelector('[data-hb-toggle]')!.getAttribute('title')).toBe('Pause');
    expect(rows[1]!.querySelector<HTMLElement>('.hb-state')!.dataset.state).toBe('paused');
    expect((host.firstElementChild as HTMLElement).dataset.hbProject).toBe('/work/app');
  });

  it('gives no strip and the empty line for a project without task', () => {
    expect(renderScheduleStrip('/work/none', [scheduleView()])).toBe('');
    const host = document.createElement('div');
    host.innerHTML = renderSchedulePanel([scheduleView()], '/work/none');
    expect(host.textContent).toBe('No recurring task.');
  });

  it('shows the newer of report and acknowledgement, and marks an overdue slot', () => {
    const now = at(12, 0);
    const host = document.createElement('div');
    host.innerHTML = renderScheduleStrip(
      '/work/app',
      [
        scheduleView({ id: 'ack', last_report_at: at(10, 0), last_ack_at: at(11, 0), last_report_path: '/r.md', next_run_at: at(11, 30) }),
        scheduleView({ id: 'rep', last_report_at: at(11, 0), last_ack_at: at(11, 0), last_report_path: '/r.md', next_run_at: at(13, 0) }),
        scheduleView({ id: 'none' }),
      ],
      now,
    );
    const row = (id: string): HTMLElement => host.querySelector(`[data-hb-id="${id}"]`) as HTMLElement;
    expect(row('ack').querySelector('[data-hb-report]')).toBeNull();
    expect(row('ack').textContent).toContain(`acknowledged ${formatClockTime(at(11, 0))}`);
    expect(row('ack').querySelector('.hb-overdue')!.textContent).toBe(`overdue since ${formatClockTime(at(11, 30))}`);
    expect(row('rep').querySelector<HTMLElement>('[data-hb-report]')!.dataset.hbReport).toBe('/r.md');
    expect(row('rep').querySelector('.hb-overdue')).toBeNull();
    expect(row('none').textContent).toContain('no result yet');
  });

  it('draws two hundred tasks', () => {
    const views = Array.from({ length: 200 }, (_, i) => scheduleView({ id: `hb${i}`, label: `task ${i}` }));
    const host = document.createElement('div');
    host.innerHTML = renderSchedulePanel(views, '/work/app');
    expect(host.querySelectorAll('.hb-prow')).toHaveLength(200);
    expect(host.querySelectorAll('[data-hb-del]')).toHaveLength(200);
  });
});

describe('bindScheduleActions', () => {
  function setup(views: ScheduleView[], answers: { fire?: (force: boolean) => Promise<unknown>; confirm?: boolean } = {}) {
    const log: string[] = [];
    const parts: ScheduleActionParts = {
      listSchedules: async () => views,
      setPaused: async (id, paused) => void log.push(`paused ${id} ${paused}`),
      fireNow: async (id, force) => {
        log.push(`fire ${id} ${force}`);
        return answers.fire ? answers.fire(force) : null;
      },
      deleteSchedule: async (id) => void log.push(`delete ${id}`),
      confirm: async (options) => {
        log.push(`confirm ${options.title}`);
        return answers.confirm ?? true;
      },
      openEditor: (project, view) => log.push(`editor ${project} ${view?.id ?? 'new'}`),
      openInfo: (view) => log.push(`info ${view.id}`),
    };
    const host = document.body.appendChild(document.createElement('div'));
    host.innerHTML = renderScheduleStrip('/work/app', views) + '<button data-hb-new="/work/app">new</button>';
    const outer = vi.fn();
    document.body.addEventListener('click', outer);
    const unbind = bindScheduleActions(
      host,
      { refresh: () => log.push('refresh'), openReport: (path) => log.push(`report ${path}`), toast: (text) => log.push(`toast ${text}`) },
      parts,
    );
    const click = async (selector: string): Promise<void> => {
      (host.querySelector(selector) as HTMLElement).click();
      for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
    };
    return { log, click, outer, unbind };
  }

  it('pauses an active task and resumes a paused one, then refreshes', async () => {
    const t = setup([scheduleView({ id: 'a' }), scheduleView({ id: 'p', status: 'paused' })]);
    await t.click('[data-hb-toggle="a"]');
    await t.click('[data-hb-toggle="p"]');
    expect(t.log).toEqual(['paused a true', 'refresh', 'paused p false', 'refresh']);
    expect(t.outer).not.toHaveBeenCalled();
  });

  it('asks before abandoning a running turn, and fires again with force', async () => {
    const t = setup([scheduleView({ id: 'a' })], {
      fire: async (force) => {
        if (!force) throw 'Error: err:busy_already_running';
      },
    });
    await t.click('[data-hb-fire="a"]');
    expect(t.log).toEqual(['fire a false', 'confirm Abandon the running turn?', 'fire a true', 'refresh']);
  });

  it('refreshes without firing when the user keeps the running turn', async () => {
    const t = setup([scheduleView({ id: 'a' })], { fire: async () => Promise.reject('err:busy_already_running'), confirm: false });
    await t.click('[data-hb-fire="a"]');
    expect(t.log).toEqual(['fire a false', 'confirm Abandon the running turn?', 'refresh']);
  });

  it('tells any other refusal without asking', async () => {
    const t = setup([scheduleView({ id: 'a' })], { fire: async () => Promise.reject('err:busy_empty_scratch') });
    await t.click('[data-hb-fire="a"]');
    expect(t.log).toEqual(['fire a false', 'toast The checklist is empty.', 'refresh']);
  });

  it('deletes after a confirmation naming the task', async () => {
    const t = setup([scheduleView({ id: 'a', label: 'Audit <x>' })]);
    await t.click('[data-hb-del="a"]');
    expect(t.log).toEqual(['confirm Delete “Audit <x>”?', 'delete a', 'refresh']);
  });

  it('opens the editor, the details, a report and a new task', async () => {
    const t = setup([scheduleView({ id: 'a', last_report_at: 5, last_report_path: '/work/app/r.md' })]);
    await t.click('[data-hb-edit="a"]');
    await t.click('[data-hb-info="a"]');
    await t.click('[data-hb-report]');
    await t.click('[data-hb-new]');
    expect(t.log).toEqual(['editor /work/app a', 'info a', 'report /work/app/r.md', 'editor /work/app new']);
  });

  it('does nothing for a task that is gone, and nothing once unbound', async () => {
    const views = [scheduleView({ id: 'a' })];
    const t = setup(views);
    views.length = 0;
    await t.click('[data-hb-edit="a"]');
    expect(t.log).toEqual([]);
    t.unbind();
    await t.click('[data-hb-toggle="a"]');
    expect(t.log).toEqual([]);
  });
});
