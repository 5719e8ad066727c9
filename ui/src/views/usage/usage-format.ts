// The usage view's pure rules: how counts, dollars, durations, dates and project names are
// written, the bar widths, the reading of a report that may be partial, and the pricing record
// that the editor sends back. No DOM here.

import type {
  ActivityRow,
  EconomyRow,
  PricingConfig,
  SubscriptionUsageRow,
  UsageReport,
} from '../../shared/api.ts';

/** The tabs of the view, in the order of their buttons. */
export const USAGE_TABS = ['conso', 'activity', 'economy', 'privacy'] as const;
export type UsageTab = (typeof USAGE_TABS)[number];

/** The providers offered by the pricing editor when the settings name none. */
export const DEFAULT_PLAN_PROVIDERS = ['claude', 'codex', 'antigravity'] as const;

const finite = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** A count: rounded, with the web view's own digit grouping. */
export function formatCount(value: unknown): string {
  return Math.round(finite(value)).toLocaleString();
}

/** US dollars with two decimals; a value that rounds to zero is never written "-0.00". */
export function formatDollars(value: unknown): string {
  const text = finite(value).toFixed(2);
  return `$${text === '-0.00' ? '0.00' : text}`;
}

/** A duration in milliseconds: "—" when nothing is left, else "2h 5m", "12m" or "40s". */
export function formatDuration(ms: unknown): string {
  const value = finite(ms);
  if (value <= 0) return '—';
  const seconds = Math.floor(value / 1000);
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m`;
  return `${seconds}s`;
}

/** The duration from `nowMs` to the epoch milliseconds `at`. */
export function formatTimeUntil(at: number, nowMs: number): string {
  return formatDuration(at - nowMs);
}

/** The last part of a path, trailing slashes and backslashes ignored. */
export function projectName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return trimmed.slice(cut + 1);
}

/** The web view's local date of epoch milliseconds. */
export function formatDate(ms: number): string {
  return new Date(ms).toLocaleDateString();
}

/** Width of a row's bar on the Consumption tab: its input and output tokens as a whole
 *  percentage of the largest such sum (at least 1). */
export function tokenBarPercent(row: SubscriptionUsageRow, rows: readonly SubscriptionUsageRow[]): number {
  const sum = (entry: SubscriptionUsageRow): number => finite(entry.tokensIn) + finite(entry.tokensOut);
  const largest = Math.max(1, ...rows.map(sum));
  return Math.round((sum(row) / largest) * 100);
}

/** Width of a row's bar on the Activity tab: done units among done and failed ones. */
export function donePercent(row: ActivityRow): number {
  const done = finite(row.unitsDone);
  const total = done + finite(row.unitsFailed);
  return total > 0 ? Math.round((done / total) * 100) : 0;
}

/** What the view shows when the report could not be had. */
export function emptyReport(): UsageReport {
  return {
    subscriptions: [],
    activity: [],
    economy: { savedUsdTotal: 0, byProvider: [], catalogFetchedAt: null, catalogSource: null },
    generatedAt: 0,
  };
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const listOf = <T>(value: unknown): T[] => (Array.isArray(value) ? (value.filter(isRecord) as T[]) : []);
const numberOrNull = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) ? value : null;

/** A back-end answer read as a report: missing lists are empty, missing figures 0 or null, so
 *  that a partial answer draws as far as it goes instead of breaking the view. */
export function readReport(value: unknown): UsageReport {
  const report = emptyReport();
  if (!isRecord(value)) return report;
  report.subscriptions = listOf<SubscriptionUsageRow>(value.subscriptions);
  report.activity = listOf<ActivityRow>(value.activity);
  const economy = isRecord(value.economy) ? value.economy : {};
  report.economy = {
    savedUsdTotal: finite(economy.savedUsdTotal),
    byProvider: listOf<EconomyRow>(economy.byProvider),
    catalogFetchedAt: numberOrNull(economy.catalogFetchedAt),
    catalogSource: typeof economy.catalogSource === 'string' ? economy.catalogSource : null,
  };
  report.generatedAt = finite(value.generatedAt);
  return report;
}

/** The providers the pricing editor offers: those of the settings in their order, else the
 *  three defaults. */
export function planProviders(config: PricingConfig): string[] {
  const named = isRecord(config.planMonthlyUsd) ? Object.keys(config.planMonthlyUsd) : [];
  return named.length > 0 ? named : [...DEFAULT_PLAN_PROVIDERS];
}

/** A provider's plan price as the editor first shows it (0 when none is set). */
export function planPrice(config: PricingConfig, provider: string): number {
  return finite(isRecord(config.planMonthlyUsd) ? config.planMonthlyUsd[provider] : undefined);
}

/** What a plan input holds as a price: a decimal number, 0 when it holds none; the inputs
 *  take no negative price. */
export function readPlanInput(text: string): number {
  const trimmed = text.trim();
  const value = trimmed === '' ? Number.NaN : Number(trimmed);
  return Number.isFinite(value) && value > 0 ? value : 0;
}

/** The record a save sends: `base` with every offered provider's price replaced by its input
 *  and the catalogue source replaced when its input is not blank. */
export function pricingToSave(
  base: PricingConfig,
  plans: ReadonlyArray<readonly [provider: string, input: string]>,
  sourceInput: string,
): PricingConfig {
  const planMonthlyUsd: Record<string, number> = { ...(isRecord(base.planMonthlyUsd) ? base.planMonthlyUsd : {}) };
  for (const [provider, input] of plans) planMonthlyUsd[provider] = readPlanInput(input);
  const source = sourceInput.trim();
  return { ...base, planMonthlyUsd, catalogSource: source === '' ? base.catalogSource : source };
}

/** The number of waiting events in a telemetry state, 0 when it names none. */
export function pendingEvents(state: unknown): number {
  return isRecord(state) ? Math.max(0, Math.round(finite(state.pending))) : 0;
}
