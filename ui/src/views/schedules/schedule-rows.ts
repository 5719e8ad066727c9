// The recurring tasks of a project as rows: the compact strip under a project of Mission
// Control and the rows of the workspace's recurring-task panel, the texts they are made of
// (cadence, state, next slot, result, turns, provider colour) and the wiring of their buttons.
// The rows keep no state: every refresh redraws them from a new list.

import { api, escapeHtml, type Target } from '../../shared/api.ts';
import { confirmDialog } from '../../shared/dialogs.ts';
import { translate, translateCodedError } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';

/** A cadence of a recurring task, as the back end writes it. */
export type Cadence =
  | { kind: 'every'; ms: number }
  | { kind: 'daily_at'; times: [number, number][] }
  | { kind: 'weekly_at'; days: number[]; times: [number, number][] };

/** A reference to the catalog release a task's skill comes from. */
export interface CatalogRef {
  agentSlug: string;
  releaseVersion: string;
  provider: string;
  skillName: string;
  official: boolean;
}

/** One recurring task as `hb_list_schedules` lists it. */
export interface ScheduleView {
  id: string;
  label: string;
  project: string;
  target: Target;
  provider: string;
  agent: string | null;
  skill: string | null;
  catalog_ref: CatalogRef | null;
  cadence: Cadence;
  active_hours: [number, number] | null;
  output_dir: string;
  status: 'active' | 'paused' | string;
  next_run_at: number;
  last_run_at: number;
  last_ack_at: number;
  last_report_at: number;
  last_report_path: string | null;
  runs_today: number;
  max_turns_per_day: number | null;
  max_turns_override: number | null;
  scratch_bytes: number;
  scratch: string;
  prompt_template: string;
  keep_awake: boolean;
  priority: number;
  current: string;
  missed_slots: number;
  turn_running: boolean;
  blocked_reason: string | null;
  blocked_until: number;
  feed_memory: boolean;
  recall_memory: boolean;
  obsidian_note: boolean;
  has_obsidian: boolean;
  is_git: boolean;
  git_guard: boolean | null;
  provider_settings_override: Record<string, unknown> | null;
}

/** The coding agents a recurring task can run, in the order the editor offers them. */
export const scheduleProviders = ['claude', 'codex', 'cursor', 'opencode', 'antigravity', 'vibe', 'kimi'] as const;

/** The list answer as views; anything that is not a list counts as none. */
export function asScheduleViews(value: unknown): ScheduleView[] {
  return Array.isArray(value)
    ? value.filter((item): item is ScheduleView => !!item && typeof item === 'object' && typeof item.id === 'string')
    : [];
}

// ---- texts ---------------------------------------------------------------------------------

const pad2 = (n: number): string => String(n).padStart(2, '0');

/** The local hour and minute of an epoch time, in the web view's own time format; "—" for none. */
export function formatClockTime(ms: number | null | undefined): string {
  if (!ms) return '—';
  return new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

function timesText(times: readonly (readonly number[])[]): string {
  return times.map((pair) => `${pad2(pair[0] ?? 0)}:${pad2(pair[1] ?? 0)}`).join(', ');
}

/** The text of a cadence. */
export function cadenceLabel(cadence: Cadence | null | undefined): string {
  if (!cadence) return '';
  if (cadence.kind === 'every') {
    const minutes = Math.round(cadence.ms / 60000);
    if (minutes >= 60 && minutes % 60 === 0) return translate('hb.cadence.everyHours', { n: minutes / 60 });
    return translate('hb.cadence.everyMinutes', { n: minutes });
  }
  const times = timesText(cadence.times ?? []);
  if (cadence.kind === 'weekly_at') {
    const days = (cadence.days ?? []).map((day) => translate(`hb.weekday.${day}`)).join(', ');
    return translate('hb.cadence.weeklyAt', { days, times });
  }
  return translate('hb.cadence.dailyAt', { times });
}

const STATE_KEYS: Readonly<Record<string, string>> = {
  running: 'hb.state.running',
  'blocked:rate_limited': 'hb.state.blocked.rateLimited',
  'blocked:waiting_confirmation': 'hb.state.blocked.waitingConfirmation',
  'blocked:error': 'hb.state.blocked.error',
  'blocked:pending': 'hb.state.blocked.pending',
  paused: 'hb.state.paused',
  'deferred:engine_paused': 'hb.state.deferred.enginePaused',
  'deferred:already_running': 'hb.state.deferred.alreadyRunning',
  'deferred:no_slot': 'hb.state.deferred.noSlot',
  'skipped:out_of_window': 'hb.state.skipped.outOfWindow',
  'skipped:empty_scratch': 'hb.state.skipped.emptyScratch',
  'skipped:daily_cap': 'hb.state.skipped.dailyCap',
};

/** The text of a state code; every unknown code, "idle" included, reads as waiting. */
export function scheduleStateLabel(code: string): string {
  return translate(Object.prototype.hasOwnProperty.call(STATE_KEYS, code) ? STATE_KEYS[code]! : 'hb.state.idle');
}

/** The state code of a view: a blocked turn first, then a running one, then the stored state. */
export function scheduleStateCode(view: ScheduleView): string {
  if (view.blocked_reason) return `blocked:${view.blocked_reason}`;
  if (view.turn_running) return 'running';
  return view.current || 'idle';
}

/** The state text of a view, with the resume time of a parked turn. */
export function scheduleStateText(view: ScheduleView): string {
  const label = scheduleStateLabel(scheduleStateCode(view));
  if (view.blocked_reason && view.blocked_until) {
    return translate('hb.state.blocked.until', { what: label, time: formatClockTime(view.blocked_until) });
  }
  return label;
}

/** Why a task is not running, for the status details; empty when nothing needs saying. */
export function scheduleWhyText(view: ScheduleView): string {
  const why: Record<string, string> = {
    rate_limited: 'hb.info.why.rateLimited',
    waiting_confirmation: 'hb.info.why.waitingConfirmation',
    error: 'hb.info.why.error',
    pending: 'hb.info.why.pending',
  };
  if (view.blocked_reason && why[view.blocked_reason]) return translate(why[view.blocked_reason]!);
  if (view.current?.startsWith('deferred:')) return translate('hb.info.why.deferred');
  if (view.current?.startsWith('skipped:')) return translate('hb.info.why.skipped');
  return '';
}

/** The turns of today: "n turns today" without a cap, else "n/cap", at cap from cap on. */
export function turnsText(view: ScheduleView): { text: string; atCap: boolean } {
  if (view.max_turns_per_day === null || view.max_turns_per_day === undefined) {
    return { text: translate('hb.turnsUnlimited', { n: view.runs_today, count: view.runs_today }), atCap: false };
  }
  return { text: `${view.runs_today}/${view.max_turns_per_day}`, atCap: view.runs_today >= view.max_turns_per_day };
}

/** Whether the next slot lies in the past. */
export function isOverdue(view: ScheduleView, now = Date.now()): boolean {
  return view.next_run_at > 0 && view.next_run_at < now;
}

/** The text of an error of a recurring-task or catalog command. */
export function heartbeatErrorText(error: unknown): string {
  return translateCodedError(error);
}

// ---- provider colours ----------------------------------------------------------------------

const HUES = [20, 56, 92, 128, 164, 200, 236, 272, 308, 344] as const;

function fnv1a(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

// The known agents get distinct hues: a slot taken by an earlier one moves to the next free one.
const KNOWN_HUES: ReadonlyMap<string, number> = (() => {
  const taken = new Set<number>();
  const hues = new Map<string, number>();
  for (const provider of scheduleProviders) {
    let slot = fnv1a(provider) % HUES.length;
    while (taken.has(slot)) slot = (slot + 1) % HUES.length;
    taken.add(slot);
    hues.set(provider, HUES[slot]!);
  }
  return hues;
})();

/** The hue of a provider's chip. */
export function providerHue(provider: string): number {
  return KNOWN_HUES.get(provider) ?? HUES[fnv1a(provider) % HUES.length]!;
}

/** The coloured chip of a provider, showing its id or the given label. */
export function providerChip(provider: string, label: string = provider): string {
  const name = escapeHtml(label);
  return `<span class="hb-chip" style="--hb-hue:${providerHue(provider)}" title="${name}"><span class="hb-chip-dot"></span>${name}</span>`;
}

// ---- project paths -------------------------------------------------------------------------

// Paths on this system are exact: only trailing separators are ignored.
const trimTrailing = (path: string): string => path.replace(/\/+$/, '');

/** Whether two project texts name the same project. */
export function sameProjectPath(a: string, b: string): boolean {
  return trimTrailing(a) === trimTrailing(b);
}

/** `path` relative to `project` ("." for the project itself); any other path unchanged. */
export function projectRelativePath(project: string, path: string): string {
  const root = trimTrailing(project);
  if (path === root) return '.';
  if (root !== '' && path.startsWith(`${root}/`)) {
    const rest = path.slice(root.length).replace(/^\/+/, '');
    return rest === '' ? '.' : rest;
  }
  if (root === '' && path.startsWith('/')) return path.replace(/^\/+/, '') || '.';
  return path;
}

function lastComponent(path: string): string {
  const trimmed = trimTrailing(path);
  const parts = trimmed.split('/');
  return parts[parts.length - 1] || trimmed || path;
}

// ---- rows ----------------------------------------------------------------------------------

function viewsOf(project: string, views: readonly ScheduleView[]): ScheduleView[] {
  return views.filter((view) => sameProjectPath(view.project, project));
}

function turnIcon(view: ScheduleView, size: number): string {
  return view.turn_running && !view.blocked_reason
    ? `<span class="hb-turn hb-spin">${icon('loader', size)}</span>`
    : `<span class="hb-turn">${icon('clock', size)}</span>`;
}

function nextSlot(view: ScheduleView, now: number): string {
  const time = formatClockTime(view.next_run_at);
  return isOverdue(view, now)
    ? `<span class="hb-next hb-overdue">${escapeHtml(translate('hb.overdue', { time }))}</span>`
    : `<span class="hb-next">${escapeHtml(translate('hb.next', { time }))}</span>`;
}

function resultPart(view: ScheduleView): string {
  if (view.last_report_at && view.last_report_at >= view.last_ack_at) {
    const path = escapeHtml(view.last_report_path ?? '');
    return (
      `<button type="button" class="hb-link" data-hb-report="${path}" title="${path}">${icon('file-text', 11)}` +
      `<span>${escapeHtml(translate('hb.lastReport', { time: formatClockTime(view.last_report_at) }))}</span></button>`
    );
  }
  if (view.last_ack_at) {
    return `<span class="hb-result">${escapeHtml(translate('hb.lastAck', { time: formatClockTime(view.last_ack_at) }))}</span>`;
  }
  return `<span class="hb-result muted">${escapeHtml(translate('hb.neverRan'))}</span>`;
}

function turnsPart(view: ScheduleView): string {
  const turns = turnsText(view);
  return `<span class="hb-turns${turns.atCap ? ' hb-at-cap' : ''}">${escapeHtml(turns.text)}</span>`;
}

function stateBadge(view: ScheduleView, withCode: boolean): string {
  const code = withCode ? ` data-state="${escapeHtml(scheduleStateCode(view))}"` : '';
  const blocked = view.blocked_reason ? ' hb-blocked' : '';
  return `<span class="hb-state${blocked}"${code}>${escapeHtml(scheduleStateText(view))}</span>`;
}

function actionButtons(view: ScheduleView, size: number): string {
  const id = escapeHtml(view.id);
  const paused = view.status === 'paused';
  const button = (attr: string, iconName: string, key: string): string =>
    `<button type="button" class="hb-act" ${attr}="${id}" title="${escapeHtml(translate(key))}">${icon(iconName, size)}</button>`;
  return (
    `<span class="hb-acts">` +
    button('data-hb-info', 'info', 'hb.info') +
    (paused ? button('data-hb-toggle', 'play', 'hb.resume') : button('data-hb-toggle', 'pause', 'hb.pause')) +
    button('data-hb-fire', 'zap', 'hb.fireNow') +
    button('data-hb-edit', 'settings', 'hb.edit') +
    button('data-hb-del', 'trash', 'hb.delete') +
    `</span>`
  );
}

function rowAttrs(view: ScheduleView, className: string): string {
  return `class="${className}${view.status === 'paused' ? ' hb-paused' : ''}" data-hb-id="${escapeHtml(view.id)}"`;
}

/** The compact rows of `project` for Mission Control; empty when the project has no task. */
export function renderScheduleStrip(project: string, views: readonly ScheduleView[], now = Date.now()): string {
  const mine = viewsOf(project, views);
  if (mine.length === 0) return '';
  const rows = mine
    .map((view) => {
      const label = escapeHtml(view.label);
      return (
        `<div ${rowAttrs(view, 'hb-row')}>` +
        turnIcon(view, 12) +
        `<span class="hb-label" title="${label}">${label}</span>` +
        providerChip(view.provider) +
        `<span class="hb-cadence">${escapeHtml(cadenceLabel(view.cadence))}</span>` +
        nextSlot(view, now) +
        stateBadge(view, true) +
        resultPart(view) +
        turnsPart(view) +
        actionButtons(view, 11) +
        `</div>`
      );
    })
    .join('');
  return `<div class="hb-strip" data-hb-project="${escapeHtml(project)}">${rows}</div>`;
}

/** The rows of `project` for the workspace's recurring-task panel, or its empty line. */
export function renderSchedulePanel(views: readonly ScheduleView[], project: string, now = Date.now()): string {
  const mine = viewsOf(project, views);
  if (mine.length === 0) return `<div class="hb-panel-empty muted">${escapeHtml(translate('ws.heartbeat.empty'))}</div>`;
  return mine
    .map((view) => {
      const label = escapeHtml(view.label);
      return (
        `<div ${rowAttrs(view, 'hb-prow')}>` +
        `<div class="hb-prow-head">${turnIcon(view, 15)}<span class="hb-label" title="${label}">${label}</span>${actionButtons(view, 14)}</div>` +
        `<div class="hb-prow-line muted" title="${escapeHtml(view.project)}">${escapeHtml(lastComponent(view.project))}</div>` +
        `<div class="hb-prow-line">${providerChip(view.provider)}<span class="hb-cadence">${escapeHtml(cadenceLabel(view.cadence))}</span>` +
        `${nextSlot(view, now)}${stateBadge(view, false)}</div>` +
        `<div class="hb-prow-line">${resultPart(view)}${turnsPart(view)}</div>` +
        `</div>`
      );
    })
    .join('');
}

// ---- actions -------------------------------------------------------------------------------

/** What the host of the rows supplies. */
export interface ScheduleHandlers {
  /** Reloads the list and redraws the rows. */
  refresh(): void;
  /** Shows a report file. */
  openReport(path: string): void;
  /** Tells the user something briefly. */
  toast(text: string): void;
}

/** The commands and the dialogs the row buttons use; tests pass fakes. */
export interface ScheduleActionParts {
  listSchedules(): Promise<unknown>;
  setPaused(id: string, paused: boolean): Promise<unknown>;
  fireNow(id: string, force: boolean): Promise<unknown>;
  deleteSchedule(id: string): Promise<unknown>;
  confirm(options: { title: string; message?: string; okLabel?: string; danger?: boolean }): Promise<boolean>;
  openEditor(project: string, view: ScheduleView | null, afterSave: () => void, target?: Target): void;
  openInfo(view: ScheduleView, openReport: (path: string) => void): void;
}

let defaultParts: ScheduleActionParts | null = null;

/** Sets the editor and status-details openers (kept apart so this module does not load them). */
export function setScheduleActionParts(parts: ScheduleActionParts): void {
  defaultParts = parts;
}

/** The parts built over the page's commands; the openers come from `setScheduleActionParts`. */
export function pageActionParts(
  openEditor: ScheduleActionParts['openEditor'],
  openInfo: ScheduleActionParts['openInfo'],
): ScheduleActionParts {
  return {
    listSchedules: () => api.hbListSchedules(),
    setPaused: (id, paused) => api.hbSetPaused(id, paused),
    fireNow: (id, force) => api.hbFireNow(id, force),
    deleteSchedule: (id) => api.hbDeleteSchedule(id),
    confirm: confirmDialog,
    openEditor,
    openInfo,
  };
}

async function findView(parts: ScheduleActionParts, id: string): Promise<ScheduleView | null> {
  try {
    return asScheduleViews(await parts.listSchedules()).find((view) => view.id === id) ?? null;
  } catch {
    return null;
  }
}

/** Wires the row buttons inside `container`; the result removes the wiring. */
export function bindScheduleActions(
  container: HTMLElement,
  handlers: ScheduleHandlers,
  parts: ScheduleActionParts | null = defaultParts,
): () => void {
  const act = parts;
  const onClick = (event: MouseEvent): void => {
    const button = (event.target as Element | null)?.closest?.('button');
    if (!button || !container.contains(button) || !act) return;
    const data = (button as HTMLElement).dataset;
    const known =
      data.hbToggle ?? data.hbFire ?? data.hbEdit ?? data.hbDel ?? data.hbReport ?? data.hbNew ?? data.hbInfo;
    if (known === undefined) return;
    event.stopPropagation();
    if (data.hbToggle !== undefined) {
      const paused = !!button.closest('.hb-paused');
      act.setPaused(data.hbToggle, !paused).then(
        () => handlers.refresh(),
        () => {},
      );
    } else if (data.hbFire !== undefined) {
      void fire(data.hbFire);
    } else if (data.hbEdit !== undefined) {
      void findView(act, data.hbEdit).then((view) => {
        if (view) act.openEditor(view.project, view, handlers.refresh, view.target);
      });
    } else if (data.hbDel !== undefined) {
      const row = button.closest('[data-hb-id]');
      const label = row?.querySelector('.hb-label')?.textContent ?? '';
      void remove(data.hbDel, label);
    } else if (data.hbReport !== undefined) {
      if (data.hbReport !== '') handlers.openReport(data.hbReport);
    } else if (data.hbNew !== undefined) {
      act.openEditor(data.hbNew, null, handlers.refresh);
    } else if (data.hbInfo !== undefined) {
      void findView(act, data.hbInfo).then((view) => {
        if (view) act.openInfo(view, handlers.openReport);
      });
    }
  };

  async function fire(id: string): Promise<void> {
    try {
      await act!.fireNow(id, false);
      handlers.refresh();
      return;
    } catch (error) {
      if (!String(error instanceof Error ? error.message : error).includes('err:busy_already_running')) {
        handlers.toast(heartbeatErrorText(error));
        handlers.refresh();
        return;
      }
    }
    const forced = await act!.confirm({
      title: translate('hb.force.title'),
      message: translate('hb.force.msg'),
      okLabel: translate('hb.force.ok'),
      danger: true,
    });
    if (forced) {
      try {
        await act!.fireNow(id, true);
      } catch (error) {
        handlers.toast(heartbeatErrorText(error));
      }
    }
    handlers.refresh();
  }

  async function remove(id: string, label: string): Promise<void> {
    const ok = await act!.confirm({
      title: translate('hb.deleteConfirm.title', { label }),
      message: translate('hb.deleteConfirm.msg'),
      okLabel: translate('hb.delete'),
      danger: true,
    });
    if (!ok) return;
    try {
      await act!.deleteSchedule(id);
      handlers.refresh();
    } catch {
      // Not shown: the next refresh tells what happened.
    }
  }

  container.addEventListener('click', onClick);
  return () => container.removeEventListener('click', onClick);
}
