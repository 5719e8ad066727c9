import { describe, expect, it } from 'vitest';
import type { PricingConfig, SubscriptionUsageRow } from '../../shared/api.ts';
import {
  donePercent,
  formatCount,
  formatDollars,
  formatDuration,
  formatTimeUntil,
  pendingEvents,
  planPrice,
  planProviders,
  pricingToSave,
  projectName,
  readPlanInput,
  readReport,
  tokenBarPercent,
} from './usage-format.ts';

const HOUR = 3_600_000;
const MINUTE = 60_000;

describe('usage formats', () => {
  it.each([
    [0, '—'],
    [-5000, '—'],
    [Number.NaN, '—'],
    [999, '0s'],
    [40_000, '40s'],
    [59_999, '59s'],
    [60_000, '1m'],
    [12 * MINUTE + 59_000, '12m'],
    [2 * HOUR + 5 * MINUTE, '2h 5m'],
    [3 * HOUR, '3h 0m'],
    [50 * HOUR + 30_000, '50h 0m'],
  ])('duration of %s ms is %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });

  it.each([
    ['a window ending 2h 5m from now', 10 * HOUR + 2 * HOUR + 5 * MINUTE, '2h 5m'],
    ['a window of 0 hours (ends now)', 10 * HOUR, '—'],
    ['a window that ended an hour ago', 9 * HOUR, '—'],
    ['40 seconds ahead', 10 * HOUR + 40_000, '40s'],
  ])('time until %s', (_name, at, text) => {
    expect(formatTimeUntil(at, 10 * HOUR)).toBe(text);
  });

  it.each([
    [0, '$0.00'],
    [12.345, '$12.35'],
    [100, '$100.00'],
    [-4.5, '$-4.50'],
    [-0.001, '$0.00'],
    [Number.POSITIVE_INFINITY, '$0.00'],
    [null, '$0.00'],
  ])('dollars of %s are %s', (value, text) => {
    expect(formatDollars(value)).toBe(text);
  });

  it.each([
    [1234.6, 1235],
    [0.4, 0],
    [2_500_000, 2_500_000],
    [undefined, 0],
    ['12', 0],
  ])('count of %s is the rounded %s with the web view grouping', (value, rounded) => {
    expect(formatCount(value)).toBe(rounded.toLocaleString());
  });

  it('groups large counts', () => {
    // Whatever the web view's locale, a seven-digit count is written with separators.
    expect(formatCount(2_500_000)).not.toBe('2500000');
  });

  it.each([
    ['/home/me/app', 'app'],
    ['/home/me/app///', 'app'],
    ['C:\\Users\\me\\proj\\', 'proj'],
    ['\\\\wsl$\\Debian\\home\\me/mixed', 'mixed'],
    ['solo', 'solo'],
    ['', ''],
    ['/', ''],
  ])('project name of %j is %j', (path, name) => {
    expect(projectName(path)).toBe(name);
  });
});

const row = (tokensIn: number, tokensOut: number): SubscriptionUsageRow => ({
  provider: 'claude',
  model: null,
  messages: 1,
  tokensIn,
  tokensOut,
  cacheRead: 0,
  cacheWrite: 0,
  tokensExact: true,
  resumeAt: null,
  capacityPct: null,
});

describe('bars', () => {
  it('measures every row against the largest input plus output', () => {
    const rows = [row(300, 100), row(100, 100), row(1, 0), row(0, 0)];
    expect(rows.map((entry) => tokenBarPercent(entry, rows))).toEqual([100, 50, 0, 0]);
  });

  it('takes at least 1 as the largest sum, so rows without tokens draw no bar', () => {
    const rows = [row(0, 0)];
    expect(tokenBarPercent(rows[0]!, rows)).toBe(0);
  });

  it.each([
    [3, 1, 75],
    [0, 0, 0],
    [0, 4, 0],
    [2, 0, 100],
    [1, 2, 33],
  ])('%s done and %s failed fill %s%%', (unitsDone, unitsFailed, percent) => {
    expect(
      donePercent({ project: '', provider: 'codex', sessions: 0, agentsLaunched: 0, unitsDone, unitsFailed, activeMs: 0 }),
    ).toBe(percent);
  });
});

describe('reading a report', () => {
  it.each([
    ['nothing', null],
    ['a text', 'oops'],
    ['an empty object', {}],
    ['lists of the wrong kind', { subscriptions: 'x', activity: [1, 'a'], economy: { byProvider: null } }],
  ])('%s reads as the empty report', (_name, value) => {
    expect(readReport(value)).toEqual({
      subscriptions: [],
      activity: [],
      economy: { savedUsdTotal: 0, byProvider: [], catalogFetchedAt: null, catalogSource: null },
      generatedAt: 0,
    });
  });

  it('keeps what the back end sent', () => {
    const sent = {
      subscriptions: [row(1, 2)],
      activity: [{ project: '/p', provider: 'codex', sessions: 1, agentsLaunched: 2, unitsDone: 3, unitsFailed: 0, activeMs: 5 }],
      economy: {
        savedUsdTotal: 12.5,
        byProvider: [{ provider: 'claude', apiCostUsd: 20, planCostUsd: 7.5, savedUsd: 12.5 }],
        catalogFetchedAt: 1_700_000_000_000,
        catalogSource: 'https://prices.example/list.json',
      },
      generatedAt: 42,
    };
    expect(readReport(sent)).toEqual(sent);
  });
});

const CONFIG: PricingConfig = {
  planMonthlyUsd: { claude: 100, codex: 20, antigravity: 0 },
  catalogSource: 'https://prices.example/list.json',
  catalogRefreshDays: 7,
  overrides: { 'm-1': { inPerMTok: 1, outPerMTok: 2, cacheReadPerMTok: null, cacheWritePerMTok: null } },
  providerFallback: { codex: { inPerMTok: 2.5, outPerMTok: 10, cacheReadPerMTok: null, cacheWritePerMTok: null } },
  estimateTokensFromChars: true,
  charsPerToken: 4,
};

describe('pricing editor record', () => {
  it('offers the providers of the settings in their order, else the three defaults at 0', () => {
    expect(planProviders({ ...CONFIG, planMonthlyUsd: { codex: 20, claude: 0 } })).toEqual(['codex', 'claude']);
    const none = { ...CONFIG, planMonthlyUsd: {} };
    expect(planProviders(none)).toEqual(['claude', 'codex', 'antigravity']);
    expect(planProviders(none).map((provider) => planPrice(none, provider))).toEqual([0, 0, 0]);
  });

  it.each([
    ['19.99', 19.99],
    [' 20 ', 20],
    ['0', 0],
    ['', 0],
    ['   ', 0],
    ['abc', 0],
    ['12abc', 0],
    ['-5', 0],
    ['1e2', 100],
  ])('a plan input holding %j saves %s', (text, price) => {
    expect(readPlanInput(text)).toBe(price);
  });

  it('replaces the offered prices and keeps every other key as it came', () => {
    const saved = pricingToSave(
      CONFIG,
      [
        ['claude', '0'],
        ['codex', 'abc'],
        ['antigravity', '15.5'],
      ],
      '  https://mirror.example/prices.json ',
    );
    expect(saved).toEqual({
      ...CONFIG,
      planMonthlyUsd: { claude: 0, codex: 0, antigravity: 15.5 },
      catalogSource: 'https://mirror.example/prices.json',
    });
    // The record it came from is left alone: a failed save must not change what the next one starts from.
    expect(CONFIG.planMonthlyUsd).toEqual({ claude: 100, codex: 20, antigravity: 0 });
  });

  it('keeps the previous catalogue source when its input is emptied', () => {
    expect(pricingToSave(CONFIG, [], '   ').catalogSource).toBe('https://prices.example/list.json');
  });

  it('adds the default providers shown for empty settings', () => {
    const saved = pricingToSave({ ...CONFIG, planMonthlyUsd: {} }, [
      ['claude', '0'],
      ['codex', '0'],
      ['antigravity', '0'],
    ], '');
    expect(saved.planMonthlyUsd).toEqual({ claude: 0, codex: 0, antigravity: 0 });
  });
});

describe('telemetry state', () => {
  it.each([
    [{ enabled: false, pending: 3, noticeShown: false }, 3],
    [{ enabled: true, pending: 0 }, 0],
    [{ pending: -2 }, 0],
    [null, 0],
    ['7', 0],
  ])('%j has %s waiting events', (state, pending) => {
    expect(pendingEvents(state)).toBe(pending);
  });
});
