import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import { scheduleView } from '../../testing/schedule-views.ts';
import { openHeartbeatSettings, openScheduleInfo, poolSize, scheduleInfoRows, type HeartbeatSettingsParts } from './schedule-modals.ts';
import { formatClockTime } from './schedule-rows.ts';

const settle = async (): Promise<void> => {
  for (let i = 0; i < 4; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

afterEach(() => {
  document.body.innerHTML = '';
});

describe('status details', () => {
  const names = (rows: [string, string][]): string[] => rows.map(([name]) => name);

  it('lists the missed slots and the report only when there are some', () => {
    expect(names(scheduleInfoRows(scheduleView(), ''))).toEqual([
      'hb.info.provider', 'hb.info.llm', 'hb.info.cadence', 'hb.info.window', 'hb.info.next',
      'hb.info.lastRun', 'hb.info.turns', 'hb.info.lastResult', 'hb.info.outputDir',
    ]);
    const full = names(scheduleInfoRows(scheduleView({ missed_slots: 2, last_report_path: '/r.md', last_report_at: 1 }), ''));
    expect(full.slice(-4)).toEqual(['hb.info.lastResult', 'hb.info.missed', 'hb.info.outputDir', 'hb.info.report']);
  });

  it('shows the report as last result even when an acknowledgement is newer', () => {
    const report = new Date(2026, 0, 1, 10, 0).getTime();
    const ack = new Date(2026, 0, 1, 11, 0).getTime();
    const rows = new Map(scheduleInfoRows(scheduleView({ last_report_at: report, last_ack_at: ack }), ''));
    expect(rows.get('hb.info.lastResult')).toBe(`report ${formatClockTime(report)}`);
  });

  it.each<[Partial<Parameters<typeof scheduleView>[0]>, string, string]>([
    [{ agent: 'reviewer' }, 'hb.info.provider', 'claude — reviewer'],
    [{ active_hours: [9, 17] }, 'hb.info.window', '09:00 – 17:00'],
    [{ active_hours: null }, 'hb.info.window', '24/7'],
    [{ max_turns_per_day: 24, runs_today: 24 }, 'hb.info.turns', '24/24'],
    [{ label: '<script>' , output_dir: '<out>' }, 'hb.info.outputDir', '<code>&lt;out&gt;</code>'],
  ])('%o', (fields, name, value) => {
    expect(new Map(scheduleInfoRows(scheduleView(fields), '')).get(name)).toBe(value);
  });
});

describe('openScheduleInfo', () => {
  it('still opens without the option descriptions, and shows the report from its button', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const opened: string[] = [];
    const view = scheduleView({ label: '<b>x</b>', last_report_path: '/work/app/r.md', last_report_at: 1, blocked_reason: 'error', turn_running: true });
    const closed = openScheduleInfo(view, (path) => opened.push(path));
    await settle();
    const modal = document.querySelector('.hb-info-modal') as HTMLElement;
    expect(modal.querySelector('b')).toBeNull();
    expect(modal.querySelector('.modal-title')!.textContent).toBe('<b>x</b>');
    expect(modal.textContent).toContain('Nothing configured: the CLI starts with its own defaults.');
    expect(modal.querySelector('.hb-info-why')!.textContent).toMatch(/^The session is in error/);
    expect(modal.querySelector('.hb-state.hb-blocked')!.textContent).toBe('session in error');
    (modal.querySelector('[data-info-report]') as HTMLElement).click();
    expect(opened).toEqual(['/work/app/r.md']);
    (modal.querySelector('[data-act="close"]') as HTMLElement).click();
    await closed;
    expect(document.querySelector('.hb-info-modal')).toBeNull();
  });
});

describe('heartbeat settings', () => {
  function setup(heartbeat: Record<string, unknown>, mc: Record<string, unknown>, fail: string | null = null) {
    const log: string[] = [];
    const sent: Record<string, unknown>[] = [];
    const parts: HeartbeatSettingsParts = {
      getHeartbeat: async () => heartbeat,
      getSettings: async () => ({ mc }),
      setHeartbeat: async (settings) => {
        log.push('hb_set_settings');
        sent.push(settings);
        if (fail === 'hb') throw 'err:save_settings|disk full';
      },
      setMaxSessions: async (n) => void log.push(`orch_set_max_sessions ${n}`),
      setEnginePaused: async (on) => void log.push(`orch_set_engine_paused ${on}`),
    };
    const afterSave = vi.fn();
    const closed = openHeartbeatSettings(afterSave, parts);
    const input = (name: string): HTMLInputElement => document.querySelector(`[data-hs="${name}"]`) as HTMLInputElement;
    const save = async (): Promise<void> => {
      (document.querySelector('[data-act="save"]') as HTMLElement).click();
      await settle();
    };
    return { log, sent, afterSave, closed, input, save };
  }

  const saved = { enabled: true, defaultMaxTurnsPerDay: 24, minIntervalMs: 300000, defaultPriority: 40, scratchMaxBytes: 262144, failedRetention: 10, reserveSlotForHuman: false, tzOffsetMin: 60, tzName: 'Europe/Paris' };

  it('sends only the heartbeat settings, without time zone, when the pool and the pause are untouched', async () => {
    const t = setup(saved, { max_sessions_global: 3, engine_paused: false });
    await settle();
    t.input('defaultMaxTurnsPerDay').value = '6';
    await t.save();
    expect(t.log).toEqual(['hb_set_settings']);
    const { tzOffsetMin: _offset, tzName: _name, ...rest } = saved;
    expect(t.sent[0]).toEqual({ ...rest, defaultMaxTurnsPerDay: 6 });
    expect(document.querySelector('.hb-settings-modal')).toBeNull();
    expect(t.afterSave).toHaveBeenCalledOnce();
  });

  it('gives empty number fields their defaults and sends a changed pool and pause', async () => {
    const t = setup(saved, { max_sessions_global: 3, engine_paused: false });
    await settle();
    for (const name of ['defaultMaxTurnsPerDay', 'minIntervalMs', 'defaultPriority', 'scratchMaxBytes', 'failedRetention']) t.input(name).value = '';
    t.input('pool').value = '0';
    t.input('enginePaused').checked = true;
    await t.save();
    expect(t.sent[0]).toMatchObject({ defaultMaxTurnsPerDay: 0, minIntervalMs: 1, defaultPriority: 40, scratchMaxBytes: 262144, failedRetention: 10 });
    expect(t.log).toEqual(['hb_set_settings', 'orch_set_max_sessions 1', 'orch_set_engine_paused true']);
  });

  it('stays open and goes no further when a command fails', async () => {
    const t = setup(saved, { max_sessions_global: 3, engine_paused: false }, 'hb');
    await settle();
    t.input('pool').value = '5';
    await t.save();
    expect(t.log).toEqual(['hb_set_settings']);
    expect(document.querySelector('.hb-settings-modal')).not.toBeNull();
    expect(t.afterSave).not.toHaveBeenCalled();
  });

  it.each([
    ['', 1],
    ['abc', 1],
    ['0', 1],
    ['-3', 1],
    ['4', 4],
  ])('pool %j is %d', (text, n) => {
    expect(poolSize(text)).toBe(n);
  });
});
