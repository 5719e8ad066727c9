import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The settings the routing switch reads and the router's consent step saves.
const stored = vi.hoisted(() => ({ settings: {} as Record<string, unknown>, saved: [] as Record<string, unknown>[] }));
vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return {
    ...original,
    api: {
      getSettings: async () => structuredClone(stored.settings),
      saveSettings: async (settings: Record<string, unknown>) => {
        stored.saved.push(settings);
        stored.settings = structuredClone(settings);
        return null;
      },
    },
  };
});

import { createPageBridge, type Target } from '../../shared/api.ts';
import { setLocale } from '../../shared/i18n.ts';
import { forgetRoutingEnabled } from '../../shared/routing-switch.ts';
import type { InstallPanelOptions } from '../../shared/install-panel.ts';
import type { AgentTerminalOptions, TerminalWidget } from '../../shared/terminal.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import { createFakeTransport } from '../../testing/fake-transport.ts';
import { conversationTime, createAgentPanel, splitResumeValue, tabTitleFrom, type AgentPanelOptions } from './agent-panel.ts';
import type { RouterModalOptions } from './router-modal.ts';

const CWD = '/home/me/app';

const flush = async (): Promise<void> => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

type Answer = (cmd: string, args: Record<string, unknown>) => unknown;

// Agents whose start the test settles by hand. Every start, write and kill goes into the
// same log as the commands, so a test reads the whole sequence in one place.
function setup(
  options: { answer?: Answer; target?: Target; extra?: Partial<AgentPanelOptions>; failingDispose?: string[] } = {},
) {
  const answers: Record<string, unknown> = { provider_available: true, list_sessions: [], list_past_conversations: [] };
  const fake = createFakeTransport((cmd, args) => (options.answer ? options.answer(cmd, args) : answers[cmd] ?? null));
  const bridge = createPageBridge(fake.transport);
  const log: string[] = [];
  const record = (line: string) => log.push(line);
  const starts = new Map<string, { resolve: () => void; reject: (e: unknown) => void; options: AgentTerminalOptions }>();
  const startOrder: AgentTerminalOptions[] = [];
  const installs: { options: InstallPanelOptions; disposed: boolean; rerenders: number }[] = [];
  let next = 0;
  const host = document.body.appendChild(document.createElement('div'));
  const widget = (id: string): TerminalWidget => ({
    id,
    fit: () => record(`fit ${id}`),
    focus: () => record(`focus ${id}`),
    insertText: (text) => record(`type ${id} ${JSON.stringify(text)}`),
    dispose: () => {
      record(`dispose ${id}`);
      if (options.failingDispose?.includes(id)) throw new Error(`${id} would not end`);
    },
  });
  const panelOptions: AgentPanelOptions = {
    backend: {
      saveSessions: (cwd, sessions) => bridge.api.saveSessions(cwd, sessions),
      listSessions: (cwd) => bridge.api.listSessions(cwd),
      listPastConversations: (cwd, target) => bridge.api.listPastConversations(cwd, target),
      claudeSessionExists: (cwd, uuid, target) => bridge.api.claudeSessionExists(cwd, uuid, target),
      providerAvailable: (provider, target) => bridge.api.providerAvailable(provider, target),
      ptyQueuePrompt: (id, text, submit) => bridge.api.ptyQueuePrompt(id, text, submit),
      pathForTarget: bridge.pathForTarget,
      openFileDialog: async () => ['/tmp/a.png', '/tmp/b c.txt'],
    },
    startAgent: (_host, agent) => {
      fake.calls.push({ cmd: 'start', args: { ...agent, onTitle: undefined } });
      startOrder.push(agent);
      return new Promise<TerminalWidget>((resolve, reject) =>
        starts.set(agent.id, { resolve: () => resolve(widget(agent.id)), reject, options: agent }),
      );
    },
    loadInstallPanel: async () => (container, install) => {
      const entry = { options: install, disposed: false, rerenders: 0 };
      installs.push(entry);
      container.appendChild(document.createElement('div')).className = 'fake-install';
      return { rerender: () => (entry.rerenders += 1), dispose: () => (entry.disposed = true) };
    },
    newId: () => `id${++next}`,
    ...options.extra,
  };
  const panel = createAgentPanel(host, CWD, options.target ?? { kind: 'local' }, panelOptions);
  const tabs = () =>
    [...host.querySelectorAll('.agent-tab')].map(
      (t) => `${t.querySelector('.agent-tab-label')!.textContent}${t.classList.contains('active') ? '*' : ''}`,
    );
  const shown = () =>
    [...host.querySelectorAll<HTMLElement>('.agent-termhost')].map((h) => h.style.display);
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const commands = () => fake.calls.map((c) => c.cmd);
  const click = (selector: string) => (host.querySelector(selector) as HTMLElement).click();
  return {
    host,
    panel,
    answers,
    fake,
    log,
    starts,
    startOrder,
    installs,
    tabs,
    shown,
    calls,
    commands,
    click,
    async ready(id: string) {
      starts.get(id)!.resolve();
      await flush();
    },
    async fail(id: string, error: unknown) {
      starts.get(id)!.reject(error);
      await flush();
    },
  };
}

beforeEach(async () => {
  await setLocale('en');
  stored.settings = {};
  stored.saved = [];
  forgetRoutingEnabled();
});

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('agent pane helpers', () => {
  it.each([
    ['✳ Fixing the parser', 'claude', 'Fixing the parser'],
    ['  ⠂ ⠐  build  ', 'codex', 'build'],
    ['claude', 'claude', null],
    ['✳ CLAUDE', 'claude', null],
    ['Codex', 'claude', 'Codex'],
    ['★ ', 'claude', null],
    ['', 'claude', null],
    ['été 2 fixes', 'kimi', 'été 2 fixes'],
    ['42 tests', 'kimi', '42 tests'],
  ])('the terminal title %j of %s gives the tab title %j', (title, provider, expected) => {
    expect(tabTitleFrom(title, provider)).toBe(expected);
  });

  it.each([
    ['codex:abc-1', { provider: 'codex', uuid: 'abc-1' }],
    ['claude:u:v', { provider: 'claude', uuid: 'u:v' }],
    ['plain-uuid', { provider: 'claude', uuid: 'plain-uuid' }],
  ])('the resume value %s is %o', (value, expected) => {
    expect(splitResumeValue(value)).toEqual(expected);
  });

  it('shows a conversation time as day, short month, hour and minute, and nothing without one', () => {
    const text = conversationTime(Date.UTC(2026, 2, 5, 9, 7) / 1000, 'en');
    expect(text).toMatch(/05/);
    expect(text).toMatch(/Mar/);
    expect(conversationTime(null, 'en')).toBe('');
    expect(conversationTime(Number.NaN, 'en')).toBe('');
  });
});

describe('agent pane', () => {
  it('has its buttons with their titles; memory stays disabled without its modal, the router button does not', async () => {
    const t = setup();
    await flush();
    const title = (selector: string) => t.host.querySelector(selector)!.getAttribute('title');
    expect(title('[data-action="router"]')).toBe('Describe the task; the router picks the CLI and the model');
    expect(title('[data-action="memory"]')).toBe("Memory — search this project's history");
    expect(title('[data-action="resume"]')).toBe('Resume a conversation');
    expect((t.host.querySelector('[data-action="router"]') as HTMLButtonElement).disabled).toBe(false);
    expect((t.host.querySelector('[data-action="memory"]') as HTMLButtonElement).disabled).toBe(true);
    expect([...t.host.querySelectorAll('[data-provider]')].map((b) => `${b.textContent}|${b.getAttribute('title')}`)).toEqual([
      'Claude Code|New Claude Code session',
      'Codex|New Codex session',
      'OpenCode|New OpenCode session',
      'Mistral Vibe|New Mistral Vibe session',
      'Antigravity|New Antigravity session',
      'Kimi Code|New Kimi Code session',
      'Cursor Agent|New Cursor Agent session',
    ]);
    await setLocale('fr');
    t.panel.rerenderLabels();
    expect(title('[data-provider="claude"]')).toBe('Nouvelle session Claude Code');
    expect(t.host.querySelector('.agent-router-text')!.textContent).toBe('Routeur IA');
  });

  it('opens the memory of its project when given the modal; a conversation picked there comes back as a resumed Claude tab', async () => {
    const target: Target = { kind: 'wsl', distro: 'Debian' };
    const opened: [string, (sessionId: string) => void, Target][] = [];
    const t = setup({ target, extra: { openMemoryModal: (path, resume, where) => opened.push([path, resume, where]) } });
    await flush();
    const button = t.host.querySelector('[data-action="memory"]') as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    button.click();
    expect(opened.map(([path, , where]) => [path, where])).toEqual([[CWD, target]]);
    opened[0]![1]('5d6e7f80-aaaa-4bbb-8ccc-123456789abc');
    await flush();
    expect(t.calls('start')[0]).toMatchObject({ provider: 'claude', sessionUuid: '5d6e7f80-aaaa-4bbb-8ccc-123456789abc', resume: true });
  });

  it('starts a tab: host and save first, then availability, then the agent, then the queued first prompt', async () => {
    const t = setup();
    await flush();
    t.panel.newSession('claude', '  fix the tests ', true);
    expect(t.tabs()).toEqual(['Claude Code*']);
    expect(t.shown()).toEqual(['block']);
    await flush();
    expect(t.commands()).toEqual(['list_sessions', 'save_sessions', 'provider_available', 'start']);
    expect(t.calls('save_sessions')).toEqual([{ cwd: CWD, sessions: [{ uuid: 'id2', provider: 'claude', name: 'Claude Code' }] }]);
    expect(t.calls('provider_available')).toEqual([{ provider: 'claude', target: { kind: 'local' } }]);
    expect(t.calls('start')[0]).toMatchObject({ id: 'id1', provider: 'claude', cwd: CWD, sessionUuid: 'id2', resume: false });
    expect(t.calls('pty_queue_prompt')).toEqual([]);
    await t.ready('id1');
    expect(t.log).toContain('focus id1');
    expect(t.calls('pty_queue_prompt')).toEqual([{ id: 'id1', text: '  fix the tests ', submit: true }]);
  });

  it('sends no UUID for a new tab of another provider, and queues no blank first prompt', async () => {
    const t = setup();
    await flush();
    t.panel.newSession('codex', '   ', true);
    await flush();
    expect(t.calls('start')[0]).toMatchObject({ provider: 'codex', sessionUuid: null, resume: false });
    await t.ready('id1');
    expect(t.calls('pty_queue_prompt')).toEqual([]);
  });

  it('labels tabs by provider and number, follows the titles the agents set, and saves after a close', async () => {
    const t = setup();
    await flush();
    t.click('[data-provider="claude"]');
    t.click('[data-provider="claude"]');
    t.click('[data-provider="codex"]');
    await flush();
    expect(t.tabs()).toEqual(['Claude Code 1', 'Claude Code 2', 'Codex*']);
    expect(t.host.querySelector('.agent-tab[data-id="id3"]')!.getAttribute('title')).toBe('Claude Code 2');
    t.starts.get('id1')!.options.onTitle!('⠂ Refactor the parser');
    expect(t.tabs()).toEqual(['Refactor the parser', 'Claude Code 2', 'Codex*']);
    expect(t.host.querySelector('.agent-tab[data-id="id1"]')!.getAttribute('title')).toBe('Refactor the parser');
    t.starts.get('id1')!.options.onTitle!('Claude');
    expect(t.tabs()).toEqual(['Claude Code 1', 'Claude Code 2', 'Codex*']);
    t.click('.agent-tab[data-id="id1"] .agent-tab-close');
    expect(t.tabs()).toEqual(['Claude Code', 'Codex*']);
    expect(t.calls('save_sessions').at(-1)).toEqual({
      cwd: CWD,
      sessions: [
        { uuid: 'id4', provider: 'claude', name: 'Claude Code' },
        { uuid: 'id6', provider: 'codex', name: 'Codex' },
      ],
    });
  });

  it('activates a clicked tab and, on closing the active one, the tab that took its place', async () => {
    const t = setup();
    await flush();
    for (const p of ['claude', 'codex', 'kimi']) t.click(`[data-provider="${p}"]`);
    await flush();
    for (const id of ['id1', 'id3', 'id5']) await t.ready(id);
    t.click('.agent-tab[data-id="id3"]');
    expect(t.tabs()).toEqual(['Claude Code', 'Codex*', 'Kimi Code']);
    expect(t.shown()).toEqual(['none', 'block', 'none']);
    t.log.length = 0;
    expect(t.panel.closeActiveSession()).toBe(true);
    expect(t.log).toEqual(['dispose id3', 'fit id5', 'focus id5']);
    expect(t.tabs()).toEqual(['Claude Code', 'Kimi Code*']);
    expect(t.panel.focusAgent('id1')).toBe(true);
    expect(t.panel.activeId()).toBe('id1');
    expect(t.panel.focusAgent('nope')).toBe(false);
    expect(t.panel.closeSession('nope')).toBe(false);
    expect(t.panel.sessionCount()).toBe(2);
  });

  it('types text into the active agent, or queues it to be submitted; nothing without a running agent', async () => {
    const t = setup();
    await flush();
    t.panel.insertText('early', false);
    t.panel.insertText('early', true);
    t.click('[data-provider="claude"]');
    await flush();
    t.panel.insertText('still starting', true);
    await t.ready('id1');
    t.panel.insertText('explain this', false);
    t.panel.insertText('run the tests', true);
    await flush();
    expect(t.log.filter((l) => l.startsWith('type'))).toEqual(['type id1 "explain this"']);
    expect(t.calls('pty_queue_prompt')).toEqual([{ id: 'id1', text: 'run the tests', submit: true }]);
  });

  it('inserts a path converted for a WSL project, spaced on both sides, and attaches chosen files', async () => {
    const t = setup({
      target: { kind: 'wsl', distro: 'Ubuntu' },
      answer: (cmd, args) =>
        cmd === 'provider_available' ? true : cmd === 'wsl_to_linux' ? `/mnt/${String(args.winPath).slice(-5)}` : [],
    });
    await flush();
    await t.panel.insertPath('C:\\x\\a.png');
    t.click('[data-provider="claude"]');
    await flush();
    await t.ready('id1');
    await t.panel.insertPath('C:\\shots\\1.png');
    expect(t.calls('wsl_to_linux')).toEqual([{ distro: 'Ubuntu', winPath: 'C:\\shots\\1.png' }]);
    t.click('[data-action="attach"]');
    await flush();
    expect(t.log.filter((l) => l.startsWith('type'))).toEqual([
      'type id1 " /mnt/1.png "',
      'type id1 " /mnt/a.png "',
      'type id1 " /mnt/c.txt "',
    ]);
  });

  it('shows the start error in the tab and keeps the tab', async () => {
    const t = setup();
    await flush();
    t.click('[data-provider="vibe"]');
    await flush();
    await t.fail('id1', 'boom');
    expect(t.host.querySelector('.agent-error')!.textContent).toBe('Failed to start vibe: boom');
    expect(t.tabs()).toEqual(['Mistral Vibe*']);
  });

  it('shows the install assistant for a missing program, saves the tab anyway, and starts again once it is there', async () => {
    let available = false;
    const t = setup({ answer: (cmd) => (cmd === 'provider_available' ? available : cmd === 'save_sessions' ? null : []) });
    await flush();
    t.panel.newSession('opencode', 'hello', true);
    await flush();
    expect(t.calls('start')).toEqual([]);
    expect(t.installs).toHaveLength(1);
    expect(t.installs[0]!.options).toMatchObject({ provider: 'opencode', label: 'OpenCode', target: { kind: 'local' }, cwd: CWD });
    expect(t.host.querySelector('.agent-termhost .fake-install')).not.toBeNull();
    expect(t.calls('save_sessions').at(-1)!.sessions).toEqual([{ uuid: 'id2', provider: 'opencode', name: 'OpenCode' }]);
    t.panel.rerenderLabels();
    expect(t.installs[0]!.rerenders).toBe(1);
    available = true;
    t.installs[0]!.options.onReady();
    await flush();
    expect(t.installs[0]!.disposed).toBe(true);
    expect(t.tabs()).toEqual(['OpenCode*']);
    expect(t.calls('start')).toEqual([expect.objectContaining({ id: 'id3', provider: 'opencode' })]);
    await t.ready('id3');
    expect(t.calls('pty_queue_prompt')).toEqual([{ id: 'id3', text: 'hello', submit: true }]);
  });

  it('resumes a picked past conversation, and says so when there is none', async () => {
    let past: unknown = [];
    const picks: unknown[] = [];
    const confirms: unknown[] = [];
    let picked: string | null = 'codex:c-1';
    const t = setup({
      answer: (cmd) => (cmd === 'list_past_conversations' ? past : cmd === 'provider_available' ? true : []),
      extra: {
        confirm: async (o) => (confirms.push(o), true),
        pick: (async (o: unknown) => (picks.push(o), picked)) as unknown as AgentPanelOptions['pick'],
      },
    });
    await flush();
    t.click('[data-action="resume"]');
    await flush();
    expect(confirms).toEqual([{ title: 'No conversation', message: 'No past Claude conversation for this project.', okLabel: 'OK' }]);
    expect(t.tabs()).toEqual([]);
    past = [
      { uuid: 'c-1234567890', provider: 'codex', name: 'Port the CLI', modified: 1767225600 },
      { uuid: 'a-abcdefghij', provider: 'claude', name: 'Fix it', modified: null },
    ];
    t.click('[data-action="resume"]');
    await flush();
    expect(picks[0]).toMatchObject({
      title: 'Resume a conversation',
      items: [
        { label: 'Codex · Port the CLI', sub: 'c-123456', value: 'codex:c-1234567890', meta: conversationTime(1767225600, 'en') },
        { label: 'Claude Code · Fix it', sub: 'a-abcdef', meta: '', value: 'claude:a-abcdefghij' },
      ],
    });
    expect(t.calls('start')).toEqual([expect.objectContaining({ provider: 'codex', sessionUuid: 'c-1', resume: true })]);
    picked = 'only-uuid';
    t.click('[data-action="resume"]');
    await flush();
    expect(t.calls('start')[1]).toMatchObject({ provider: 'claude', sessionUuid: 'only-uuid', resume: true });
  });

  it('moves a tab into another container and back', async () => {
    const t = setup();
    await flush();
    t.click('[data-provider="claude"]');
    t.click('[data-provider="codex"]');
    await flush();
    await t.ready('id1');
    const elsewhere = document.body.appendChild(document.createElement('div'));
    t.log.length = 0;
    expect(t.panel.mountView('id1', elsewhere, true)).toBe(true);
    expect(elsewhere.querySelector('.agent-termhost')!.getAttribute('style')).toContain('block');
    expect(t.log).toEqual(['fit id1', 'focus id1']);
    // Shown again where it already is (Mission Control redraws its queue on every change):
    // the keyboard focus stays in the terminal.
    const caret = elsewhere.querySelector('.agent-termhost')!.appendChild(document.createElement('textarea'));
    caret.focus();
    expect(t.panel.mountView('id1', elsewhere, false)).toBe(true);
    expect(document.activeElement).toBe(caret);
    caret.remove();
    t.panel.unmountView('id1');
    expect(elsewhere.children).toHaveLength(0);
    expect(t.host.querySelectorAll('.agent-stack .agent-termhost')).toHaveLength(2);
    expect(t.panel.mountView('nope', elsewhere)).toBe(false);
  });

  it('disposes every session and assistant, kills a late start, leaves nothing, and keeps the saved tabs', async () => {
    const globals = trackGlobalListeners();
    let available = true;
    const t = setup({ answer: (cmd) => (cmd === 'provider_available' ? available : []) });
    await flush();
    t.click('[data-provider="claude"]');
    await flush();
    await t.ready('id1');
    t.click('[data-provider="codex"]');
    await flush();
    available = false;
    t.click('[data-provider="kimi"]');
    await flush();
    const saves = t.calls('save_sessions').length;
    t.panel.dispose();
    expect(t.log).toContain('dispose id1');
    expect(t.installs[0]!.disposed).toBe(true);
    await t.ready('id3');
    expect(t.log).toContain('dispose id3');
    expect(t.calls('save_sessions')).toHaveLength(saves);
    expectLeftNothing(t.host, globals, t.fake.hub);
  });
});

describe('agent pane clean-up that fails', () => {
  async function threeRunning(failingDispose: string[]) {
    const t = setup({ failingDispose });
    await flush();
    for (const provider of ['claude', 'codex', 'kimi']) {
      t.click(`[data-provider="${provider}"]`);
      await flush();
    }
    for (const id of ['id1', 'id3', 'id5']) await t.ready(id);
    return t;
  }

  it('ends every session on dispose even when ending one throws, and reports the failures after', async () => {
    const t = await threeRunning(['id5', 'id3']);
    let thrown: unknown = null;
    try {
      t.panel.dispose();
    } catch (e) {
      thrown = e;
    }
    // In tab order, none skipped; the markup goes after them all the same.
    expect(t.log.filter((line) => line.startsWith('dispose'))).toEqual(['dispose id1', 'dispose id3', 'dispose id5']);
    expect(t.host.querySelector('.agent-pane')).toBeNull();
    expect(thrown).toBeInstanceOf(AggregateError);
    const leaves = (error: unknown): unknown[] => (error instanceof AggregateError ? error.errors.flatMap(leaves) : [error]);
    expect(leaves(thrown).map((e) => (e as Error).message)).toEqual(['id3 would not end', 'id5 would not end']);
  });

  it('closes a tab whose session throws while ending: the tab goes, the next is shown and the list saved', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const t = await threeRunning(['id3']);
    const saves = t.calls('save_sessions').length;
    t.panel.focusAgent('id3');
    expect(t.panel.closeSession('id3')).toBe(true);
    await flush();
    expect(t.tabs()).toEqual(['Claude Code', 'Kimi Code*']);
    expect(t.host.querySelectorAll('.agent-termhost')).toHaveLength(2);
    expect(t.calls('save_sessions')).toHaveLength(saves + 1);
    expect(t.calls('save_sessions').at(-1)!.sessions).toEqual([
      { uuid: 'id2', provider: 'claude', name: 'Claude Code' },
      { uuid: 'id6', provider: 'kimi', name: 'Kimi Code' },
    ]);
    expect(errors).toHaveBeenCalledWith('closeSession', expect.any(AggregateError));
  });
});

describe('agent pane restore', () => {
  it('starts the saved tabs in order, each 250 ms after the previous start finished', async () => {
    vi.useFakeTimers();
    const t = setup({
      answer: (cmd) =>
        cmd === 'list_sessions'
          ? [
              { uuid: 'k1', provider: 'kimi', name: 'Kimi Code', modified: null },
              { uuid: 'o1', provider: 'opencode', name: 'OpenCode', modified: null },
              { uuid: 'v1', provider: 'vibe', name: 'Mistral Vibe', modified: null },
            ]
          : cmd === 'provider_available'
            ? true
            : null,
    });
    await flush();
    expect(t.startOrder.map((s) => s.provider)).toEqual(['kimi']);
    expect(t.calls('list_past_conversations')).toEqual([]);
    // The next start waits for this one to finish, however long it takes.
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.startOrder).toHaveLength(1);
    await t.ready('id1');
    await vi.advanceTimersByTimeAsync(249);
    expect(t.startOrder).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.startOrder.map((s) => s.provider)).toEqual(['kimi', 'opencode']);
    await t.fail(t.startOrder[1]!.id, 'no');
    await vi.advanceTimersByTimeAsync(250);
    expect(t.startOrder.map((s) => `${s.provider}:${s.sessionUuid}:${s.resume}`)).toEqual([
      'kimi:null:true',
      'opencode:null:true',
      'vibe:null:true',
    ]);
    expect(t.tabs()).toEqual(['Kimi Code', 'OpenCode', 'Mistral Vibe*']);
  });

  describe('while the saved tabs come back one by one', () => {
    const saved = [
      { uuid: 'c1', provider: 'claude', name: 'Claude Code' },
      { uuid: 'o1', provider: 'opencode', name: 'OpenCode' },
      { uuid: 'v1', provider: 'vibe', name: 'Mistral Vibe' },
    ];
    const restoring = () =>
      setup({
        answer: (cmd) =>
          cmd === 'list_sessions'
            ? structuredClone(saved)
            : cmd === 'provider_available' || cmd === 'claude_session_exists'
              ? true
              : null,
      });

    it('every save keeps the tabs not started yet, so a reload finds the whole list', async () => {
      vi.useFakeTimers();
      const t = restoring();
      await flush();
      await t.ready('id1');
      await vi.advanceTimersByTimeAsync(250);
      expect(t.startOrder.map((s) => s.provider)).toEqual(['claude', 'opencode']);
      // The claude tab resumed its conversation: its entry is the saved one. The opencode tab
      // took a new id of its own; vibe is still to come and stays as saved.
      expect(t.calls('save_sessions').map((args) => args.sessions)).toEqual([
        saved,
        [saved[0], { uuid: 'id3', provider: 'opencode', name: 'OpenCode' }, saved[2]],
      ]);
    });

    it('closed during the restore, the project keeps its saved tabs as they were', async () => {
      vi.useFakeTimers();
      const t = restoring();
      await flush();
      await t.ready('id1');
      t.panel.dispose();
      await vi.advanceTimersByTimeAsync(1000);
      expect(t.startOrder).toHaveLength(1);
      expect(t.calls('save_sessions').at(-1)!.sessions).toEqual(saved);
    });

    it('a tab the user closes during the restore leaves the list, the ones still to come stay', async () => {
      vi.useFakeTimers();
      const t = restoring();
      await flush();
      await t.ready('id1');
      t.panel.closeSession('id1');
      expect(t.calls('save_sessions').at(-1)!.sessions).toEqual([saved[1], saved[2]]);
      await vi.advanceTimersByTimeAsync(250);
      await t.ready('id2');
      await vi.advanceTimersByTimeAsync(250);
      await t.ready('id4');
      expect(t.startOrder.map((s) => s.provider)).toEqual(['claude', 'opencode', 'vibe']);
      expect(t.calls('save_sessions').at(-1)!.sessions).toEqual([
        { uuid: 'id3', provider: 'opencode', name: 'OpenCode' },
        { uuid: 'id5', provider: 'vibe', name: 'Mistral Vibe' },
      ]);
    });
  });

  it('resumes the codex tabs with the codex conversation ids in list order, then without one', async () => {
    vi.useFakeTimers();
    const t = setup({
      answer: (cmd) =>
        cmd === 'list_sessions'
          ? [
              { uuid: 'x', provider: 'codex', name: 'Codex' },
              { uuid: 'y', provider: 'codex', name: 'Codex' },
            ]
          : cmd === 'list_past_conversations'
            ? [
                { uuid: 'claude-1', provider: 'claude', name: 'a', modified: 9 },
                { uuid: 'codex-new', provider: 'codex', name: 'b', modified: 8 },
              ]
            : cmd === 'provider_available'
              ? true
              : null,
    });
    await flush();
    expect(t.calls('list_past_conversations')).toEqual([{ cwd: CWD, target: { kind: 'local' } }]);
    await t.ready('id1');
    await vi.advanceTimersByTimeAsync(250);
    expect(t.startOrder.map((s) => `${s.sessionUuid}:${s.resume}`)).toEqual(['codex-new:true', 'null:true']);
    // The saved UUID of a codex tab is the resumed conversation's, or a fresh one.
    expect(t.calls('save_sessions').at(-1)!.sessions).toEqual([
      { uuid: 'codex-new', provider: 'codex', name: 'Codex' },
      { uuid: 'id3', provider: 'codex', name: 'Codex' },
    ]);
  });

  it.each([
    [true, 'resumes', 'saved-uuid', true],
    [false, 'starts fresh', 'id2', false],
    ['fails', 'resumes', 'saved-uuid', true],
  ] as const)('claude_session_exists %s: the claude tab %s', async (exists, _what, uuid, resume) => {
    const t = setup({
      answer: (cmd) => {
        if (cmd === 'list_sessions') return [{ uuid: 'saved-uuid', provider: 'claude', name: 'Claude Code', modified: null }];
        if (cmd === 'claude_session_exists') {
          if (exists === 'fails') throw new Error('task failed');
          return exists;
        }
        return cmd === 'provider_available' ? true : null;
      },
    });
    await flush();
    expect(t.calls('claude_session_exists')).toEqual([{ cwd: CWD, uuid: 'saved-uuid', target: { kind: 'local' } }]);
    expect(t.startOrder.map((s) => `${s.provider}:${s.sessionUuid}:${s.resume}`)).toEqual([`claude:${uuid}:${resume}`]);
  });

  it('opens no tab when the saved list cannot be read', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const t = setup({
      answer: (cmd) => {
        if (cmd === 'list_sessions') throw new Error('unreadable');
        return null;
      },
    });
    await t.panel.restored;
    expect(t.tabs()).toEqual([]);
    expect(errors).toHaveBeenCalledWith('list_sessions', expect.any(Error));
  });
});

describe('agent pane router button', () => {
  // A stand-in dialog that records its openings and hands the test its launch.
  function routerSetup(confirmAnswer: boolean) {
    const opened: RouterModalOptions[] = [];
    const asked: string[] = [];
    const t = setup({
      extra: {
        confirm: async (options) => {
          asked.push(options.title);
          return confirmAnswer;
        },
        openRouter: (options) => {
          opened.push(options);
          return { close: () => {} };
        },
      },
    });
    return { ...t, opened, asked };
  }

  it('opens the dialog at once while routing is on, and its launch starts the agent with the overrides and the brief', async () => {
    stored.settings = { routing: { enabled: true, layers: { tag: true, heuristic: true, llm: true } } };
    const t = routerSetup(false);
    await flush();
    t.click('[data-action="router"]');
    await flush();
    expect(t.asked).toEqual([]);
    expect(t.opened.map((o) => o.project)).toEqual([CWD]);
    t.opened[0]!.launch('claude', { firstPrompt: 'refactor the parser #deep', firstSubmit: true, settingsOverride: { model: 'opus' } });
    await flush();
    expect(t.startOrder.map((s) => [s.provider, s.settingsOverride])).toEqual([['claude', { model: 'opus' }]]);
    await t.ready(t.startOrder[0]!.id);
    expect(t.calls('pty_queue_prompt')).toEqual([{ id: t.startOrder[0]!.id, text: 'refactor the parser #deep', submit: true }]);
  });

  it.each([
    [false, 'refusing opens nothing and saves nothing', 0],
    [true, 'consenting turns routing and its AI layer on, keeps the rest, then opens the dialog', 1],
  ])('with routing off, %s: %s', async (consent, _what, openings) => {
    stored.settings = {
      locale: 'fr',
      routing: { enabled: false, layers: { tag: false, heuristic: true, llm: false }, quota: { reservePct: 30 } },
    };
    const t = routerSetup(consent);
    await flush();
    const button = t.host.querySelector('[data-action="router"]') as HTMLElement;
    expect(button.classList.contains('router-off')).toBe(true);
    expect(button.getAttribute('title')).toBe('AI Router is off');
    t.panel.openRouter();
    await vi.waitFor(() => expect(t.asked).toEqual(['AI Router is off']));
    await flush();
    expect(t.opened).toHaveLength(openings);
    if (!consent) {
      expect(stored.saved).toEqual([]);
      return;
    }
    expect(stored.saved).toEqual([
      { locale: 'fr', routing: { enabled: true, layers: { tag: false, heuristic: true, llm: true }, quota: { reservePct: 30 } } },
    ]);
    // The switch is read again at once: the button is no longer dimmed.
    await vi.waitFor(() => expect(button.classList.contains('router-off')).toBe(false));
  });
});
