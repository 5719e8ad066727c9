// The rules of the editor's catalog tab, apart from its markup: which CLIs read which artifact
// format, the labels of the two formats, and the reading of a release's recipe (the checklist
// text and the recommended cadence) into the task form.

import type { ScheduleFormState } from './schedule-form.ts';
import { everyFields, timesLine } from './schedule-form.ts';
import type { Cadence } from './schedule-rows.ts';

/** One CLI that can run a catalog skill, and the artifact format it reads. */
export interface CatalogCli {
  id: string;
  label: string;
  format: 'claude' | 'codex';
}

/** Every CLI a catalog skill can serve, in the order the views list them. */
export const catalogClis: readonly CatalogCli[] = Object.freeze([
  { id: 'claude', label: 'Claude Code', format: 'claude' },
  { id: 'codex', label: 'Codex', format: 'codex' },
  { id: 'cursor', label: 'Cursor CLI', format: 'codex' },
  { id: 'opencode', label: 'OpenCode', format: 'codex' },
  { id: 'vibe', label: 'Mistral Vibe', format: 'codex' },
  { id: 'gemini', label: 'Gemini CLI', format: 'codex' },
  { id: 'antigravity', label: 'Antigravity CLI', format: 'codex' },
  { id: 'kimi', label: 'Kimi Code CLI', format: 'codex' },
]);

/** The persona filter's values and their labels, the same in every language. */
export const catalogPersonas: readonly (readonly [string, string])[] = Object.freeze([
  ['vibe-coder', 'Vibe Coder'],
  ['creator', 'Creator'],
  ['freelancer', 'Freelancer'],
  ['product-thinker', 'Product Thinker'],
  ['content-studio', 'Content Studio'],
  ['course-builder', 'Course Builder'],
  ['marketing-authority', 'Authority Marketer'],
]);

/** The CLIs that read one of `formats` (an entry's installation flavours), in table order. */
export function clisForFormats(formats: readonly unknown[] | null | undefined): CatalogCli[] {
  const wanted = new Set(Array.isArray(formats) ? formats : []);
  return catalogClis.filter((cli) => wanted.has(cli.format));
}

/** The artifact format a CLI reads, or null for a CLI the catalog does not serve. */
export function artifactFormatOf(cli: string): 'claude' | 'codex' | null {
  return catalogClis.find((row) => row.id === cli)?.format ?? null;
}

const isFrench = (locale: string): boolean => locale.toLowerCase().startsWith('fr');

/** The name of an installation flavour: French for a French locale, English otherwise. */
export function formatLabel(flavour: string, locale: string): string {
  if (flavour === 'claude') return isFrench(locale) ? 'Format Claude' : 'Claude format';
  return isFrench(locale) ? 'Format universel Agent Skills' : 'Universal Agent Skills format';
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const hasWords = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

/** The checklist text of a recipe: the English fields first for English, the others first for
 *  every other language; the first one with words in it, as written; empty when none has. */
export function recipePromptText(recipe: unknown, locale: string): string {
  if (!isRecord(recipe)) return '';
  const order =
    locale === 'en' ? ['promptEn', 'objectiveEn', 'prompt', 'objective'] : ['prompt', 'objective', 'promptEn', 'objectiveEn'];
  for (const key of order) {
    const value = recipe[key];
    if (hasWords(value)) return value;
  }
  return '';
}

/** A recipe's recommended cadence, as the form takes it. */
export interface ScheduleRecommendation {
  cadence: Cadence;
  activeHours: [number, number] | null;
  maxTurnsPerDay: number;
  rationale: string;
}

const isIntIn = (value: unknown, low: number, high: number): value is number =>
  typeof value === 'number' && Number.isInteger(value) && value >= low && value <= high;

function readTimes(value: unknown): [number, number][] | null {
  if (!Array.isArray(value) || value.length < 1 || value.length > 24) return null;
  const times: [number, number][] = [];
  for (const pair of value) {
    if (!Array.isArray(pair) || pair.length !== 2 || !isIntIn(pair[0], 0, 23) || !isIntIn(pair[1], 0, 59)) return null;
    times.push([pair[0], pair[1]]);
  }
  return times;
}

function readDays(value: unknown): number[] | null {
  if (!Array.isArray(value) || value.length < 1 || value.length > 7) return null;
  if (!value.every((day) => isIntIn(day, 0, 6))) return null;
  const days = value as number[];
  return new Set(days).size === days.length ? [...days] : null;
}

function readCadence(value: unknown): Cadence | null {
  if (!isRecord(value)) return null;
  if (value.kind === 'every') {
    const ms = value.ms;
    return typeof ms === 'number' && Number.isSafeInteger(ms) && ms >= 60000 ? { kind: 'every', ms } : null;
  }
  if (value.kind === 'daily_at') {
    const times = readTimes(value.times);
    return times ? { kind: 'daily_at', times } : null;
  }
  if (value.kind === 'weekly_at') {
    const days = readDays(value.days);
    const times = readTimes(value.times);
    return days && times ? { kind: 'weekly_at', days, times } : null;
  }
  return null;
}

/** A recipe's recommended cadence when every one of its values holds to the strict reading;
 *  null as soon as one does not (the form then keeps its own cadence). */
export function readScheduleRecommendation(recipe: unknown, locale: string): ScheduleRecommendation | null {
  if (!isRecord(recipe)) return null;
  const rec = recipe.scheduleRecommendation;
  if (!isRecord(rec)) return null;
  if (rec.schemaVersion !== 1 || rec.timezoneMode !== 'project_local' || rec.activationPolicy !== 'manual') return null;
  const cadence = readCadence(rec.cadence);
  if (!cadence) return null;
  let activeHours: [number, number] | null = null;
  if (rec.activeHours !== null) {
    const hours = rec.activeHours;
    if (!Array.isArray(hours) || hours.length !== 2 || !isIntIn(hours[0], 0, 23) || !isIntIn(hours[1], 0, 23)) return null;
    activeHours = [hours[0], hours[1]];
  }
  const turns = rec.maxTurnsPerDay;
  if (typeof turns !== 'number' || !Number.isSafeInteger(turns) || turns < 1) return null;
  if (!isRecord(rec.rationale)) return null;
  const order = locale === 'en' ? ['en', 'fr'] : ['fr', 'en'];
  const rationale =
    order.map((key) => (rec.rationale as Record<string, unknown>)[key]).find(hasWords)?.trim() ?? '';
  if (rationale === '') return null;
  return { cadence, activeHours, maxTurnsPerDay: turns, rationale };
}

/** The form fields a recommendation writes: the cadence line of its kind, the window and the
 *  daily turn cap. Other fields are left as they are. */
export function recommendationFields(rec: ScheduleRecommendation): Partial<ScheduleFormState> {
  const fields: Partial<ScheduleFormState> = {
    windowStart: rec.activeHours ? String(rec.activeHours[0]) : '',
    windowEnd: rec.activeHours ? String(rec.activeHours[1]) : '',
    turns: String(rec.maxTurnsPerDay),
  };
  const cadence = rec.cadence;
  if (cadence.kind === 'every') return { ...fields, cadenceKind: 'every', ...everyFields(cadence.ms) };
  if (cadence.kind === 'daily_at') return { ...fields, cadenceKind: 'daily', dailyTimes: timesLine(cadence.times) };
  const everyDay = new Set(cadence.days).size === 7;
  const days = Array.from({ length: 7 }, (_, day) => !everyDay && cadence.days.includes(day));
  return { ...fields, cadenceKind: 'weekly', weeklyTimes: timesLine(cadence.times), everyDay, days };
}

/** The names of the capabilities an entry declares with a truthy flag, joined by ", ". */
export function capabilitiesText(capabilities: unknown): string {
  if (!isRecord(capabilities)) return '';
  return Object.entries(capabilities)
    .filter(([, flag]) => Boolean(flag))
    .map(([name]) => name)
    .join(', ');
}

/** A catalog card as the list gives it (the keys the views read). */
export interface CatalogCard {
  slug: string;
  official: boolean;
  title: string;
  summary: string;
  riskLevel: string;
  providers: string[];
  currentVersion: string | null;
}

/** A catalog entry in full (the keys the views read). */
export interface CatalogDetail extends CatalogCard {
  description: string;
  capabilities: unknown;
  stale: boolean;
}

const textOr = (value: unknown, fallback = ''): string => (typeof value === 'string' ? value : fallback);

/** A card of the list answer with its texts made texts; null when it has no slug. */
export function asCatalogCard(value: unknown): CatalogCard | null {
  if (!isRecord(value) || typeof value.slug !== 'string') return null;
  return {
    slug: value.slug,
    official: value.official === true,
    title: textOr(value.title, value.slug),
    summary: textOr(value.summary),
    riskLevel: textOr(value.riskLevel),
    providers: Array.isArray(value.providers) ? value.providers.filter((p): p is string => typeof p === 'string') : [],
    currentVersion: typeof value.currentVersion === 'string' && value.currentVersion !== '' ? value.currentVersion : null,
  };
}

/** The detail answer as the views read it; null when it is not an entry. */
export function asCatalogDetail(value: unknown): CatalogDetail | null {
  const card = asCatalogCard(value);
  if (!card || !isRecord(value)) return null;
  return { ...card, description: textOr(value.description), capabilities: value.capabilities, stale: value.stale === true };
}

/** The list answer's cards and whether it came from the local copy. */
export function asCatalogPage(value: unknown): { items: CatalogCard[]; stale: boolean } {
  if (!isRecord(value) || !Array.isArray(value.items)) return { items: [], stale: false };
  return {
    items: value.items.map(asCatalogCard).filter((card): card is CatalogCard => card !== null),
    stale: value.stale === true,
  };
}
