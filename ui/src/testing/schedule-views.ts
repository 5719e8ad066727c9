// A recurring task as the list command gives it, for tests of the recurring-task views.

import type { ScheduleView } from '../views/schedules/schedule-rows.ts';

/** A listed task with quiet defaults; tests set what they look at. */
export function scheduleView(overrides: Partial<ScheduleView> = {}): ScheduleView {
  return {
    id: 'hb1',
    label: 'Nightly audit',
    project: '/work/app',
    target: { kind: 'local' },
    provider: 'claude',
    agent: null,
    skill: null,
    catalog_ref: null,
    cadence: { kind: 'every', ms: 1800000 },
    active_hours: null,
    output_dir: '.tbk/heartbeat',
    status: 'active',
    next_run_at: 0,
    last_run_at: 0,
    last_ack_at: 0,
    last_report_at: 0,
    last_report_path: null,
    runs_today: 0,
    max_turns_per_day: 24,
    max_turns_override: null,
    scratch_bytes: 0,
    scratch: '',
    prompt_template: '',
    keep_awake: false,
    priority: 40,
    current: 'idle',
    missed_slots: 0,
    turn_running: false,
    blocked_reason: null,
    blocked_until: 0,
    feed_memory: false,
    recall_memory: false,
    obsidian_note: false,
    has_obsidian: false,
    is_git: false,
    git_guard: null,
    provider_settings_override: null,
    ...overrides,
  };
}
