import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The routing commands of the dialog; each test sets what they answer.
const backend = vi.hoisted(() => ({
  api: {
    routingPick: vi.fn(async (_input: { project: string; brief: string; tier?: string }): Promise<unknown> => null),
    routingLlmTier: vi.fn(async (_brief: string): Promise<unknown> => null),
    routingPreview: vi.fn(async (_input: { provider: string; brief: string; tier?: string }): Promise<unknown> => null),
    routingNoteOutcome: vi.fn(async (_input: Record<string, unknown>): Promise<unknown> => null),
    routingOutcomeSummary: vi.fn(async (_project: string): Promise<unknown> => ({ observed: 0, preferred: [], disagreements: 0 })),
    routingForgetOutcome: vi.fn(async (_project: string): Promise<unknown> => null),
  },
}));

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: backend.api };
});

import { setLocale } from '../../shared/i18n.ts';
import { openRouterModal, type RoutedStart } from './router-modal.ts';

const { api } = backend;
const PROJECT = '/home/me/app';

/** A pick answer: the decision for `tier`, with its provider, model and candidates. */
function pickOf(tier: string | null, extra: Record<string, unknown> = {}, candidates = ['claude']) {
  const models: Record<string, string> = { fast: 'haiku', std: 'sonnet', deep: 'opus' };
  const decision: Record<string, unknown> = {
    provider: 'claude',
    requestedProvider: 'claude',
    source: 'heuristic',
    overrides: tier ? { model: models[tier], effort: 'high' } : {},
    mappingEmpty: false,
    llmUseful: true,
    reason: '',
    ...extra,
  };
  if (tier) decision.tier = tier;
  return { decision, heuristic: { score: 0, deepHits: [], fastHits: [], scopeFiles: 0, length: 1 }, heuristicTier: 'std', candidates };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

function open() {
  const launches: [string, RoutedStart][] = [];
  const modal = openRouterModal({ project: PROJECT, launch: (provider, start) => launches.push([provider, start]), attachStrip: () => {} });
  const brief = document.querySelector('.router-brief') as HTMLTextAreaElement;
  const type = (text: string) => {
    brief.value = text;
    brief.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const launchButton = () => document.querySelector('.router-modal [data-act="launch"]') as HTMLButtonElement;
  const area = () => (document.querySelector('.router-verdict') as HTMLElement).textContent ?? '';
  const tick = (provider: string, on: boolean) => {
    const box = document.querySelector(`[data-candidate="${provider}"]`) as HTMLInputElement;
    box.checked = on;
    box.dispatchEvent(new Event('change', { bubbles: true }));
    return box;
  };
  return { modal, launches, brief, type, launchButton, area, tick };
}

const picks = () => api.routingPick.mock.calls.map(([input]) => input);

beforeEach(async () => {
  await setLocale('en');
  vi.useFakeTimers();
  for (const fn of Object.values(api)) fn.mockReset();
  api.routingPick.mockImplementation(async ({ tier }) => pickOf(tier ?? 'std'));
  api.routingLlmTier.mockResolvedValue(null);
  api.routingPreview.mockResolvedValue(null);
  api.routingNoteOutcome.mockResolvedValue(null);
  api.routingOutcomeSummary.mockResolvedValue({ observed: 0, preferred: [], disagreements: 0 });
  api.routingForgetOutcome.mockResolvedValue(null);
});

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('router dialog timings', () => {
  it('picks 200 ms after the last keystroke and asks the verdict 900 ms after it, each keystroke starting both again', async () => {
    const d = open();
    await flush();
    // Opening runs one refresh: the brief is empty, nothing is asked.
    expect(picks()).toEqual([]);
    expect(d.area()).toBe('Type a brief to see the routing.');
    d.type('refactor the');
    await vi.advanceTimersByTimeAsync(150);
    d.type('refactor the whole parser');
    await vi.advanceTimersByTimeAsync(199);
    expect(picks()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(picks()).toEqual([{ project: PROJECT, brief: 'refactor the whole parser' }]);
    expect(api.routingLlmTier).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(699);
    expect(api.routingLlmTier).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(api.routingLlmTier.mock.calls).toEqual([['refactor the whole parser']]);
    expect(picks()).toHaveLength(2);
  });

  it.each([
    ['14 characters never ask', 'abcdefghijklmn', 0],
    ['15 characters ask once', 'abcdefghijklmno', 1],
    ['15 characters with blanks around are trimmed to 14', '  abcdefghijklmn  ', 0],
  ])('a brief of %s for the verdict', async (_what, text, calls) => {
    const d = open();
    d.type(text);
    await vi.advanceTimersByTimeAsync(1000);
    expect(api.routingLlmTier).toHaveBeenCalledTimes(calls);
  });

  it.each([
    ['the decision says the verdict is useless', { llmUseful: false, source: 'heuristic' }, 0],
    ['a tag settled the tier', { llmUseful: undefined, source: 'tag' }, 0],
    ['without the field, a heuristic tier', { llmUseful: undefined, source: 'heuristic' }, 1],
  ])('the verdict is asked only when useful: %s', async (_what, extra, calls) => {
    api.routingPick.mockImplementation(async () => pickOf('std', extra));
    const d = open();
    d.type('port the whole scheduler to the new clock');
    await vi.advanceTimersByTimeAsync(1000);
    expect(api.routingLlmTier).toHaveBeenCalledTimes(calls);
  });

  it('asks the verdict once per brief text: typing it again later uses the cached one, and a failure is cached too', async () => {
    api.routingLlmTier.mockImplementation(async (brief) => {
      if (brief.startsWith('broken')) throw new Error('service down');
      return { tier: 'deep', requires: [] };
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const d = open();
    for (const text of ['design the storage layer', 'broken service brief', 'design the storage layer', 'broken service brief']) {
      d.type(text);
      await vi.advanceTimersByTimeAsync(1000);
    }
    expect(api.routingLlmTier.mock.calls).toEqual([['design the storage layer'], ['broken service brief']]);
    expect(errors).toHaveBeenCalledWith('routingLlmTier', expect.any(Error));
    // The cached verdict is used by the 200 ms pick as well: the shown decision is its tier's.
    d.type('design the storage layer');
    await vi.advanceTimersByTimeAsync(200);
    expect(d.area()).toContain('hard thinking');
    expect(d.area()).toContain('judged by AI');
  });

  it('picks again with the verdict tier only when it differs from the first pick', async () => {
    api.routingLlmTier.mockImplementation(async (brief) => ({ tier: brief.includes('same') ? 'std' : 'deep', requires: ['web'] }));
    const d = open();
    d.type('the same tier as the words say');
    await vi.advanceTimersByTimeAsync(1000);
    expect(picks().filter((input) => input.tier !== undefined)).toEqual([]);
    d.type('a brief the service finds hard');
    await vi.advanceTimersByTimeAsync(1000);
    expect(picks().filter((input) => input.tier !== undefined)).toEqual([
      { project: PROJECT, brief: 'a brief the service finds hard', tier: 'deep' },
    ]);
    expect(d.area()).toContain('opus');
    expect(d.area()).toContain('This work needs: live web access');
  });

  it('drops an answer that comes back after a newer brief was asked', async () => {
    const slow = deferred<unknown>();
    api.routingPick.mockImplementationOnce(() => slow.promise);
    api.routingPick.mockImplementation(async () => pickOf('fast'));
    const d = open();
    d.type('first brief');
    await vi.advanceTimersByTimeAsync(200);
    d.type('second brief');
    await vi.advanceTimersByTimeAsync(200);
    expect(d.area()).toContain('quick task');
    slow.resolve(pickOf('deep'));
    await flush();
    expect(d.area()).toContain('quick task');
    expect(d.area()).not.toContain('hard thinking');
  });

  it('keeps the first pick shown and launchable while a verdict never comes, and goes on with the next brief', async () => {
    api.routingLlmTier.mockImplementation(() => new Promise(() => {}));
    const d = open();
    d.type('refactor the whole parser module');
    await vi.advanceTimersByTimeAsync(1000);
    expect(d.area()).toContain('regular work');
    expect(d.area()).toContain('Routing with AI...');
    expect(d.launchButton().disabled).toBe(false);
    api.routingPick.mockImplementation(async () => pickOf('fast'));
    d.type('rename a var');
    await vi.advanceTimersByTimeAsync(200);
    expect(d.area()).toContain('quick task');
    expect(d.area()).not.toContain('Routing with AI...');
    d.launchButton().click();
    expect(d.launches.map(([provider, start]) => [provider, start.settingsOverride])).toEqual([['claude', { model: 'haiku', effort: 'high' }]]);
  });

  it('closes on Escape and sends nothing more', async () => {
    const d = open();
    d.type('refactor the whole parser');
    d.brief.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(document.querySelector('.router-modal')).toBeNull();
    expect(picks()).toEqual([]);
  });
});

describe('router dialog decisions', () => {
  it('shows the missing-candidate text and keeps Launch disabled when the pick has no answer', async () => {
    api.routingPick.mockResolvedValue(null);
    const d = open();
    d.type('anything at all');
    await vi.advanceTimersByTimeAsync(200);
    expect(d.area()).toBe('No provider configured for this level. Fill the tier mapping in Settings > Routing.');
    expect(d.launchButton().disabled).toBe(true);
    d.brief.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
    expect(d.launches).toEqual([]);
  });

  it('shows the second-opinion row only with two candidates or more', async () => {
    const d = open();
    d.type('one candidate only');
    await vi.advanceTimersByTimeAsync(200);
    expect(document.querySelector('.router-second')).toBeNull();
    api.routingPick.mockImplementation(async () => pickOf('std', {}, ['claude', 'codex']));
    d.type('two candidates now');
    await vi.advanceTimersByTimeAsync(200);
    expect([...document.querySelectorAll<HTMLInputElement>('[data-candidate]')].map((box) => `${box.dataset.candidate}:${box.checked}`)).toEqual([
      'claude:true',
      'codex:false',
    ]);
  });

  it('ticks the last ticked provider again when the user unticks it', async () => {
    api.routingPick.mockImplementation(async () => pickOf('std', {}, ['claude', 'codex']));
    const d = open();
    d.type('two candidates now');
    await vi.advanceTimersByTimeAsync(200);
    expect(d.tick('claude', false).checked).toBe(true);
  });

  // How the user followed the proposal: what is noted and what each launched agent gets.
  it.each([
    {
      what: 'the proposal as it stands',
      ticks: [] as [string, boolean][],
      notes: [{ project: PROJECT, kind: 'accepted', provider: 'claude', proposed: 'claude', tier: 'deep' }],
      launched: [['claude', { model: 'opus', effort: 'high' }]],
      previews: [] as unknown[],
    },
    {
      what: 'another provider instead of the proposed one',
      ticks: [['codex', true], ['claude', false]] as [string, boolean][],
      notes: [{ project: PROJECT, kind: 'forced', provider: 'codex', proposed: 'claude', tier: 'deep' }],
      launched: [['codex', null]],
      previews: [],
    },
    {
      what: 'the proposal and two second opinions, one whose preview fails',
      ticks: [['codex', true], ['kimi', true]] as [string, boolean][],
      notes: [
        { project: PROJECT, kind: 'accepted', provider: 'claude', proposed: 'claude', tier: 'deep' },
        { project: PROJECT, kind: 'second_opinion', provider: 'codex', proposed: 'claude', tier: 'deep' },
        { project: PROJECT, kind: 'second_opinion', provider: 'kimi', proposed: 'claude', tier: 'deep' },
      ],
      launched: [
        ['claude', { model: 'opus', effort: 'high' }],
        ['codex', { model: 'gpt-5', effort: 'high' }],
        ['kimi', null],
      ],
      previews: [
        { provider: 'codex', brief: 'design the storage #deep', tier: 'deep' },
        { provider: 'kimi', brief: 'design the storage #deep', tier: 'deep' },
      ],
    },
    {
      what: 'the proposal unticked and two others ticked',
      ticks: [['kimi', true], ['codex', true], ['claude', false]] as [string, boolean][],
      notes: [
        { project: PROJECT, kind: 'forced', provider: 'kimi', proposed: 'claude', tier: 'deep' },
        { project: PROJECT, kind: 'second_opinion', provider: 'codex', proposed: 'kimi', tier: 'deep' },
      ],
      launched: [
        ['kimi', null],
        ['codex', { model: 'gpt-5', effort: 'high' }],
      ],
      previews: [{ provider: 'codex', brief: 'design the storage #deep', tier: 'deep' }],
    },
  ])('launching $what notes the outcomes and starts the agents', async ({ ticks, notes, launched, previews }) => {
    api.routingPick.mockImplementation(async () => pickOf('deep', { source: 'tag' }, ['claude', 'codex', 'kimi']));
    api.routingPreview.mockImplementation(async ({ provider }) => {
      if (provider === 'kimi') throw new Error('no preview');
      return pickOf('deep', { provider, requestedProvider: provider, overrides: { model: 'gpt-5', effort: 'high' } }, []);
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const d = open();
    d.type('  design the storage #deep ');
    await vi.advanceTimersByTimeAsync(200);
    for (const [provider, on] of ticks) d.tick(provider, on);
    (document.querySelector('.router-autosubmit') as HTMLInputElement).checked = false;
    d.brief.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
    await flush();
    expect(document.querySelector('.router-modal')).toBeNull();
    expect(api.routingNoteOutcome.mock.calls.map(([input]) => input)).toEqual(notes);
    expect(api.routingPreview.mock.calls.map(([input]) => input)).toEqual(previews);
    expect(d.launches.map(([provider, start]) => [provider, start.settingsOverride])).toEqual(launched);
    expect(d.launches.every(([, start]) => start.firstPrompt === 'design the storage #deep' && start.firstSubmit === false)).toBe(true);
  });

  it('shows what it learned on the project, and Forget hides it and picks again', async () => {
    api.routingOutcomeSummary.mockResolvedValue({ observed: 7, preferred: ['codex', 'kimi'], disagreements: 2 });
    const d = open();
    d.type('refactor the parser');
    await flush();
    const line = document.querySelector('.router-learned') as HTMLElement;
    expect(line.hidden).toBe(false);
    expect(line.textContent).toContain('Learned from your last 7 launches on this project — prefers Codex, Kimi Code');
    const before = picks().length;
    (line.querySelector('[data-act="forget"]') as HTMLElement).click();
    await flush();
    expect(line.hidden).toBe(true);
    expect(api.routingForgetOutcome.mock.calls).toEqual([[PROJECT]]);
    expect(picks().length).toBe(before + 1);
    expect(api.routingLlmTier).not.toHaveBeenCalled();
  });
});
