// The status details of one recurring task and the scheduler's settings modal.

import { api, escapeHtml, type AppSettings } from '../../shared/api.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { summarizeSpecValues, type ProviderSpec, type SpecSummaryEntry, type SpecValues } from '../../shared/option-forms.ts';
import {
  cadenceLabel,
  formatClockTime,
  isOverdue,
  scheduleStateText,
  scheduleWhyText,
  turnsText,
  type ScheduleView,
} from './schedule-rows.ts';

const t = (key: string, params?: Record<string, unknown>): string => escapeHtml(translate(key, params));

function isSpec(value: unknown): value is ProviderSpec {
  const spec = value as ProviderSpec;
  return !!spec && typeof spec.provider === 'string' && Array.isArray(spec.fields);
}

/** The provider specs answer as specs; anything else counts as none. */
export function asSpecs(value: unknown): ProviderSpec[] {
  return Array.isArray(value) ? value.filter(isSpec) : [];
}

/** The saved option values of `provider` in the settings (a copy), or none. */
export function savedProviderValues(settings: AppSettings | null, provider: string): SpecValues {
  const block = settings?.providers;
  const values =
    block && typeof block === 'object' && !Array.isArray(block) ? (block as Record<string, unknown>)[provider] : undefined;
  return values && typeof values === 'object' && !Array.isArray(values) ? { ...(values as SpecValues) } : {};
}

/** The chips of option values, as HTML; `hb.editor.llmNone` when there is none. */
export function chipsHtml(entries: readonly SpecSummaryEntry[]): string {
  if (entries.length === 0) return `<span class="muted">${t('hb.editor.llmNone')}</span>`;
  return entries
    .map((entry) => {
      const value = entry.value ? `: ${escapeHtml(entry.value)}` : '';
      return `<span class="hb-opt${entry.dangerous ? ' hb-opt-danger' : ''}">${escapeHtml(entry.label)}${value}</span>`;
    })
    .join('');
}

function overlayWith(inner: string, dialogClass: string): { overlay: HTMLDivElement; dialog: HTMLDivElement } {
  const overlay = document.createElement('div');
  overlay.className = 'modal-overlay';
  overlay.innerHTML = `<div class="modal ${dialogClass}">${inner}</div>`;
  document.body.appendChild(overlay);
  return { overlay, dialog: overlay.firstElementChild as HTMLDivElement };
}

function windowText(hours: [number, number] | null): string {
  if (!hours) return translate('hb.info.always');
  const two = (n: number): string => String(n).padStart(2, '0');
  return `${two(hours[0])}:00 – ${two(hours[1])}:00`;
}

function lastResultText(view: ScheduleView): string {
  if (view.last_report_at) return translate('hb.lastReport', { time: formatClockTime(view.last_report_at) });
  if (view.last_ack_at) return translate('hb.lastAck', { time: formatClockTime(view.last_ack_at) });
  return translate('hb.neverRan');
}

/** The rows of the status details: [name key, value HTML], in order. */
export function scheduleInfoRows(view: ScheduleView, chips: string, now = Date.now()): [string, string][] {
  const rows: [string, string][] = [];
  rows.push(['hb.info.provider', escapeHtml(view.agent ? `${view.provider} — ${view.agent}` : view.provider)]);
  rows.push(['hb.info.llm', chips]);
  rows.push(['hb.info.cadence', escapeHtml(cadenceLabel(view.cadence))]);
  rows.push(['hb.info.window', escapeHtml(windowText(view.active_hours))]);
  rows.push([
    'hb.info.next',
    isOverdue(view, now)
      ? `<span class="hb-overdue">${t('hb.overdue', { time: formatClockTime(view.next_run_at) })}</span>`
      : escapeHtml(formatClockTime(view.next_run_at)),
  ]);
  rows.push(['hb.info.lastRun', escapeHtml(formatClockTime(view.last_run_at))]);
  rows.push(['hb.info.turns', escapeHtml(turnsText(view).text)]);
  rows.push(['hb.info.lastResult', escapeHtml(lastResultText(view))]);
  if (view.missed_slots) rows.push(['hb.info.missed', escapeHtml(String(view.missed_slots))]);
  rows.push(['hb.info.outputDir', `<code>${escapeHtml(view.output_dir)}</code>`]);
  if (view.last_report_path) {
    const path = escapeHtml(view.last_report_path);
    rows.push([
      'hb.info.report',
      `<button type="button" class="hb-link" data-info-report title="${path}">${icon('file-text', 12)}<span>${t('hb.info.openReport')}</span></button>`,
    ]);
  }
  return rows;
}

/** Opens the status details of `view`. Settles when the modal closes. */
export async function openScheduleInfo(view: ScheduleView, openReport: (path: string) => void): Promise<void> {
  let chips: SpecSummaryEntry[] = [];
  try {
    const [specs, settings] = await Promise.all([api.providerSpecs(), api.getSettings()]);
    const spec = asSpecs(specs).find((candidate) => candidate.provider === view.provider);
    const values = { ...savedProviderValues(settings, view.provider), ...(view.provider_settings_override ?? {}) };
    chips = spec ? summarizeSpecValues(spec, values) : [];
  } catch (e) {
    console.error('hb: info settings', e);
  }
  const why = scheduleWhyText(view);
  const rows = scheduleInfoRows(view, chipsHtml(chips))
    .map(([key, value]) => `<div class="hb-info-name">${t(key)}</div><div class="hb-info-value">${value}</div>`)
    .join('');
  const { overlay, dialog } = overlayWith(
    `<div class="modal-title">${escapeHtml(view.label)}</div>` +
      `<div class="hb-info-sub muted">${escapeHtml(view.project)}</div>` +
      `<div class="hb-info-badge"><span class="hb-state${view.blocked_reason ? ' hb-blocked' : ''}">${escapeHtml(scheduleStateText(view))}</span></div>` +
      (why ? `<p class="hb-info-why">${escapeHtml(why)}</p>` : '') +
      `<div class="hb-info-grid">${rows}</div>` +
      `<div class="modal-actions"><button type="button" class="btn btn-secondary" data-act="close">${t('common.close')}</button></div>`,
    'hb-info-modal',
  );
  return new Promise((resolve) => {
    const close = (): void => {
      overlay.remove();
      resolve();
    };
    overlay.addEventListener('mousedown', (event) => {
      if (event.target === overlay) close();
    });
    dialog.addEventListener('click', (event) => {
      const element = event.target as Element;
      if (element.closest('[data-act="close"]')) close();
      else if (element.closest('[data-info-report]') && view.last_report_path) openReport(view.last_report_path);
    });
  });
}

// ---- heartbeat settings --------------------------------------------------------------------

/** The heartbeat settings as the modal sends them. */
export interface HeartbeatSettingsForm {
  enabled: boolean;
  defaultMaxTurnsPerDay: number;
  minIntervalMs: number;
  defaultPriority: number;
  scratchMaxBytes: number;
  failedRetention: number;
  reserveSlotForHuman: boolean;
}

type NumberKey = 'defaultMaxTurnsPerDay' | 'minIntervalMs' | 'defaultPriority' | 'scratchMaxBytes' | 'failedRetention';

// The number fields in their order: setting, label key, help key, lower bound, value when empty.
const NUMBER_FIELDS: [NumberKey, string, string, number, number][] = [
  ['defaultMaxTurnsPerDay', 'hb.settings.turns', 'hb.settings.turnsHelp', 0, 0],
  ['minIntervalMs', 'hb.settings.minInterval', 'hb.settings.minIntervalHelp', 1, 1],
  ['defaultPriority', 'hb.settings.priority', 'hb.settings.priorityHelp', 0, 40],
  ['scratchMaxBytes', 'hb.settings.scratchMax', 'hb.settings.scratchMaxHelp', 1, 262144],
  ['failedRetention', 'hb.settings.retention', 'hb.settings.retentionHelp', 0, 10],
];

/** A number field's text as the number to send: the empty text gives `fallback`. */
export function numberOrDefault(text: string, fallback: number): number {
  return text.trim() === '' ? fallback : Number(text);
}

/** The pool size to send: 1 when empty or not a number, and never below 1. */
export function poolSize(text: string): number {
  const n = Number(text);
  return text.trim() === '' || !Number.isFinite(n) ? 1 : Math.max(1, n);
}

/** The commands the settings modal uses; tests pass fakes. */
export interface HeartbeatSettingsParts {
  getHeartbeat(): Promise<unknown>;
  getSettings(): Promise<unknown>;
  setHeartbeat(settings: HeartbeatSettingsForm & Record<string, unknown>): Promise<unknown>;
  setMaxSessions(n: number): Promise<unknown>;
  setEnginePaused(on: boolean): Promise<unknown>;
}

const pageSettingsParts: HeartbeatSettingsParts = {
  getHeartbeat: () => api.hbGetSettings(),
  getSettings: () => api.getSettings(),
  setHeartbeat: (settings) => api.hbSetSettings(settings),
  setMaxSessions: (n) => api.orchSetMaxSessions(n),
  setEnginePaused: (on) => api.orchSetEnginePaused(on),
};

function record(value: unknown): Record<string, unknown> {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** Opens the scheduler's settings; `afterSave` runs once a save has gone through. Settles
 *  when the modal closes. */
export async function openHeartbeatSettings(
  afterSave?: () => void,
  parts: HeartbeatSettingsParts = pageSettingsParts,
): Promise<void> {
  const [heartbeat, settings] = await Promise.all([
    parts.getHeartbeat().then(record, (e: unknown): Record<string, unknown> => (console.error('hb: settings', e), {})),
    parts.getSettings().then(record, (e: unknown): Record<string, unknown> => (console.error('hb: settings', e), {})),
  ]);
  const mc = record(settings.mc);
  const poolAtOpening = typeof mc.max_sessions_global === 'number' ? mc.max_sessions_global : 3;
  const pausedAtOpening = mc.engine_paused === true;

  const toggle = (id: string, checked: boolean, label: string, help?: string): string =>
    `<label class="field field-toggle"><input type="checkbox" data-hs="${id}"${checked ? ' checked' : ''}>` +
    `<span class="field-toggle-text"><span class="field-label">${t(label)}</span>` +
    (help ? `<span class="field-help">${t(help)}</span>` : '') +
    `</span></label>`;
  const number = (id: string, value: unknown, label: string, help: string, min: number): string =>
    `<label class="field"><span class="field-label">${t(label)}</span>` +
    `<input type="number" class="field-input" data-hs="${id}" min="${min}" value="${escapeHtml(typeof value === 'number' ? String(value) : '')}">` +
    `<span class="field-help">${t(help)}</span></label>`;

  const fields =
    toggle('enabled', heartbeat.enabled !== false, 'hb.settings.enabled') +
    NUMBER_FIELDS.map(([key, label, help, min]) => number(key, heartbeat[key], label, help, min)).join('') +
    toggle('reserveSlotForHuman', heartbeat.reserveSlotForHuman === true, 'hb.settings.reserveSlot', 'hb.settings.reserveSlotHelp') +
    number('pool', poolAtOpening, 'hb.settings.pool', 'hb.settings.poolHelp', 1) +
    toggle('enginePaused', pausedAtOpening, 'hb.settings.enginePaused', 'hb.settings.enginePausedHelp');

  const { overlay, dialog } = overlayWith(
    `<div class="modal-title">${t('hb.settings.title')}</div>` +
      `<div class="hb-settings-body">${fields}<p class="hb-settings-note muted">${t('hb.settings.quotaNote')}</p></div>` +
      `<div class="modal-actions"><button type="button" class="btn btn-secondary" data-act="cancel">${t('common.cancel')}</button>` +
      `<button type="button" class="btn btn-primary" data-act="save">${t('common.save')}</button></div>`,
    'hb-settings-modal',
  );
  const input = (id: string): HTMLInputElement => dialog.querySelector(`[data-hs="${id}"]`) as HTMLInputElement;

  return new Promise((resolve) => {
    let closed = false;
    let saving = false;
    const close = (): void => {
      if (closed) return;
      closed = true;
      overlay.remove();
      resolve();
    };
    async function save(): Promise<void> {
      if (saving) return;
      saving = true;
      try {
        const next: HeartbeatSettingsForm & Record<string, unknown> = {
          enabled: input('enabled').checked,
          reserveSlotForHuman: input('reserveSlotForHuman').checked,
          defaultMaxTurnsPerDay: 0,
          minIntervalMs: 1,
          defaultPriority: 40,
          scratchMaxBytes: 262144,
          failedRetention: 10,
        };
        for (const [key, , , , fallback] of NUMBER_FIELDS) next[key] = numberOrDefault(input(key).value, fallback);
        // No time zone: the back end keeps the stored one when the request carries none.
        await parts.setHeartbeat(next);
        const pool = poolSize(input('pool').value);
        if (pool !== poolAtOpening) await parts.setMaxSessions(pool);
        const paused = input('enginePaused').checked;
        if (paused !== pausedAtOpening) await parts.setEnginePaused(paused);
      } catch (e) {
        // The modal stays open so nothing typed is lost.
        console.error('hb: save settings', e);
        saving = false;
        return;
      }
      close();
      afterSave?.();
    }
    overlay.addEventListener('mousedown', (event) => {
      if (event.target === overlay) close();
    });
    dialog.addEventListener('click', (event) => {
      const act = (event.target as Element).closest<HTMLElement>('[data-act]')?.dataset.act;
      if (act === 'cancel') close();
      else if (act === 'save') void save();
    });
  });
}
