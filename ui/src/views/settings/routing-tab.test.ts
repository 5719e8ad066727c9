import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// What the back end holds: get_settings answers a fresh copy, save_settings replaces it unless
// the test made it refuse.
const backend = vi.hoisted(() => {
  const state = { stored: {} as Record<string, unknown>, refuse: null as null | ((settings: Record<string, unknown>) => string | null) };
  return {
    state,
    api: {
      getSettings: vi.fn(async (): Promise<Record<string, unknown>> => structuredClone(state.stored)),
      saveSettings: vi.fn(async (settings: Record<string, unknown>): Promise<unknown> => {
        const refusal = state.refuse?.(settings);
        if (refusal) throw new Error(refusal);
        state.stored = structuredClone(settings);
        return null;
      }),
      providerSpecs: vi.fn(async (): Promise<unknown> => [{ provider: 'claude' }, { provider: 'codex' }]),
      routingPreview: vi.fn(async (_input: Record<string, unknown>): Promise<unknown> => null),
      routingQuotaGauges: vi.fn(async (): Promise<unknown> => []),
      routingResetQuota: vi.fn(async (): Promise<unknown> => null),
    },
  };
});

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: backend.api };
});

import { setLocale } from '../../shared/i18n.ts';
import { argvRows, isEligible, numberFieldValue, reasonParts, splitList, withMember, type NumberField } from '../../shared/routing-model.ts';
import { renderRoutingTab } from './routing-tab.ts';

const { api, state } = backend;

/** The routing block as the back end gives it: every key. */
function storedRouting() {
  return {
    enabled: true,
    layers: { tag: true, heuristic: true, llm: true },
    map: {
      fast: { claude: { model: 'haiku', effort: 'low' }, codex: { model: 'gpt-5-mini' } },
      std: { claude: { model: 'sonnet', effort: 'medium' } },
      deep: { claude: { model: 'opus', effort: 'high' } },
    },
    heuristic: { deepWords: ['every ', 'refactor'], fastWords: ['typo'], thresholds: { low: -1, high: 2 } },
    quota: { enabled: true, reservePct: 15, windowHours: 168, windowBudget: 200, alternates: [] },
    policyVersion: 3,
  };
}

const routing = () => state.stored.routing as ReturnType<typeof storedRouting>;

const flush = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

function preview(extra: Record<string, unknown> = {}, decision: Record<string, unknown> = {}) {
  return {
    decision: {
      provider: 'claude',
      requestedProvider: 'claude',
      tier: 'deep',
      source: 'tag',
      overrides: { model: 'opus', effort: 'high' },
      mappingEmpty: false,
      llmUseful: false,
      reason: '',
      ...decision,
    },
    heuristic: { score: 3, deepHits: ['refactor'], fastHits: [], scopeFiles: 2, length: 42 },
    heuristicTier: 'deep',
    argv: ['claude', '--model', 'opus', '--effort', 'high'],
    argvBaseline: ['claude'],
    candidates: [],
    ...extra,
  };
}

async function drawn(): Promise<HTMLElement> {
  const area = document.body.appendChild(document.createElement('div'));
  renderRoutingTab(area);
  await vi.waitFor(() => expect(area.querySelector('.rt-map')).not.toBeNull());
  await flush();
  return area;
}

function change(area: HTMLElement, selector: string, value: string | boolean): void {
  const element = area.querySelector(selector) as HTMLInputElement;
  if (typeof value === 'boolean') element.checked = value;
  else element.value = value;
  element.dispatchEvent(new Event('change', { bubbles: true }));
}

beforeEach(async () => {
  await setLocale('en');
  state.stored = { locale: 'en', memory: { injectTopK: 8 }, routing: storedRouting() };
  state.refuse = null;
  for (const fn of Object.values(api)) fn.mockClear();
  api.routingPreview.mockImplementation(async () => preview());
  api.routingQuotaGauges.mockImplementation(async () => []);
  api.providerSpecs.mockImplementation(async () => [{ provider: 'claude' }, { provider: 'codex' }]);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

describe('routing rules of the page', () => {
  it.each([
    [{ enabled: true }, true],
    [{ enabled: false, model: 'opus' }, false],
    [{ model: 'opus' }, true],
    [{ effort: 'high' }, true],
    [{ model: '  ', effort: '' }, false],
    [{}, false],
    [undefined, false],
  ])('a mapping entry %j is eligible: %s', (entry, eligible) => {
    expect(isEligible(entry)).toBe(eligible);
  });

  it.each([
    ['reservePct', '120', 90],
    ['reservePct', '0', 0],
    ['reservePct', '-4', 0],
    ['reservePct', '37', 37],
    ['windowHours', '0', 1],
    ['windowHours', '1.5', 1.5],
    ['windowBudget', '-3', 1],
    ['low', '-3.5', -3.5],
    ['high', '40', 40],
    ['reservePct', 'abc', 15],
    ['windowHours', '', 15],
  ] as [NumberField, string, number][])('the %s field stores %j as %s', (field, text, stored) => {
    expect(numberFieldValue(field, text, 15)).toBe(stored);
  });

  it.each([
    [' every , refactor,, ,fix it ', ['every', 'refactor', 'fix it']],
    ['', []],
    [', ,', []],
  ])('the list %j is stored as %j', (text, list) => {
    expect(splitList(text)).toEqual(list);
  });

  it('sets and removes a member along a path, creating the objects on the way and leaving the source alone', () => {
    const block = { map: { fast: { claude: { model: 'haiku', effort: 'low' } } } };
    expect(withMember(block, ['map', 'fast', 'claude', 'model'], undefined)).toEqual({ map: { fast: { claude: { effort: 'low' } } } });
    expect(withMember(block, ['map', 'deep', 'kimi', 'enabled'], true)).toEqual({
      map: { fast: { claude: { model: 'haiku', effort: 'low' } }, deep: { kimi: { enabled: true } } },
    });
    expect(block).toEqual({ map: { fast: { claude: { model: 'haiku', effort: 'low' } } } });
  });

  it.each([
    [{ source: 'off' }, 'routing disabled'],
    [{ source: 'pinned', tier: 'deep' }, 'pinned model, routing left it alone'],
    [{ source: 'default' }, 'no tier derived'],
    [{ source: 'tag', tier: 'deep' }, ''],
    [
      { source: 'heuristic', tier: 'std', mappingEmpty: true, downgradedFrom: 'deep', quotaStatus: 'hot', deferred: 'quota_reserved' },
      'no mapping for this pair, account default kept · downgraded from deep · quota hot · unit parked rather than eating the reserve',
    ],
    [{ source: 'tag', tier: 'fast', quotaStatus: 'ok' }, ''],
  ])('the reason line of %j is %j', (decision, line) => {
    expect(reasonParts(decision).join(' · ')).toBe(line);
  });

  it.each([
    [{ argvError: 'no program' }, { kind: 'error', error: 'no program' }],
    [{}, { kind: 'none' }],
    [{ argv: ['claude', '-p'] }, { kind: 'one', line: 'claude -p' }],
    [{ argv: ['claude'], argvBaseline: ['claude'] }, { kind: 'one', line: 'claude' }],
    [{ argv: ['claude', '--model', 'opus'], argvBaseline: ['claude'] }, { kind: 'two', before: 'claude', after: 'claude --model opus' }],
  ])('the command line of %j shows %j', (answer, rows) => {
    expect(argvRows({ decision: {}, ...answer })).toEqual(rows);
  });
});

describe('routing tab', () => {
  it('previews the bench brief 180 ms after the last keystroke and at once on a select change', async () => {
    const area = await drawn();
    vi.useFakeTimers();
    expect(api.routingPreview.mock.calls.map(([input]) => input)).toEqual([{ provider: 'claude' }]);
    const brief = area.querySelector('[data-bench="brief"]') as HTMLTextAreaElement;
    for (const text of ['re', 'refactor', 'refactor every module']) {
      brief.value = text;
      brief.dispatchEvent(new Event('input', { bubbles: true }));
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(api.routingPreview).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(79);
    expect(api.routingPreview).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(api.routingPreview.mock.calls.at(-1)![0]).toEqual({ provider: 'claude', brief: 'refactor every module' });
    change(area, '[data-bench="tier"]', 'fast');
    change(area, '[data-bench="provider"]', 'codex');
    expect(api.routingPreview.mock.calls.slice(-2).map(([input]) => input)).toEqual([
      { provider: 'claude', brief: 'refactor every module', tier: 'fast' },
      { provider: 'codex', brief: 'refactor every module', tier: 'fast' },
    ]);
  });

  it('shows the decision, its flags, the command line without and with routing, and the score', async () => {
    api.routingPreview.mockImplementation(async () => preview({}, { provider: 'codex', quotaStatus: 'warm' }));
    const area = await drawn();
    const out = area.querySelector('.rt-bench-out') as HTMLElement;
    expect([...out.querySelectorAll('.rt-verdict .rt-pill')].map((pill) => pill.textContent)).toEqual(['deep', 'tag', 'claude → codex']);
    expect(out.querySelector('.rt-reason')!.textContent).toBe('quota warm');
    expect(out.querySelector('.rt-flags')!.textContent).toBe('--model opus --effort high');
    expect([...out.querySelectorAll('.rt-argv')].map((row) => row.textContent)).toEqual([
      'without routingclaude',
      'with routingclaude --model opus --effort high',
    ]);
    expect(out.querySelector('.rt-score')!.textContent).toBe('Heuristic score: 3 (would be deep) +1 / -0 · 2 file(s) · 42 chars');
    expect(out.querySelector('.rt-hit.deep')!.textContent).toBe('refactor');
  });

  it('drops a bench answer that comes back after a newer one was asked', async () => {
    let release: (value: unknown) => void = () => {};
    api.routingPreview.mockImplementationOnce(() => new Promise((resolve) => (release = resolve)));
    api.routingPreview.mockImplementation(async () => preview({}, { tier: 'fast' }));
    const area = await drawn();
    change(area, '[data-bench="tier"]', 'fast');
    await flush();
    release(preview({}, { tier: 'deep' }));
    await flush();
    expect(area.querySelector('.rt-verdict .rt-pill')!.textContent).toBe('fast');
  });

  it('shows the error text when the preview fails', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    api.routingPreview.mockRejectedValue(new Error('boom'));
    const area = await drawn();
    expect(area.querySelector('.rt-bench-out')!.textContent).toBe('Preview unavailable.');
    expect(errors).toHaveBeenCalledWith('routing: preview', expect.any(Error));
  });

  it('saves only the member it changed, over routing settings read fresh, so a change made elsewhere stays', async () => {
    const area = await drawn();
    // Meanwhile another view turns the AI layer off and raises the reserve.
    routing().layers.llm = false;
    routing().quota.reservePct = 40;
    change(area, '[data-path="layers.tag"]', false);
    await vi.waitFor(() => expect(api.saveSettings).toHaveBeenCalledTimes(1));
    expect(routing().layers).toEqual({ tag: false, heuristic: true, llm: false });
    expect(routing().quota.reservePct).toBe(40);
    expect(state.stored.memory).toEqual({ injectTopK: 8 });
  });

  it.each([
    ['[data-number="reservePct"]', '120', ['quota', 'reservePct'], 90],
    ['[data-number="reservePct"]', '0', ['quota', 'reservePct'], 0],
    ['[data-number="windowHours"]', '0', ['quota', 'windowHours'], 1],
    ['[data-number="windowBudget"]', '0', ['quota', 'windowBudget'], 1],
    ['[data-number="low"]', '-2.5', ['heuristic', 'thresholds', 'low'], -2.5],
    ['[data-number="windowHours"]', 'lots', ['quota', 'windowHours'], 168],
  ])('typing into %s the text %j stores %s = %j and shows it', async (selector, text, path, stored) => {
    const area = await drawn();
    change(area, selector, text);
    await vi.waitFor(() => expect(api.saveSettings).toHaveBeenCalledTimes(1));
    expect(path.reduce<unknown>((value, key) => (value as Record<string, unknown>)[key], routing())).toBe(stored);
    expect((area.querySelector(selector) as HTMLInputElement).value).toBe(String(stored));
  });

  it('a value the back end refuses is logged and kept out of the later saves', async () => {
    state.refuse = (settings) =>
      Number.isInteger((settings.routing as ReturnType<typeof storedRouting>).quota.windowHours) ? null : 'routing.quota.windowHours: not an integer';
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const area = await drawn();
    change(area, '[data-number="windowHours"]', '1.5');
    await vi.waitFor(() => expect(errors).toHaveBeenCalledWith('routing: sauvegarde', expect.any(Error)));
    expect(routing().quota.windowHours).toBe(168);
    change(area, '[data-path="quota.enabled"]', false);
    await vi.waitFor(() => expect(routing().quota.enabled).toBe(false));
    expect(routing().quota.windowHours).toBe(168);
  });

  it('clearing a model removes its key, and ticking Eligible on an empty row stores an explicit switch only', async () => {
    const area = await drawn();
    const row = (tier: string, provider: string, column: string) => `[data-map="${column}"][data-tier="${tier}"][data-provider="${provider}"]`;
    expect((area.querySelector(row('fast', 'codex', 'enabled')) as HTMLInputElement).checked).toBe(true);
    expect((area.querySelector(row('deep', 'codex', 'enabled')) as HTMLInputElement).checked).toBe(false);
    change(area, row('fast', 'claude', 'model'), '   ');
    await vi.waitFor(() => expect(routing().map.fast.claude).toEqual({ effort: 'low' }));
    change(area, row('deep', 'codex', 'enabled'), true);
    await vi.waitFor(() => expect((routing().map.deep as Record<string, unknown>).codex).toEqual({ enabled: true }));
    change(area, row('std', 'claude', 'effort'), '  max ');
    await vi.waitFor(() => expect(routing().map.std.claude).toEqual({ model: 'sonnet', effort: 'max' }));
  });

  it('stores word lists trimmed, and restoring the lexicon empties them and resets the thresholds', async () => {
    const area = await drawn();
    expect((area.querySelector('[data-list="heuristic.deepWords"]') as HTMLTextAreaElement).value).toBe('every , refactor');
    change(area, '[data-list="heuristic.deepWords"]', 'every , refactor, ,');
    await vi.waitFor(() => expect(routing().heuristic.deepWords).toEqual(['every', 'refactor']));
    change(area, '[data-number="high"]', '5');
    await vi.waitFor(() => expect(routing().heuristic.thresholds.high).toBe(5));
    (area.querySelector('[data-act="reset-lexicon"]') as HTMLElement).click();
    await vi.waitFor(() => expect(routing().heuristic).toEqual({ deepWords: [], fastWords: [], thresholds: { low: -1, high: 2 } }));
    await vi.waitFor(() => expect((area.querySelector('[data-number="high"]') as HTMLInputElement).value).toBe('2'));
    expect((area.querySelector('[data-list="heuristic.fastWords"]') as HTMLTextAreaElement).value).toBe('');
  });

  it('shows the gauges, the empty text without any or when they fail, and reads them again after a reset', async () => {
    api.routingQuotaGauges.mockImplementation(async () => [
      { provider: 'claude', status: 'hot', consumptionPct: 130, reservePct: 15, launches: 260, windowStart: 0, windowHours: 168 },
    ]);
    const area = await drawn();
    expect(area.querySelector('.rt-gauge .rt-bar-fill')!.getAttribute('style')).toBe('width:100%');
    expect(area.querySelector('.rt-gauge .rt-bar-reserve')!.getAttribute('style')).toBe('width:15%');
    expect(area.querySelector('.rt-gauge-line')!.textContent).toBe('130% · 260 launches · Reserve (%) 15%');
    api.routingQuotaGauges.mockImplementation(async () => []);
    (area.querySelector('[data-act="reset-quota"]') as HTMLElement).click();
    await vi.waitFor(() => expect(area.querySelector('.rt-gauges')!.textContent).toBe('No launch observed yet.'));
    expect(api.routingResetQuota).toHaveBeenCalledTimes(1);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    api.routingQuotaGauges.mockRejectedValue(new Error('lock'));
    change(area, '[data-path="quota.enabled"]', false);
    await vi.waitFor(() => expect(errors).toHaveBeenCalledWith('routing: jauges', expect.any(Error)));
    expect(area.querySelector('.rt-gauges')!.textContent).toBe('No launch observed yet.');
  });

  it('goes on with the page defaults and no providers when loading fails', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    api.providerSpecs.mockRejectedValueOnce(new Error('down'));
    const area = await drawn();
    expect(errors).toHaveBeenCalledWith('routing: settings load', expect.any(Error));
    expect(area.querySelectorAll('.rt-map tbody tr')).toHaveLength(0);
    expect((area.querySelector('[data-number="reservePct"]') as HTMLInputElement).value).toBe('15');
  });

  it('redraws its texts when the language changes', async () => {
    const area = await drawn();
    await setLocale('fr');
    await vi.waitFor(() => expect(area.querySelector('.rt-section h3')!.textContent).toBe("Banc d'essai"));
  });
});
