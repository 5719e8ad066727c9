import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApi, type PricingConfig, type UsageReport } from '../../shared/api.ts';
import { setLocale } from '../../shared/i18n.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import { createFakeTransport } from '../../testing/fake-transport.ts';
import { openUsageModal, type UsageModal } from './usage-modal.ts';

const NOW = 1_800_000_000_000;
const HOUR = 3_600_000;

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/** A promise the test settles by hand. */
function pending<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const REPORT: UsageReport = {
  subscriptions: [
    {
      provider: 'claude',
      model: 'claude-sonnet-4',
      messages: 12,
      tokensIn: 3000,
      tokensOut: 1000,
      cacheRead: 50_000,
      cacheWrite: 700,
      tokensExact: true,
      resumeAt: NOW + 2 * HOUR + 5 * 60_000,
      capacityPct: 100,
    },
    {
      provider: 'codex',
      model: null,
      messages: 3,
      tokensIn: 1500,
      tokensOut: 500,
      cacheRead: 0,
      cacheWrite: 0,
      tokensExact: false,
      resumeAt: NOW - HOUR,
      capacityPct: null,
    },
    {
      provider: '<img src=x onerror=alert(1)>',
      model: '<b>m</b>',
      messages: 0,
      tokensIn: 0,
      tokensOut: 0,
      cacheRead: 0,
      cacheWrite: 0,
      tokensExact: true,
      resumeAt: null,
      capacityPct: null,
    },
  ],
  activity: [
    { project: '/work/demo-app/', provider: 'claude', sessions: 2, agentsLaunched: 5, unitsDone: 3, unitsFailed: 1, activeMs: 2 * HOUR + 5 * 60_000 },
    { project: '', provider: 'codex', sessions: 1, agentsLaunched: 1, unitsDone: 0, unitsFailed: 0, activeMs: 0 },
  ],
  economy: {
    savedUsdTotal: 41.5,
    byProvider: [
      { provider: 'claude', apiCostUsd: 141.5, planCostUsd: 100, savedUsd: 41.5 },
      { provider: 'codex', apiCostUsd: 0, planCostUsd: 0, savedUsd: 0 },
    ],
    catalogFetchedAt: null,
    catalogSource: null,
  },
  generatedAt: NOW,
};

const CONFIG: PricingConfig = {
  planMonthlyUsd: { claude: 100, codex: 20, antigravity: 0 },
  catalogSource: 'https://prices.example/list.json',
  catalogRefreshDays: 7,
  overrides: {},
  providerFallback: { claude: { inPerMTok: 3, outPerMTok: 15, cacheReadPerMTok: 0.3, cacheWritePerMTok: 3.75 } },
  estimateTokensFromChars: true,
  charsPerToken: 4,
};

const opened: UsageModal[] = [];

function setup(answers: Record<string, Answer> = {}, project: string | null = '/work/demo-app') {
  const table: Record<string, Answer> = {
    usage_summary: REPORT,
    usage_refresh: REPORT,
    usage_pricing_get: CONFIG,
    usage_pricing_set: REPORT,
    usage_telemetry_state: { enabled: true, pending: 0, noticeShown: false },
    ...answers,
  };
  const fake = createFakeTransport((cmd, args) => {
    const answer = table[cmd];
    return typeof answer === 'function' ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer ?? null;
  });
  const modal = openUsageModal(project, { backend: createApi(fake.transport), now: () => NOW });
  opened.push(modal);
  const $ = <T extends HTMLElement = HTMLElement>(selector: string): T => document.querySelector(selector) as T;
  const $$ = (selector: string) => Array.from(document.querySelectorAll<HTMLElement>(selector));
  const calls = (cmd: string) => fake.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  const tab = (name: string) => $(`.usage-tab[data-tab="${name}"]`).click();
  const body = () => $('.usage-body').textContent ?? '';
  const cells = (selector: string) => $$(`${selector} tbody tr`).map((tr) => Array.from(tr.children).map((td) => (td.textContent ?? '').trim()));
  return { table, fake, modal, $, $$, calls, tab, body, cells };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(async () => {
  for (const modal of opened.splice(0)) modal.close();
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.innerHTML = '';
  await setLocale('en');
});

describe('usage dialog frame', () => {
  it('reports the view, shows Loading until the report comes, then the Consumption tab', async () => {
    const summary = pending();
    const { $, $$, calls, body, modal } = setup({ usage_summary: () => summary.promise });
    expect(calls('usage_track')).toEqual([{ feature: 'usage_view', action: null }]);
    expect($('.usage-title').textContent).toBe('Usage — demo-app');
    expect($$('.usage-tab').map((button) => button.textContent)).toEqual(['Consumption', 'Activity', 'Savings', 'Privacy']);
    expect($$('.usage-tab.active').map((button) => button.dataset.tab)).toEqual(['conso']);
    expect(body()).toBe('Loading…');
    summary.resolve(REPORT);
    await modal.ready;
    expect($('.usage-conso')).not.toBeNull();
  });

  it('opens even when the view cannot be reported', async () => {
    const { modal, $ } = setup({
      usage_track: () => {
        throw new Error('usage lock');
      },
    });
    await modal.ready;
    expect($('.usage-conso')).not.toBeNull();
  });

  it('without a project shows the title alone and refreshes with cwd null', async () => {
    const { $, calls, modal } = setup({}, null);
    await modal.ready;
    expect($('.usage-title').textContent).toBe('Usage');
    $('.usage-refresh').click();
    await settle();
    expect(calls('usage_refresh')).toEqual([{ cwd: null }]);
  });

  it('with an empty report shows the empty text on each report tab and no saving', async () => {
    const empty = { subscriptions: [], activity: [], economy: { savedUsdTotal: 0, byProvider: [], catalogFetchedAt: null, catalogSource: null }, generatedAt: 1 };
    const { tab, body, $, modal } = setup({ usage_summary: empty });
    await modal.ready;
    const text = 'No data yet. Click Refresh after running an agent.';
    expect(body()).toBe(text);
    tab('activity');
    expect(body()).toBe(text);
    tab('economy');
    expect($('.usage-total-value').textContent).toBe('$0.00');
    expect($('.usage-catalog').textContent).toBe('Price catalog: built-in snapshot');
    expect($('.usage-empty')?.textContent).toBe(text);
  });

  it('shows the empty report when the summary fails, and logs it', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { tab, body, $, modal } = setup({
      usage_summary: () => {
        throw new Error('usage lock');
      },
    });
    await modal.ready;
    expect(body()).toBe('No data yet. Click Refresh after running an agent.');
    tab('economy');
    expect($('.usage-total-value').textContent).toBe('$0.00');
    expect(logged).toHaveBeenCalledWith('usage summary', expect.any(Error));
  });

  it.each([
    ['the Close button', () => (document.querySelector('.usage-close') as HTMLElement).click()],
    ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['a click outside the dialog', () => (document.querySelector('.usage-overlay') as HTMLElement).dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
  ])('closes on %s and leaves nothing behind', async (_name, act) => {
    const globals = trackGlobalListeners();
    const { modal } = setup();
    await modal.ready;
    act();
    await modal.closed;
    expectLeftNothing(document.body, globals);
  });

  it('a click inside the dialog does not close it', async () => {
    const { $, modal } = setup();
    await modal.ready;
    $('.usage-modal').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    expect($('.usage-overlay')).not.toBeNull();
  });

  it('ignores a report that arrives after closing', async () => {
    const summary = pending();
    const { modal } = setup({ usage_summary: () => summary.promise });
    modal.close();
    summary.resolve(REPORT);
    await modal.ready;
    expect(document.body.innerHTML).toBe('');
  });

  it('marks only the chosen tab', async () => {
    const { tab, $$, modal } = setup();
    await modal.ready;
    for (const name of ['activity', 'privacy', 'economy', 'conso']) {
      tab(name);
      expect($$('.usage-tab.active').map((button) => button.dataset.tab)).toEqual([name]);
    }
  });

  it('draws its texts again in the new language', async () => {
    const { $, $$, modal } = setup();
    await modal.ready;
    await setLocale('fr');
    expect($('.usage-title').textContent).toBe('Consommation — demo-app');
    expect($$('.usage-conso th').map((th) => th.textContent)[1]).toBe('Modèle');
  });
});

describe('refresh', () => {
  it('shows Loading on a disabled button, then the new report', async () => {
    const answer = pending();
    const { $, calls, modal, cells } = setup({ usage_summary: { ...REPORT, subscriptions: [] }, usage_refresh: () => answer.promise });
    await modal.ready;
    const button = $<HTMLButtonElement>('.usage-refresh');
    button.click();
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe('Loading…');
    // A second click while it runs starts nothing.
    button.click();
    answer.resolve(REPORT);
    await settle();
    expect(calls('usage_refresh')).toEqual([{ cwd: '/work/demo-app' }]);
    expect(button.disabled).toBe(false);
    expect(button.textContent).toBe('Refresh');
    expect(cells('.usage-conso').map((row) => row[0])).toEqual(['claude exact', 'codex estimated', '<img src=x onerror=alert(1)> exact']);
  });

  it('keeps the report shown when the refresh fails, and logs it', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { $, modal, cells, tab } = setup({
      usage_refresh: () => {
        throw new Error('usage lock');
      },
    });
    await modal.ready;
    tab('activity');
    const before = cells('.usage-activity');
    $('.usage-refresh').click();
    await settle();
    expect(cells('.usage-activity')).toEqual(before);
    expect($('.usage-tab.active').dataset.tab).toBe('activity');
    expect($<HTMLButtonElement>('.usage-refresh').disabled).toBe(false);
    expect(logged).toHaveBeenCalledWith('usage refresh', expect.any(Error));
  });
});

describe('report tabs', () => {
  it('Consumption: badges, unknown model, counts, cache pair, bars and rate-limit notes', async () => {
    const { $$, modal, cells } = setup();
    await modal.ready;
    expect($$('.usage-conso th').map((th) => th.textContent)).toEqual(['CLI', 'Model', 'Messages', 'Input', 'Output', 'Cache (r/w)', '']);
    const rows = cells('.usage-conso');
    expect(rows[0]!.slice(0, 6)).toEqual([
      'claude exact',
      'claude-sonnet-4',
      '12',
      (3000).toLocaleString(),
      (1000).toLocaleString(),
      `${(50_000).toLocaleString()}/${(700).toLocaleString()}`,
    ]);
    expect(rows[1]!.slice(0, 2)).toEqual(['codex estimated', 'unknown model']);
    expect($$('.usage-badge.estimated')).toHaveLength(1);
    expect($$('.usage-bar-fill').map((bar) => bar.style.width)).toEqual(['100%', '50%', '0%']);
    expect($$('.usage-limit').map((note) => note.textContent)).toEqual([
      'Rate-limited · resets in 2h 5m',
      'Rate-limited · resets in —',
    ]);
    // Texts from transcripts are shown, never run.
    expect($$('.usage-conso img')).toHaveLength(0);
    expect($$('.usage-conso td b').map((b) => b.textContent)).toContain('<img src=x onerror=alert(1)>');
  });

  it('Activity: project names, bars of done units and active time', async () => {
    const { $$, tab, modal, cells } = setup();
    await modal.ready;
    tab('activity');
    expect($$('.usage-activity th').map((th) => th.textContent)).toEqual(['Project', 'CLI', 'Sessions', 'Agents', 'Done', 'Failed', '', 'Active time']);
    expect(cells('.usage-activity')).toEqual([
      ['demo-app', 'claude', '2', '5', '3', '1', '', '2h 5m'],
      ['—', 'codex', '1', '1', '0', '0', '', '—'],
    ]);
    expect($$('.usage-activity .usage-bar-fill').map((bar) => bar.style.width)).toEqual(['75%', '0%']);
  });

  it('Savings: the total, the catalogue line and the table in dollars', async () => {
    const fetchedAt = Date.UTC(2026, 11, 1, 12);
    const { $, tab, modal, cells } = setup({ usage_summary: { ...REPORT, economy: { ...REPORT.economy, catalogFetchedAt: fetchedAt } } });
    await modal.ready;
    tab('economy');
    expect($('.usage-total-value').textContent).toBe('$41.50');
    expect($('.usage-catalog').textContent).toBe(`Price catalog: ${new Date(fetchedAt).toLocaleDateString()}`);
    expect(cells('.usage-economy')).toEqual([
      ['claude', '$141.50', '$100.00', '$41.50'],
      ['codex', '$0.00', '$0.00', '$0.00'],
    ]);
  });
});

describe('pricing editor', () => {
  async function openEditor(answers: Record<string, Answer> = {}) {
    const view = setup(answers);
    await view.modal.ready;
    view.tab('economy');
    view.$('.usage-edit-pricing').click();
    await settle();
    const plans = () => view.$$('.usage-plan-input') as HTMLInputElement[];
    const source = () => view.$<HTMLInputElement>('.usage-source-input');
    return { ...view, plans, source };
  }

  it('offers the three defaults at 0, each with the plan-zero hint, for empty settings', async () => {
    const { plans, $$ } = await openEditor({ usage_pricing_get: { ...CONFIG, planMonthlyUsd: {} } });
    expect(plans().map((input) => [input.dataset.provider, input.value])).toEqual([
      ['claude', '0'],
      ['codex', '0'],
      ['antigravity', '0'],
    ]);
    expect($$('.usage-plan-zero')).toHaveLength(3);
  });

  it('shows the hint only under a price of 0, and the source', async () => {
    const { $$, source } = await openEditor();
    expect($$('.usage-plan').map((label) => [label.querySelector('.usage-plan-name')?.textContent, !!label.querySelector('.usage-plan-zero')])).toEqual([
      ['claude', false],
      ['codex', false],
      ['antigravity', true],
    ]);
    expect(source().value).toBe('https://prices.example/list.json');
  });

  it('the button closes an open editor without asking again', async () => {
    const { $, $$, calls } = await openEditor();
    $('.usage-edit-pricing').click();
    await settle();
    expect($$('.usage-plan-input')).toHaveLength(0);
    expect(calls('usage_pricing_get')).toHaveLength(1);
  });

  it('opens nothing when the settings cannot be read', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { $$ } = await openEditor({
      usage_pricing_get: () => {
        throw new Error('boom');
      },
    });
    expect($$('.usage-pricing-box')).toHaveLength(0);
    expect(logged).toHaveBeenCalledWith('usage pricing get', expect.any(Error));
  });

  it('Save sends the whole record with text and blanks as 0, keeps an emptied source, then shows the new report', async () => {
    const saved = { ...REPORT, economy: { ...REPORT.economy, savedUsdTotal: 99 } };
    const { plans, source, $, $$, calls } = await openEditor({ usage_pricing_set: saved });
    const [claude, codex, antigravity] = plans();
    claude!.value = '';
    codex!.value = '19.5';
    // A number input holding letters reads as empty; the same rule covers a typed value that is not a number.
    antigravity!.value = 'abc';
    source().value = '   ';
    $('.usage-pricing-save').click();
    await settle();
    expect(calls('usage_pricing_set')).toEqual([
      { cfg: { ...CONFIG, planMonthlyUsd: { claude: 0, codex: 19.5, antigravity: 0 } } },
    ]);
    expect($$('.usage-pricing-box')).toHaveLength(0);
    expect($('.usage-total-value').textContent).toBe('$99.00');
  });

  it('leaving an input saves and keeps the editor and the shown report', async () => {
    const { plans, source, $, $$, calls } = await openEditor({ usage_pricing_set: { ...REPORT, economy: { ...REPORT.economy, savedUsdTotal: 99 } } });
    source().value = 'https://mirror.example/p.json';
    plans()[0]!.value = '0';
    plans()[0]!.dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
    await settle();
    expect(calls('usage_pricing_set')).toEqual([
      { cfg: { ...CONFIG, planMonthlyUsd: { claude: 0, codex: 20, antigravity: 0 }, catalogSource: 'https://mirror.example/p.json' } },
    ]);
    expect($$('.usage-pricing-box')).toHaveLength(1);
    expect($('.usage-total-value').textContent).toBe('$41.50');
  });

  it('runs saves one after another, also after a failed one', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const answers = [pending(), pending()];
    let asked = 0;
    const { plans, $, calls } = await openEditor({ usage_pricing_set: () => answers[asked++]!.promise });
    plans()[1]!.value = '21';
    plans()[1]!.dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
    plans()[1]!.value = '22';
    $('.usage-pricing-save').click();
    await settle();
    // The second waits for the first.
    expect(calls('usage_pricing_set')).toHaveLength(1);
    answers[0]!.reject(new Error('disk full'));
    await settle();
    expect(calls('usage_pricing_set').map((args) => (args.cfg as PricingConfig).planMonthlyUsd.codex)).toEqual([21, 22]);
    expect(logged).toHaveBeenCalledWith('usage pricing save', expect.any(Error));
    answers[1]!.resolve(REPORT);
    await settle();
    expect(document.querySelector('.usage-pricing-box')).toBeNull();
  });

  it('a failed Save keeps the editor and what was typed', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { plans, $, $$ } = await openEditor({
      usage_pricing_set: () => {
        throw new Error('disk full');
      },
    });
    plans()[0]!.value = '55';
    $('.usage-pricing-save').click();
    await settle();
    expect($$('.usage-pricing-box')).toHaveLength(1);
    expect(plans()[0]!.value).toBe('55');
  });
});

describe('privacy', () => {
  it('shows the switch and the waiting events, and opting out keeps the outbox line', async () => {
    let state = { enabled: true, pending: 5, noticeShown: false };
    const { $, tab, calls, modal } = setup({
      usage_telemetry_state: () => state,
      usage_telemetry_set_optin: (args: Record<string, unknown>) => {
        state = { ...state, enabled: args.on as boolean };
        return null;
      },
      usage_telemetry_purge: () => {
        const deleted = state.pending;
        state = { ...state, pending: 0 };
        return deleted;
      },
    });
    await modal.ready;
    tab('privacy');
    await settle();
    const box = $<HTMLInputElement>('.usage-optin-box');
    expect(box.checked).toBe(true);
    expect($('.usage-outbox').textContent).toBe('5 · outbox');
    expect($('.usage-privacy').textContent).toContain('You can turn this off any time; it never blocks the app.');

    box.checked = false;
    box.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(calls('usage_telemetry_set_optin')).toEqual([{ on: false }]);
    expect(box.checked).toBe(false);
    expect($('.usage-outbox').textContent).toBe('5 · outbox');

    $('.usage-purge').click();
    await settle();
    expect(calls('usage_telemetry_purge')).toHaveLength(1);
    expect($('.usage-outbox').textContent).toBe('');
    expect(calls('usage_telemetry_state')).toHaveLength(3);
  });

  it('shows an opted-out state unchecked, and logs a failed switch without resetting it', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { $, tab, modal } = setup({
      usage_telemetry_state: { enabled: false, pending: 0, noticeShown: true },
      usage_telemetry_set_optin: () => {
        throw new Error('usage lock');
      },
    });
    await modal.ready;
    tab('privacy');
    await settle();
    const box = $<HTMLInputElement>('.usage-optin-box');
    expect(box.checked).toBe(false);
    box.checked = true;
    box.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(logged).toHaveBeenCalledWith('usage telemetry switch', expect.any(Error));
    expect(box.checked).toBe(true);
  });

  it('a state that answers after the tab was left changes nothing', async () => {
    const state = pending();
    const { tab, body, modal } = setup({ usage_telemetry_state: () => state.promise });
    await modal.ready;
    tab('privacy');
    tab('conso');
    const shown = body();
    state.resolve({ enabled: true, pending: 9, noticeShown: false });
    await settle();
    expect(body()).toBe(shown);
  });
});
