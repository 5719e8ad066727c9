// The rules of the recurring-task editor's form, apart from its markup: what the form's fields
// become in the task sent to the back end, how a saved task fills the form again, and the
// search and name matching of the task library.

import type { Target } from '../../shared/api.ts';
import { translate } from '../../shared/i18n.ts';
import { normalizeSpecValues, type ProviderSpec, type SpecValues } from '../../shared/option-forms.ts';
import { cadenceLabel, type Cadence, type CatalogRef } from './schedule-rows.ts';

/** The task as `hb_create_schedule`, `hb_update_schedule` and `hb_lib_save` take it. */
export interface ScheduleInput {
  label: string;
  project: string;
  provider: string;
  target: Target;
  agent: string | null;
  skill: string | null;
  catalogRef: CatalogRef | null;
  cadence: Cadence;
  activeHours: [number, number] | null;
  scratch: string;
  promptTemplate: string;
  outputDir: string | null;
  maxTurnsPerDay: number | null;
  gitGuard: boolean | null;
  providerSettingsOverride: Record<string, unknown> | null;
  keepAwake: boolean;
  feedMemory: boolean;
  recallMemory: boolean;
  obsidianNote: boolean;
}

/** The values the form's controls hold, as texts and booleans. */
export interface ScheduleFormState {
  label: string;
  provider: string;
  agent: string;
  skill: string;
  cadenceKind: 'every' | 'daily' | 'weekly';
  everyValue: string;
  everyUnit: 'minutes' | 'hours';
  dailyTimes: string;
  weeklyTimes: string;
  everyDay: boolean;
  days: boolean[];
  windowStart: string;
  windowEnd: string;
  turns: string;
  scratch: string;
  outputDir: string;
  /** Null when the box is not offered (no git work tree). */
  gitGuard: boolean | null;
  keepAwake: boolean;
  feedMemory: boolean;
  recallMemory: boolean;
  /** Null when the box is not offered (no Obsidian connection). */
  obsidianNote: boolean | null;
  template: string;
}

export const DEFAULT_OUTPUT_DIR = '.tbk/heartbeat';
const DEFAULT_EVERY_MS = 1800000;

/** A number field's text: null when blank, else its numeric value, unchecked. */
export function numberOrNull(text: string): number | null {
  return text.trim() === '' ? null : Number(text);
}

/** The UTF-8 length of a text in bytes. */
export function utf8Bytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

const WHOLE = /^\d+$/;

/** The times of a times line ("9:5, 13:30"): pairs of numbers, or the first piece that is
 *  not a time. A missing minute counts as 0. */
export function parseTimes(text: string): { times: [number, number][] } | { bad: string } {
  const times: [number, number][] = [];
  for (const raw of text.split(',')) {
    const piece = raw.trim();
    if (piece === '') continue;
    const [hour = '', minute = '0', ...rest] = piece.split(':').map((part) => part.trim());
    if (rest.length > 0 || !WHOLE.test(hour) || !WHOLE.test(minute === '' ? '0' : minute)) return { bad: piece };
    times.push([Number(hour), minute === '' ? 0 : Number(minute)]);
  }
  return { times };
}

/** The cadence of the form, or the text of the first malformed time. */
export function collectCadence(form: ScheduleFormState): { cadence: Cadence } | { bad: string } {
  if (form.cadenceKind === 'every') {
    const value = numberOrNull(form.everyValue) ?? 30;
    const minutes = form.everyUnit === 'hours' ? value * 60 : value;
    return { cadence: { kind: 'every', ms: Math.max(1, minutes) * 60000 } };
  }
  const parsed = parseTimes(form.cadenceKind === 'daily' ? form.dailyTimes : form.weeklyTimes);
  if ('bad' in parsed) return parsed;
  if (form.cadenceKind === 'daily' || form.everyDay) return { cadence: { kind: 'daily_at', times: parsed.times } };
  const days = form.days.flatMap((checked, day) => (checked ? [day] : []));
  return { cadence: { kind: 'weekly_at', days, times: parsed.times } };
}

/** What the editor knows besides its fields. */
export interface CollectContext {
  project: string;
  target: Target;
  catalogRef: CatalogRef | null;
  spec: ProviderSpec | null | undefined;
  /** The option values of the selected provider. */
  values: SpecValues;
  /** The edited task's override when its provider is the selected one. */
  previousOverride: Record<string, unknown> | null;
}

/** The launch options frozen into the task: every field of the spec, after the previous
 *  override's keys the spec does not know; null when nothing is left. */
export function collectSpecOverride(
  spec: ProviderSpec | null | undefined,
  values: SpecValues,
  previous: Record<string, unknown> | null,
): Record<string, unknown> | null {
  const override = normalizeSpecValues(spec, values, previous ?? {});
  return Object.keys(override).length > 0 ? override : null;
}

/** The form as the task to send, or the error text of a malformed time. */
export function collectScheduleInput(
  form: ScheduleFormState,
  context: CollectContext,
): { input: ScheduleInput } | { error: string } {
  const cadence = collectCadence(form);
  if ('bad' in cadence) return { error: translate('hb.editor.badTime', { time: cadence.bad }) };
  const start = numberOrNull(form.windowStart);
  const end = numberOrNull(form.windowEnd);
  const trimmedOrNull = (text: string): string | null => (text.trim() === '' ? null : text.trim());
  return {
    input: {
      label: form.label.trim(),
      project: context.project,
      provider: form.provider,
      target: context.target,
      agent: trimmedOrNull(form.agent),
      skill: trimmedOrNull(form.skill),
      catalogRef: context.catalogRef,
      cadence: cadence.cadence,
      activeHours: start !== null && end !== null ? [start, end] : null,
      scratch: form.scratch,
      promptTemplate: form.template,
      outputDir: trimmedOrNull(form.outputDir),
      maxTurnsPerDay: numberOrNull(form.turns),
      gitGuard: form.gitGuard,
      providerSettingsOverride: collectSpecOverride(context.spec, context.values, context.previousOverride),
      keepAwake: form.keepAwake,
      feedMemory: form.feedMemory,
      recallMemory: form.recallMemory,
      obsidianNote: form.obsidianNote ?? false,
    },
  };
}

const two = (n: number): string => String(n).padStart(2, '0');

/** A cadence's times as the times line writes them ("09:00, 13:30"). */
export function timesLine(times: readonly (readonly number[])[]): string {
  return times.map((pair) => `${two(pair[0] ?? 0)}:${two(pair[1] ?? 0)}`).join(', ');
}

/** The every line of a cadence: minutes, or hours when they are whole hours. */
export function everyFields(ms: number): { everyValue: string; everyUnit: 'minutes' | 'hours' } {
  const minutes = Math.max(1, Math.round(ms / 60000));
  return minutes >= 60 && minutes % 60 === 0
    ? { everyValue: String(minutes / 60), everyUnit: 'hours' }
    : { everyValue: String(minutes), everyUnit: 'minutes' };
}

/** The cadence part of the form for a cadence (the every-day box as a library entry sets it). */
export function cadenceFields(
  cadence: Cadence | null | undefined,
): Pick<ScheduleFormState, 'cadenceKind' | 'everyValue' | 'everyUnit' | 'dailyTimes' | 'weeklyTimes' | 'everyDay' | 'days'> {
  const days = Array.from({ length: 7 }, () => false);
  if (cadence?.kind === 'daily_at') {
    const times = timesLine(cadence.times);
    return { cadenceKind: 'daily', ...everyFields(DEFAULT_EVERY_MS), dailyTimes: times, weeklyTimes: times, everyDay: true, days };
  }
  if (cadence?.kind === 'weekly_at') {
    const times = timesLine(cadence.times);
    for (const day of cadence.days) if (day >= 0 && day < 7) days[day] = true;
    return { cadenceKind: 'weekly', ...everyFields(DEFAULT_EVERY_MS), dailyTimes: times, weeklyTimes: times, everyDay: false, days };
  }
  const ms = cadence?.kind === 'every' ? cadence.ms : DEFAULT_EVERY_MS;
  return { cadenceKind: 'every', ...everyFields(ms), dailyTimes: '03:00', weeklyTimes: '03:00', everyDay: false, days };
}

// ---- library -------------------------------------------------------------------------------

/** One saved form of the task library. */
export interface LibraryEntry {
  id: string;
  name: string;
  note: string;
  input: Partial<ScheduleInput> & { cadence?: Cadence };
  origin: Record<string, unknown> | null;
  createdAt: number;
  updatedAt: number;
  lastUsedAt: number;
  uses: number;
}

/** The list answer as entries; anything that is not a list counts as none. */
export function asLibraryEntries(value: unknown): LibraryEntry[] {
  return Array.isArray(value)
    ? value.filter(
        (item): item is LibraryEntry =>
          !!item && typeof item === 'object' && typeof item.id === 'string' && typeof item.name === 'string',
      )
    : [];
}

/** The entries whose text holds every word of `query`, letter case ignored. */
export function searchLibrary(entries: readonly LibraryEntry[], query: string): LibraryEntry[] {
  const words = query.trim().toLowerCase().split(/\s+/).filter((word) => word !== '');
  if (words.length === 0) return [...entries];
  return entries.filter((entry) => {
    const input = entry.input ?? {};
    const haystack = [entry.name, entry.note, input.label, input.provider, input.agent, input.scratch]
      .map((part) => (typeof part === 'string' ? part : ''))
      .join(' ')
      .toLowerCase();
    return words.every((word) => haystack.includes(word));
  });
}

/** The entry that already has `name` (trimmed, letter case ignored), if any. */
export function entryNamed(entries: readonly LibraryEntry[], name: string): LibraryEntry | undefined {
  const wanted = name.trim().toLowerCase();
  return entries.find((entry) => entry.name.trim().toLowerCase() === wanted);
}

/** The second line of a library row, without the provider chip. */
export function libraryRowMeta(entry: LibraryEntry): string[] {
  const input = entry.input ?? {};
  const parts: string[] = [];
  if (input.cadence) parts.push(cadenceLabel(input.cadence));
  if (input.label) parts.push(input.label);
  if (input.agent) parts.push(input.agent);
  parts.push(entry.uses > 0 ? translate('hb.lib.uses', { n: entry.uses, count: entry.uses }) : translate('hb.lib.neverUsed'));
  return parts;
}
