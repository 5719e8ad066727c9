import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const settingsWrites = vi.hoisted(() => ({
  fresh: {} as Record<string, unknown>,
  saved: [] as Record<string, unknown>[],
  // The back end's refusal of the next saves, when set.
  refusal: null as string | null,
}));
vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return {
    ...original,
    api: {
      ...original.api,
      getSettings: async () => structuredClone(settingsWrites.fresh),
      saveSettings: async (value: Record<string, unknown>) => {
        if (settingsWrites.refusal !== null) throw settingsWrites.refusal;
        settingsWrites.saved.push(value);
        settingsWrites.fresh = structuredClone(value);
        return null;
      },
    },
  };
});

import { createPageBridge } from '../../shared/api.ts';
import type { ProjectsShell } from '../../shared/frame.ts';
import { currentLocale, setLocale } from '../../shared/i18n.ts';
import { forgetRoutingEnabled } from '../../shared/routing-switch.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import { createFakeTransport } from '../../testing/fake-transport.ts';
import type { TerminalWidget } from '../../shared/terminal.ts';
import { createTerminalPanel } from '../workspace/terminal-panel.ts';
import { createMissionControl, type MissionHooks } from './mission-control.ts';

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

const claudeConfirmation = {
  prompt_excerpt: 'Do you want to proceed?\n❯ 1. Yes\n  2. No',
  action_summary: 'Bash(npm test)',
  choices: [
    { key: '1', label: 'Yes', kind: 'approve' },
    { key: '2', label: 'No', kind: 'reject' },
  ],
  default_index: 0,
  signature_id: 'bash',
};

const agent = (id: string, project: string, provider: string, state: string, extra: Record<string, unknown> = {}) => ({
  id,
  project,
  provider,
  state,
  confirmation: null,
  title: null,
  tail: [],
  updated_at: 1,
  ...extra,
});

const queueItem = (id: string, agentId: string, extra: Record<string, unknown> = {}) => ({
  item_id: id,
  agent_id: agentId,
  project: '/work/alpha',
  provider: 'claude',
  confirmation: claudeConfirmation,
  enqueued_at: 1,
  priority: 0,
  deny_flagged: false,
  ...extra,
});

function fakeShell() {
  const calls: string[] = [];
  const shell = {
    mountAgentView: (project: string, id: unknown, host: unknown, focus: unknown) => {
      calls.push(`mount ${project} ${String(id)} ${String(focus)}`);
      if (id === 'no-term') return false;
      const view = document.createElement('div');
      view.className = 'xterm';
      view.tabIndex = 0;
      (host as HTMLElement).appendChild(view);
      return true;
    },
    unmountAgentView: (project: string, id: unknown) => {
      calls.push(`unmount ${project} ${String(id)}`);
    },
    resumeSession: (project: string, provider: unknown, id: unknown) => {
      calls.push(`resume ${project} ${String(provider)} ${String(id)}`);
      return true;
    },
  } as unknown as ProjectsShell;
  return { shell, calls };
}

function setup(overrides: Record<string, Answer> = {}, hooks: MissionHooks = {}) {
  const answers: Record<string, Answer> = {
    mc_list_agents: [],
    mc_list_queue: { items: [], kill_switch: false },
    mc_list_policies: [],
    get_settings: { locale: 'en', mc: { auto_level: 'allowlist', project_overrides: {}, quiescence_ms: 800 } },
    list_open_projects: { items: [], active: 0 },
    orch_list_workers: [],
    hb_set_timezone: null,
    hb_list_schedules: [],
    mc_list_audit: [],
    provider_available: true,
    mc_resolve: null,
    mc_inject: null,
    mc_upsert_policy: null,
    mc_set_kill_switch: null,
    mc_set_auto_level: null,
    routing_quota_gauges: new Error('unknown command routing_quota_gauges'),
    routing_decisions: new Error('unknown command routing_decisions'),
    routing_refuges: new Error('unknown command routing_refuges'),
    ...overrides,
  };
  const fake = createFakeTransport((cmd, args) => {
    const answer = answers[cmd];
    if (answer instanceof Error) throw answer;
    if (answer === undefined) throw new Error(`unexpected command ${cmd}`);
    return typeof answer === 'function' ? (answer as (a: Record<string, unknown>) => unknown)(args) : structuredClone(answer);
  });
  const bridge = createPageBridge(fake.transport);
  const { shell, calls: shellCalls } = fakeShell();
  const writes: [string, string][] = [];
  const globals = trackGlobalListeners();
  const mc = createMissionControl(document.body, () => shell, hooks, {
    api: bridge.api,
    on: bridge.on,
    pathForTarget: bridge.pathForTarget,
    ptyWrite: async (id, data) => writes.push([id, data]),
  });
  const sent = (cmd: string) => fake.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  return { mc, fake, sent, shellCalls, writes, globals, answers };
}

const settle = async () => {
  for (let round = 0; round < 6; round++) await new Promise((resolve) => setTimeout(resolve, 0));
};

function recordBus(names: string[]) {
  const seen: [string, unknown][] = [];
  const listener = (event: Event) => seen.push([event.type, (event as CustomEvent).detail]);
  for (const name of names) window.addEventListener(name, listener);
  return { seen, stop: () => names.forEach((name) => window.removeEventListener(name, listener)) };
}

const texts = (selector: string) => [...document.querySelectorAll(selector)].map((element) => element.textContent?.trim());
const key = (name: string, target: EventTarget = document.body, extra: KeyboardEventInit = {}) => {
  const event = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...extra });
  target.dispatchEvent(event);
  return event;
};
const click = (selector: string) => (document.querySelector(selector) as HTMLElement).click();

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(async () => {
  await setLocale('en');
  settingsWrites.saved = [];
  settingsWrites.refusal = null;
  settingsWrites.fresh = { locale: 'en', mc: { auto_level: 'allowlist', kill_switch: false, quiescence_ms: 800 } };
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  errors.mockRestore();
  document.body.innerHTML = '';
  localStorage.clear();
});

describe('Mission Control frame', () => {
  it('announces each change of visibility once and leaves nothing behind', async () => {
    const { mc, fake, globals } = setup();
    const bus = recordBus(['mc:visibility', 'mc:section']);
    expect(mc.isVisible()).toBe(false);
    mc.setVisible(true);
    mc.setVisible(true);
    await settle();
    mc.setVisible(false);
    mc.setVisible(false);
    expect(bus.seen.filter(([name]) => name === 'mc:visibility')).toEqual([
      ['mc:visibility', true],
      ['mc:visibility', false],
    ]);
    expect(bus.seen.some(([name, detail]) => name === 'mc:section' && detail === 'wall')).toBe(true);
    mc.dispose();
    bus.stop();
    expectLeftNothing(document.body, globals, fake.hub);
  });

  it('stays usable when every list fails: an empty wall, no gauges, nothing half drawn', async () => {
    const failing = new Error('boom');
    const { mc } = setup({ mc_list_agents: failing, mc_list_queue: failing, list_open_projects: failing, get_settings: failing });
    mc.showSection('wall');
    await settle();
    expect(texts('.mc-empty')).toEqual(['No project open. Open a folder to get started.']);
    expect(document.querySelectorAll('.mc-gauge')).toHaveLength(0);
    mc.showSection('settings');
    expect(texts('.mc-empty')).toEqual(['Loading…']);
    mc.dispose();
  });

  it('the advanced tab holds the language picker, which switches the language', async () => {
    const { mc } = setup();
    mc.showSection('settings');
    await settle();
    const select = document.querySelector<HTMLSelectElement>('#mc-lang-select')!;
    select.value = 'fr';
    select.dispatchEvent(new Event('change'));
    await settle();
    expect(currentLocale()).toBe('fr');
    mc.rerender();
    expect(texts('.mc-tab')).toEqual(['Règles', 'Routage', 'Avancé']);
    mc.dispose();
  });
});

describe('the wall', () => {
  const open = { items: [{ path: '/work/alpha', target: { kind: 'local' } }, { path: '/work/empty', target: { kind: 'local' } }], active: 0 };
  const agents = [
    agent('a-idle', '/work/alpha', 'codex', 'idle', { title: 'Refactor the parser' }),
    agent('a-wait', '/work/alpha', 'claude', 'waiting_confirmation', { confirmation: claudeConfirmation }),
    agent('a-work', '/work/alpha/', 'codex', 'working'),
    agent('b-rl', '/work/beta', 'kimi', 'rate_limited'),
  ];

  it('draws the groups in rail order with tiles in state order, labels and counts', async () => {
    const { mc } = setup({ mc_list_agents: agents, list_open_projects: open, mc_list_queue: { items: [queueItem('q1', 'a-wait')], kill_switch: false } });
    mc.showSection('wall');
    await settle();
    expect(texts('.mc-group-name')).toEqual(['alpha', 'empty', 'beta']);
    const alpha = document.querySelector('.mc-group[data-project="/work/alpha"]')!;
    expect([...alpha.querySelectorAll('.mc-tile')].map((tile) => tile.getAttribute('data-agent'))).toEqual(['a-wait', 'a-work', 'a-idle']);
    expect([...alpha.querySelectorAll('.mc-tile-title')].map((title) => title.textContent)).toEqual([
      'Claude Code',
      'Codex 2',
      'Refactor the parser',
    ]);
    expect(alpha.querySelector('.mc-tile[data-agent="a-idle"] .mc-tile-label')!.textContent).toBe('Codex 1');
    expect(alpha.querySelector('.mc-tile[data-agent="a-wait"] .mc-tile-action')!.textContent).toBe('Bash(npm test)');
    expect(alpha.querySelector('.mc-group-count')!.textContent).toBe('3 agents · 1 waiting');
    expect(document.querySelector('.mc-group[data-project="/work/empty"] .mc-group-count')!.textContent).toBe('No agent');
    expect(document.querySelector('.mc-tile[data-agent="b-rl"] .mc-tile-state')!.textContent).toBe('rate_limited');
    expect(texts('.mc-stat .mc-stat-count')).toEqual(['2', '1', '1']);
    // The schedule strip's mount point sits under every group head.
    expect(document.querySelectorAll('.mc-group > .mc-schedule-strip')).toHaveLength(3);
    // The memory modal does not exist yet: its button is there, disabled.
    expect((document.querySelector('[data-act="memory"]') as HTMLButtonElement).disabled).toBe(true);
    mc.dispose();
  });

  it('draws a wall of fifty agents: every tile, numbered per provider in arrival order, and follows their events', async () => {
    // Three providers interleaved over two projects, states cycling so that the drawing order
    // (by state) differs from the numbering order (by arrival).
    const providers = ['claude', 'codex', 'claude', 'kimi', 'claude'];
    const states = ['idle', 'working', 'waiting_confirmation', 'error', 'waiting_input'];
    const many = Array.from({ length: 50 }, (_, n) =>
      agent(`m${n}`, n % 10 === 9 ? '/work/beta' : '/work/alpha', providers[n % providers.length]!, states[n % states.length]!, {
        confirmation: states[n % states.length] === 'waiting_confirmation' ? claudeConfirmation : null,
      }),
    );
    const { mc, fake } = setup({ mc_list_agents: many, list_open_projects: open });
    mc.showSection('wall');
    await settle();
    expect(document.querySelectorAll('.mc-tile')).toHaveLength(50);
    for (const project of ['/work/alpha', '/work/beta']) {
      const mine = many.filter((one) => one.project === project);
      const group = document.querySelector(`.mc-group[data-project="${project}"]`)!;
      const drawn = [...group.querySelectorAll<HTMLElement>('.mc-tile')];
      expect(drawn.map((tile) => tile.dataset.agent).sort()).toEqual(mine.map((one) => one.id).sort());
      // Each provider's agents carry 1..n in the order they arrived, whatever order they are drawn in.
      const expected = new Map<string, string>();
      const seen = new Map<string, number>();
      for (const one of mine) {
        const position = (seen.get(one.provider) ?? 0) + 1;
        seen.set(one.provider, position);
        const name = { claude: 'Claude Code', codex: 'Codex', kimi: 'Kimi Code' }[one.provider]!;
        expected.set(one.id, mine.filter((other) => other.provider === one.provider).length > 1 ? `${name} ${position}` : name);
      }
      expect(Object.fromEntries(drawn.map((tile) => [tile.dataset.agent, tile.querySelector('.mc-tile-title')!.textContent]))).toEqual(
        Object.fromEntries(expected),
      );
      const order = ['waiting_confirmation', 'error', 'waiting_input', 'working', 'idle'];
      const drawnStates = drawn.map((tile) => many.find((one) => one.id === tile.dataset.agent)!.state);
      expect(drawnStates).toEqual([...drawnStates].sort((a, b) => order.indexOf(a) - order.indexOf(b)));
    }
    expect(document.querySelector('.mc-group[data-project="/work/alpha"] .mc-group-count')!.textContent).toBe('45 agents · 10 waiting');
    // An agent answered elsewhere turns idle: it joins the idle tiles in its arrival place, under the same number.
    fake.hub.emit('agent:state', { ...many[2]!, state: 'idle', confirmation: null });
    expect(document.querySelectorAll('.mc-tile')).toHaveLength(50);
    expect(
      [...document.querySelectorAll<HTMLElement>('.mc-group[data-project="/work/alpha"] .mc-tile.state-idle')].map((tile) => tile.dataset.agent),
    ).toEqual(many.filter((one) => one.project === '/work/alpha' && (one.state === 'idle' || one.id === 'm2')).map((one) => one.id));
    expect(document.querySelector('.mc-tile[data-agent="m2"] .mc-tile-title')!.textContent).toBe('Claude Code 2');
    expect(document.querySelector('.mc-group[data-project="/work/alpha"] .mc-group-count')!.textContent).toBe('45 agents · 9 waiting');
    expect(errors).not.toHaveBeenCalled();
    mc.dispose();
  });

  it('filters by status and by project chips', async () => {
    const { mc } = setup({ mc_list_agents: agents, list_open_projects: open });
    mc.showSection('wall');
    await settle();
    click('.mc-stat[data-status="idle"]');
    expect(texts('.mc-group-name')).toEqual(['alpha']);
    expect(document.querySelectorAll('.mc-newcard')).toHaveLength(0);
    click('.mc-stat[data-status="idle"]');
    expect(texts('.mc-group-name')).toEqual(['alpha', 'empty', 'beta']);
    // A chip clicked while every project shows hides only that project.
    click('.mc-chip[data-project="/work/empty"]');
    expect(texts('.mc-group-name')).toEqual(['alpha', 'beta']);
    click('[data-act="chips-none"]');
    click('.mc-stat[data-status="working"]');
    expect(document.querySelectorAll('.mc-group')).toHaveLength(0);
    click('[data-act="chips-all"]');
    expect(texts('.mc-group-name')).toEqual(['alpha', 'beta']);
    mc.dispose();
  });

  it('keeps agents reported while the lists load, and drops a gone agent with its pane and queue items', async () => {
    let release: (value: unknown) => void = () => {};
    const { mc, fake, shellCalls } = setup({
      mc_list_agents: () => new Promise((resolve) => (release = resolve)),
      list_open_projects: open,
      mc_list_queue: { items: [], kill_switch: false },
    });
    mc.showSection('wall');
    await settle();
    fake.hub.emit('agent:state', agent('early', '/work/alpha', 'claude', 'working'));
    fake.hub.emit('mc:queue', { items: [queueItem('q1', 'a-wait')], kill_switch: false });
    release([agents[1]]);
    await settle();
    expect(document.querySelector('.mc-tile[data-agent="early"]')).not.toBeNull();
    expect(texts('.mc-stat[data-act="goto-queue"] .mc-stat-count')).toEqual(['1']);
    click('.mc-tile[data-agent="a-wait"]');
    expect(document.querySelector('.mc-pane .mc-pane-title')!.textContent).toBe('Claude Code — alpha');
    expect(shellCalls).toContain('mount /work/alpha a-wait true');
    fake.hub.emit('agent:gone', 'a-wait');
    expect(document.querySelector('.mc-pane')).toBeNull();
    expect(shellCalls.at(-1)).toBe('unmount /work/alpha a-wait');
    expect(document.querySelector('.mc-tile[data-agent="a-wait"]')).toBeNull();
    expect(texts('.mc-stat[data-act="goto-queue"] .mc-stat-count')).toEqual(['0']);
    mc.dispose();
  });

  it('shows a prompt the agent never took on its tile until the agent works again or goes', async () => {
    const { mc, fake } = setup({ mc_list_agents: agents, list_open_projects: open });
    mc.showSection('wall');
    await settle();
    const notice = (id: string) => document.querySelector(`.mc-tile[data-agent="${id}"] .mc-tile-unsent`);
    expect(document.querySelectorAll('.mc-tile-unsent')).toHaveLength(0);
    fake.hub.emit('agent:prompt-unsent', { id: 'a-idle', text: 'fix <the> bug' });
    fake.hub.emit('agent:prompt-unsent', { id: 'b-rl', text: 'summarise' });
    fake.hub.emit('agent:prompt-unsent', { id: 'a-idle' });
    expect(notice('a-idle')!.textContent).toBe('Prompt not sent: fix <the> bug');
    expect(notice('a-idle')!.getAttribute('title')).toBe(
      'The agent was not seen taking this prompt. Check its terminal and press Enter there to send it.',
    );
    // Still idle: the notice stays through other redraws, in the page's language.
    fake.hub.emit('agent:state', { ...agents[0]!, title: 'Renamed' });
    await setLocale('fr');
    mc.rerender();
    expect(notice('a-idle')!.textContent).toBe('Prompt non envoyé : fix <the> bug');
    await setLocale('en');
    mc.rerender();
    // At work: the prompt went after all. Gone: the notice goes with the tile.
    fake.hub.emit('agent:state', { ...agents[0]!, state: 'working' });
    expect(notice('a-idle')).toBeNull();
    fake.hub.emit('agent:state', { ...agents[0]!, state: 'idle' });
    expect(notice('a-idle')).toBeNull();
    fake.hub.emit('agent:gone', 'b-rl');
    fake.hub.emit('agent:state', agents[3]!);
    expect(notice('b-rl')).toBeNull();
    mc.dispose();
  });

  it('a focus from outside selects a known agent in the side pane; an unknown one only its project', async () => {
    const { mc, shellCalls } = setup({ mc_list_agents: agents, list_open_projects: open });
    mc.showSection('wall');
    await settle();
    mc.setVisible(false);
    mc.showSection('wall', { project: '/work/alpha', agentId: 'a-idle' });
    await settle();
    expect(document.querySelector('.mc-tile.selected')!.getAttribute('data-agent')).toBe('a-idle');
    // Selected from outside: shown, not focused.
    expect(shellCalls.at(-1)).toBe('mount /work/alpha a-idle false');
    mc.showSection('wall', { project: '/work/beta', agentId: 'gone-already' });
    await settle();
    expect(document.querySelector('.mc-group.focused')!.getAttribute('data-project')).toBe('/work/beta');
    mc.dispose();
  });

  it('closes a tile or a project only after a confirmation', async () => {
    const bus = recordBus(['mc:close-agent', 'mc:close-project', 'focus:project']);
    const { mc } = setup({ mc_list_agents: agents, list_open_projects: open });
    mc.showSection('wall');
    await settle();
    click('.mc-tile[data-agent="a-idle"] [data-act="close-tile"]');
    expect(document.querySelector('.modal-title')!.textContent).toBe('Close the Codex session (alpha)?');
    click('.modal-overlay [data-act="cancel"]');
    await settle();
    expect(document.querySelector('.mc-tile[data-agent="a-idle"]')).not.toBeNull();
    click('.mc-tile[data-agent="a-idle"] [data-act="close-tile"]');
    click('.modal-overlay [data-act="ok"]');
    await settle();
    expect(document.querySelector('.mc-tile[data-agent="a-idle"]')).toBeNull();
    click('.mc-group[data-project="/work/alpha"] [data-act="close-project"]');
    expect(document.querySelector('.modal-msg')!.textContent).toBe(
      'The project will be closed and its 2 agents stopped. Any work in progress is interrupted.',
    );
    click('.modal-overlay [data-act="ok"]');
    await settle();
    // The grip starts a drag; it is no click on the head.
    click('.mc-group[data-project="/work/beta"] .mc-grip');
    click('.mc-group[data-project="/work/beta"] .mc-group-name');
    expect(bus.seen).toEqual([
      ['mc:close-agent', { project: '/work/alpha', id: 'a-idle' }],
      ['mc:close-project', { project: '/work/alpha' }],
      ['focus:project', { project: '/work/beta' }],
    ]);
    bus.stop();
    mc.dispose();
  });

  it('the add-project menu offers up to eight recent projects that are not open', async () => {
    const bus = recordBus(['mc:open-project']);
    const recents = ['/work/alpha/', ...Array.from({ length: 10 }, (_, index) => `/work/r${index}`)].map((path) => ({ path, target: { kind: 'local' } }));
    const { mc, sent } = setup({ list_open_projects: open, list_recent_workspaces: recents, add_recent_workspace: new Error('gone') });
    mc.showSection('wall');
    await settle();
    click('[data-act="add-project"]');
    await settle();
    const items = texts('.mc-menu [data-recent] b');
    expect(items).toEqual(['r0', 'r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7']);
    click('.mc-menu [data-recent="2"]');
    await settle();
    // A failed recents update is only logged; the project opens.
    expect(sent('add_recent_workspace')).toEqual([{ path: '/work/r2', target: { kind: 'local' } }]);
    expect(bus.seen).toEqual([['mc:open-project', { path: '/work/r2', target: { kind: 'local' } }]]);
    expect(document.querySelector('.mc-menu')).toBeNull();
    bus.stop();
    mc.dispose();
  });

  it('lends each group head its schedule strip mount point and the recurring-task buttons to their hooks', async () => {
    const strips: string[] = [];
    const editors: string[] = [];
    let saved: () => void = () => {};
    const schedules = [{ id: 'hb1', project: '/work/alpha' }];
    const { mc, sent } = setup(
      { list_open_projects: open, hb_list_schedules: schedules },
      {
        renderScheduleStrip: (host, project, list) => {
          strips.push(`${project}:${list.length}`);
          host.textContent = project;
        },
        openScheduleEditor: (project, _refresh, target) => editors.push(`${project} ${target.kind}`),
        openHeartbeatSettings: (afterSave) => (saved = afterSave),
      },
    );
    mc.showSection('wall');
    await settle();
    expect(strips.slice(-2)).toEqual(['/work/alpha:1', '/work/empty:1']);
    click('.mc-group[data-project="/work/empty"] [data-act="new-schedule"]');
    expect(editors).toEqual(['/work/empty local']);
    mc.showSection('settings');
    await settle();
    const before = sent('hb_list_schedules').length;
    click('[data-act="hb-settings"]');
    saved();
    await settle();
    expect(sent('hb_list_schedules').length).toBe(before + 1);
    mc.dispose();
  });

  it('opens the memory of a group with its target; a conversation picked there resumes as Claude in that project', async () => {
    const opened: [string, (sessionId: string) => void, unknown][] = [];
    const wsl = { items: [{ path: '/home/me/site', target: { kind: 'wsl', distro: 'Debian' } }], active: 0 };
    const { mc, shellCalls } = setup({ list_open_projects: wsl }, { openMemoryModal: (project, resume, target) => opened.push([project, resume, target]) });
    mc.showSection('wall');
    await settle();
    click('.mc-group[data-project="/home/me/site"] [data-act="memory"]');
    expect(opened.map(([project, , target]) => [project, target])).toEqual([['/home/me/site', { kind: 'wsl', distro: 'Debian' }]]);
    opened[0]![1]('c1');
    expect(shellCalls).toContain('resume /home/me/site claude c1');
    mc.dispose();
  });

  it('a dragged group goes before the first group whose middle is below the pointer; its end sends the order', async () => {
    const bus = recordBus(['mc:reorder-projects']);
    const { mc } = setup({ mc_list_agents: agents, list_open_projects: open });
    mc.showSection('wall');
    await settle();
    // Groups 100 pixels high, stacked from the top in their current order.
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const groups = [...document.querySelectorAll('.mc-group')];
      const top = groups.indexOf(this) * 100;
      return { top, height: 100, bottom: top + 100, left: 0, right: 100, width: 100, x: 0, y: top, toJSON: () => ({}) } as DOMRect;
    });
    const head = document.querySelector('.mc-group[data-project="/work/beta"] .mc-group-head')!;
    head.dispatchEvent(new Event('dragstart', { bubbles: true }));
    const over = new MouseEvent('dragover', { bubbles: true, cancelable: true, clientY: 20 });
    document.querySelector('.mc-groups')!.dispatchEvent(over);
    expect(over.defaultPrevented).toBe(true);
    head.dispatchEvent(new Event('dragend', { bubbles: true }));
    expect(texts('.mc-group-name')).toEqual(['beta', 'alpha', 'empty']);
    expect(bus.seen).toEqual([['mc:reorder-projects', { order: ['/work/beta', '/work/alpha', '/work/empty'] }]]);
    vi.restoreAllMocks();
    errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    bus.stop();
    mc.dispose();
  });

  it('opens the pane with a notice for an agent without a live terminal, and reads the stored panel heights', async () => {
    localStorage.setItem('mc.wall.termH', '10');
    localStorage.setItem('mc.wall.imagesH', 'tall');
    const { mc } = setup({ mc_list_agents: [agent('no-term', '/work/alpha', 'claude', 'idle')] });
    mc.showSection('wall');
    await settle();
    click('.mc-tile[data-agent="no-term"]');
    expect(document.querySelector('.mc-pane .mc-nolive')!.textContent).toBe('This agent has no live terminal.');
    expect((document.querySelector('.mc-pane-panel[data-panel="terminal"]') as HTMLElement).style.height).toBe('80px');
    expect((document.querySelector('.mc-pane-panel[data-panel="images"]') as HTMLElement).style.height).toBe('240px');
    mc.dispose();
  });

  it("the pane's terminal button opens the project's tabbed shell panel, which keeps a shell running", async () => {
    // The workspace's panel, with shells that start at once and report what happens to them.
    const shells: string[] = [];
    let next = 0;
    let ctx: ReturnType<typeof setup> | null = null;
    const hooks: MissionHooks = {
      createTerminalPanel: (host, project, target, options) =>
        createTerminalPanel(host, project, target, {
          ...options,
          startShell: async (_host, shell): Promise<TerminalWidget> => {
            shells.push(`start ${shell.id} ${shell.cwd} ${shell.target?.kind}`);
            return { id: shell.id, fit: () => {}, focus: () => {}, insertText: () => {}, dispose: () => shells.push(`end ${shell.id}`) };
          },
          listen: (name, listener) => ctx!.fake.hub.listen(name, listener),
          newId: () => `sh${++next}`,
        }),
    };
    const wsl = { items: [{ path: '/home/me/site', target: { kind: 'wsl', distro: 'Debian' } }], active: 0 };
    ctx = setup({ list_open_projects: wsl, mc_list_agents: [agent('a1', '/home/me/site', 'claude', 'idle')] }, hooks);
    const { mc, fake, globals } = ctx;
    mc.showSection('wall');
    await settle();
    click('.mc-tile[data-agent="a1"]');
    const panel = () => document.querySelector<HTMLElement>('.mc-pane-panel[data-panel="terminal"]')!;
    const tabs = () =>
      [...panel().querySelectorAll('.term-tab')].map(
        (tab) => `${tab.querySelector('.term-tab-label')!.textContent}${tab.classList.contains('active') ? '*' : ''}${tab.classList.contains('dead') ? ' dead' : ''}`,
      );
    const toggle = async () => {
      click('.mc-pane [data-pane="terminal"]');
      await settle();
    };
    await toggle();
    expect(panel().hidden).toBe(false);
    expect(tabs()).toEqual(['Terminal 1*']);
    expect(shells).toEqual(['start sh1 /home/me/site wsl']);
    // Several shells: the panel's own new-tab button.
    (panel().querySelector('#term-add') as HTMLElement).click();
    await settle();
    expect(tabs()).toEqual(['Terminal 1', 'Terminal 2*']);
    // The last running shell exits: a new one takes its place.
    fake.hub.emit('pty:exit', 'sh1');
    expect(tabs()).toEqual(['Terminal 1 dead', 'Terminal 2*']);
    fake.hub.emit('pty:exit', 'sh2');
    await settle();
    expect(tabs()).toEqual(['Terminal 1 dead', 'Terminal 2 dead', 'Terminal 3*']);
    // Collapsed and opened again, the panel keeps its shells and starts none.
    await toggle();
    expect(panel().hidden).toBe(true);
    await toggle();
    expect(shells.filter((line) => line.startsWith('start'))).toHaveLength(3);
    // Every tab closed, then hidden with the panel's own button: opening it starts a shell.
    while (panel().querySelector('.term-tab-close')) (panel().querySelector('.term-tab-close') as HTMLElement).click();
    expect(tabs()).toEqual([]);
    (panel().querySelector('#term-hide') as HTMLElement).click();
    await settle();
    expect(panel().hidden).toBe(true);
    await toggle();
    expect(tabs()).toEqual(['Terminal 4*']);
    await setLocale('fr');
    mc.rerender();
    expect(panel().querySelector('#term-add')!.getAttribute('title')).toBe('Nouveau terminal (Ctrl+Shift+5)');
    // Closing the pane ends its shells.
    click('.mc-pane [data-pane="close"]');
    expect(document.querySelector('.term-panel')).toBeNull();
    expect(shells.at(-1)).toBe('end sh4');
    mc.dispose();
    expectLeftNothing(document.body, globals, fake.hub);
  });

  it('draws gauges clamped and coloured by status, and refuge chips only from two', async () => {
    const { mc, sent } = setup({
      mc_list_agents: agents,
      routing_quota_gauges: [
        { provider: 'claude', status: 'exhausted', consumptionPct: 130, reservePct: 15, launches: 9 },
        { provider: 'codex', status: 'ok', consumptionPct: 20, reservePct: 10, launches: 2 },
      ],
      routing_decisions: {},
      routing_refuges: (args: Record<string, unknown>) =>
        args.project === '/work/alpha'
          ? [
              { provider: 'codex', lastUsedMs: 3, excluded: false },
              { provider: 'kimi', lastUsedMs: 4, excluded: true },
            ]
          : [{ provider: 'codex', lastUsedMs: 3, excluded: false }],
      routing_set_refuge: [{ provider: 'codex', lastUsedMs: 3, excluded: true }],
    });
    mc.showSection('wall');
    await settle();
    const gauges = [...document.querySelectorAll<HTMLElement>('.mc-gauge')];
    expect(gauges.map((gauge) => gauge.className)).toEqual(['mc-gauge tone-exhausted', 'mc-gauge tone-ok']);
    expect((gauges[0]!.querySelector('.mc-gauge-fill') as HTMLElement).style.width).toBe('100%');
    expect(gauges[0]!.title).toBe('claude · 100% · 9 launches · Reserve (%) 15%');
    expect(texts('.mc-group[data-project="/work/alpha"] .mc-refuge')).toEqual(['Codex', 'Kimi Code']);
    expect(document.querySelectorAll('.mc-group[data-project="/work/beta"] .mc-refuge')).toHaveLength(0);
    click('.mc-refuge[data-provider="codex"]');
    await settle();
    expect(sent('routing_set_refuge')).toEqual([{ project: '/work/alpha', provider: 'codex', excluded: true }]);
    // The list that came back has a single fallback: no chips any more.
    expect(document.querySelectorAll('.mc-group[data-project="/work/alpha"] .mc-refuge')).toHaveLength(0);
    mc.dispose();
  });
});

describe('launching an agent', () => {
  it.each([
    [false, true, 'AI Router is off'],
    [true, false, 'Describe the task; the router picks the CLI and the model'],
  ])('with routing on: %s, the router button is dimmed: %s, titled %j, and still asks its project to open the dialog', async (on, dimmed, title) => {
    settingsWrites.fresh = { routing: { enabled: on } };
    forgetRoutingEnabled();
    const bus = recordBus(['mc:open-router']);
    const { mc } = setup({ list_open_projects: { items: [{ path: '/work/alpha' }], active: 0 } });
    mc.showSection('wall');
    await settle();
    const button = document.querySelector<HTMLButtonElement>('.mc-group[data-project="/work/alpha"] .mc-router')!;
    expect([button.classList.contains('router-off'), button.title, button.disabled]).toEqual([dimmed, title, false]);
    button.click();
    expect(bus.seen).toEqual([['mc:open-router', { project: '/work/alpha' }]]);
    bus.stop();
    mc.dispose();
    settingsWrites.fresh = {};
    forgetRoutingEnabled();
  });

  it('asks once per provider and target, then launches with or without the prompt', async () => {
    const bus = recordBus(['mc:new-agent']);
    const { mc, sent } = setup({
      list_open_projects: { items: [{ path: '/work/alpha' }, { path: '/work/beta' }], active: 0 },
      provider_available: (args: Record<string, unknown>) => args.provider !== 'kimi',
    });
    mc.showSection('wall');
    await settle();
    // Seven providers, asked once each although two groups show them.
    expect(sent('provider_available')).toHaveLength(7);
    const kimi = document.querySelector<HTMLElement>('.mc-group[data-project="/work/alpha"] .mc-launch[data-provider="kimi"]')!;
    expect(kimi.classList.contains('missing')).toBe(true);
    expect(kimi.title).toBe('Kimi Code is not installed — click for setup help');
    click('.mc-group[data-project="/work/alpha"] .mc-launch[data-provider="claude"]');
    await settle();
    const text = document.querySelector<HTMLTextAreaElement>('.mc-launch-text')!;
    text.value = 'write the tests';
    click('[data-act="bare"]');
    click('.mc-group[data-project="/work/beta"] .mc-launch[data-provider="codex"]');
    await settle();
    const second = document.querySelector<HTMLTextAreaElement>('.mc-launch-text')!;
    second.value = 'fix the build';
    (document.querySelector('.mc-launch-submit') as HTMLInputElement).checked = false;
    key('Enter', second, { ctrlKey: true });
    expect(bus.seen.map(([, detail]) => detail)).toEqual([
      { project: '/work/alpha', provider: 'claude', prompt: '', submit: true },
      { project: '/work/beta', provider: 'codex', prompt: 'fix the build', submit: false },
    ]);
    expect(document.querySelector('.modal-overlay')).toBeNull();
    bus.stop();
    mc.dispose();
  });

  it('shows the install assistant for a missing program and the launch modal once it is ready', async () => {
    let ready: () => void = () => {};
    const disposed = vi.fn();
    const hooks: MissionHooks = {
      loadInstallPanel: async () => (_host, options) => {
        ready = options.onReady;
        return { rerender: () => {}, dispose: disposed };
      },
    };
    const { mc, sent } = setup({ list_open_projects: { items: [{ path: '/work/alpha' }], active: 0 }, provider_available: false }, hooks);
    mc.showSection('wall');
    await settle();
    click('.mc-launch[data-provider="vibe"]');
    await settle();
    expect(document.querySelector('.mc-install-modal')).not.toBeNull();
    ready();
    await settle();
    expect(disposed).toHaveBeenCalled();
    expect(document.querySelector('.mc-launch-modal .modal-title')!.textContent).toBe('Launch Mistral Vibe');
    // The assistant's answer is kept: no second check.
    expect(sent('provider_available').filter((args) => args.provider === 'vibe')).toHaveLength(1);
    mc.dispose();
  });
});

describe('the queue tab and its keys', () => {
  const twoItems = {
    items: [queueItem('q1', 'agent-1'), queueItem('q2', 'agent-2', { project: '/work/beta', deny_flagged: true })],
    kill_switch: false,
  };
  const agents = [agent('agent-1', '/work/alpha', 'claude', 'waiting_confirmation'), agent('agent-2', '/work/beta', 'claude', 'waiting_confirmation')];

  async function openQueue(overrides: Record<string, Answer> = {}) {
    const ctx = setup({ mc_list_agents: agents, mc_list_queue: twoItems, ...overrides });
    ctx.mc.showSection('wall');
    await settle();
    click('.mc-tab[data-tab="queue"]');
    return ctx;
  }

  it('answers the selected item from the keyboard, and ignores keys in fields and in the terminal', async () => {
    const { mc, sent } = await openQueue();
    expect(document.querySelectorAll('.mc-card')).toHaveLength(2);
    expect(document.querySelector('.mc-card.denied .mc-deny-banner')).not.toBeNull();
    const input = document.body.appendChild(document.createElement('input'));
    expect(key('y', input).defaultPrevented).toBe(false);
    expect(key('y', document.querySelector('.mc-queue-term .xterm')!).defaultPrevented).toBe(false);
    expect(sent('mc_resolve')).toEqual([]);
    expect(key('y').defaultPrevented).toBe(true);
    await settle();
    key('ArrowDown');
    expect(document.querySelector('.mc-card.selected')!.getAttribute('data-item')).toBe('q2');
    key('n');
    await settle();
    key('ArrowUp');
    key('a');
    await settle();
    expect(sent('mc_resolve')).toEqual([
      { itemId: 'q1', action: { kind: 'approve' } },
      { itemId: 'q2', action: { kind: 'reject' } },
      { itemId: 'q1', action: { kind: 'approve_remember', opts: { generalize: 'prefix', provider_scoped: true } } },
    ]);
    // Escape hides the page, even from a field.
    key('Escape', input);
    expect(mc.isVisible()).toBe(false);
    mc.dispose();
  });

  it('follows queue events: an item answered elsewhere leaves, the selection stays on its agent', async () => {
    const { mc, fake } = await openQueue();
    key('ArrowDown');
    fake.hub.emit('mc:queue', { items: [queueItem('q3', 'agent-0'), twoItems.items[1]], kill_switch: true });
    expect(document.querySelector('.mc-card.selected')!.getAttribute('data-item')).toBe('q2');
    expect(document.querySelector('.mc-kill-text')!.textContent).toBe('kill-switch ON');
    fake.hub.emit('mc:queue', { items: [], kill_switch: true });
    expect(texts('.mc-queue-empty')).toEqual(['Queue empty — no agent is waiting for confirmation.']);
    mc.dispose();
  });

  it.each([
    // [case, the queue the other window leaves, the card then selected, the terminal then shown]
    ['another item of the same agent remains', [queueItem('q1b', 'agent-1'), twoItems.items[1]!], 'q1b', 'agent-1'],
    ['only the items of other agents remain', [twoItems.items[1]!], 'q2', 'agent-2'],
  ])('an item answered in another window while its card has the focus: %s', async (_case, left, selected, shown) => {
    const { mc, fake, sent, shellCalls } = await openQueue();
    click('.mc-card[data-item="q1"]');
    expect(shellCalls.at(-1)).toBe('mount /work/alpha agent-1 true');
    fake.hub.emit('mc:queue', { items: left, kill_switch: false });
    expect(texts('.mc-card .mc-card-head b')).toHaveLength(left.length);
    expect(document.querySelector('.mc-card.selected')!.getAttribute('data-item')).toBe(selected);
    const project = shown === 'agent-1' ? '/work/alpha' : '/work/beta';
    expect(shellCalls.at(-1)).toBe(`mount ${project} ${shown} false`);
    if (shown !== 'agent-1') expect(shellCalls).toContain('unmount /work/alpha agent-1');
    // The next key answers what is now selected, never the item already answered.
    key('y');
    await settle();
    expect(sent('mc_resolve')).toEqual([{ itemId: selected, action: { kind: 'approve' } }]);
    mc.dispose();
  });

  it('an agent that goes while its card is selected takes its card and its terminal away', async () => {
    const { mc, fake, sent, shellCalls } = await openQueue();
    key('ArrowDown');
    expect(shellCalls.at(-1)).toBe('mount /work/beta agent-2 false');
    fake.hub.emit('agent:gone', 'agent-2');
    expect(texts('.mc-card[data-item] .mc-card-action')).toHaveLength(1);
    expect(document.querySelector('.mc-card.selected')!.getAttribute('data-item')).toBe('q1');
    expect(shellCalls.slice(-2)).toEqual(['unmount /work/beta agent-2', 'mount /work/alpha agent-1 false']);
    key('n');
    await settle();
    expect(sent('mc_resolve')).toEqual([{ itemId: 'q1', action: { kind: 'reject' } }]);
    fake.hub.emit('agent:gone', 'agent-1');
    expect(texts('.mc-queue-empty')).toEqual(['Queue empty — no agent is waiting for confirmation.']);
    expect(shellCalls.at(-1)).toBe('unmount /work/alpha agent-1');
    expect(key('y').defaultPrevented).toBe(false);
    expect(errors).not.toHaveBeenCalled();
    mc.dispose();
  });

  it.each([
    // [case, event, payload, whether the modal stays]
    ['the item answered in another window', 'mc:queue', { items: [twoItems.items[1]], kill_switch: false }, false],
    ['its agent gone', 'agent:gone', 'agent-1', false],
    ['another item answered', 'mc:queue', { items: [twoItems.items[0]], kill_switch: false }, true],
  ])('the options modal of an item closes with %s, so that no stale choice reaches the agent', async (_case, event, payload, stays) => {
    const { mc, fake, sent } = await openQueue();
    key('o');
    expect(document.querySelector('.mc-options')).not.toBeNull();
    fake.hub.emit(event, payload);
    expect(document.querySelector('.mc-options') !== null).toBe(stays);
    if (stays) {
      (document.querySelector('.mc-options .mc-choice[data-key="1"]') as HTMLElement).click();
      await settle();
      expect(sent('mc_inject')).toEqual([{ agentId: 'agent-1', keys: '1' }]);
    }
    mc.dispose();
  });

  it('sends the options modal choices, and keeps the modal open when remembering fails', async () => {
    let fail = true;
    const { mc, sent } = await openQueue({
      mc_resolve: () => {
        if (fail) throw new Error('item de file inconnu');
        return null;
      },
    });
    key('o');
    expect(document.querySelector('.mc-options .modal-title')!.textContent).toBe('Options — Bash(npm test)');
    (document.querySelector('input[name="mc-opt-scope"][value="all"]') as HTMLInputElement).checked = true;
    (document.querySelector('input[name="mc-opt-gen"][value="exact"]') as HTMLInputElement).checked = true;
    (document.querySelector('.mc-opt-provider') as HTMLInputElement).checked = false;
    click('.mc-options [data-act="reject"]');
    await settle();
    expect(document.querySelector('.mc-options')).not.toBeNull();
    fail = false;
    click('.mc-options [data-act="approve"]');
    await settle();
    expect(document.querySelector('.mc-options')).toBeNull();
    expect(sent('mc_resolve').map((args) => args.action)).toEqual([
      { kind: 'reject_remember', opts: { global: true, generalize: 'exact', provider_scoped: false } },
      { kind: 'approve_remember', opts: { global: true, generalize: 'exact', provider_scoped: false } },
    ]);
    mc.dispose();
  });

  it.each([
    // [answered with, what mc_resolve learned, the notice then shown]
    ['a', { learned: 'already_present' }, 'Answered; this rule already exists.'],
    ['a', { learned: 'not_learnable' }, 'Answered; no rule can be learned from this prompt.'],
    ['a', { learned: 'added' }, null],
    ['options', { learned: 'already_present' }, 'Answered; this rule already exists.'],
    ['batch', { learned: 'not_learnable' }, 'Answered; no rule can be learned from this prompt.'],
    ['batch', null, null],
    ['y', null, null],
  ])('answered with %j, a remember that learned %j tells %j', async (how, outcome, notice) => {
    const { mc } = await openQueue({
      // The back end answers the remember forms with what they learned, the others with null.
      mc_resolve: (args: Record<string, unknown>) => (/remember/.test((args.action as { kind: string }).kind) ? outcome : null),
      orch_list_workers: [{ id: 'agent-1', campaign_id: 'c1' }],
    });
    if (how === 'options') {
      key('o');
      click('.mc-options [data-act="approve"]');
    } else if (how === 'batch') click('.mc-card[data-item="q1"] [data-q="batch"]');
    else key(how);
    await settle();
    const shown = () => document.querySelector<HTMLElement>('.mc-notice')!;
    expect(shown().hidden ? null : shown().querySelector('.mc-notice-text')!.textContent).toBe(notice);
    if (notice === null) return mc.dispose();
    await setLocale('fr');
    mc.rerender();
    expect(shown().querySelector('.mc-notice-text')!.textContent).toMatch(/^Répondu ; /);
    await setLocale('en');
    // The next answer takes the notice away.
    key('n');
    await settle();
    expect(shown().hidden).toBe(true);
    mc.dispose();
  });

  it('an answer to a prompt that changed says so, and the queue shows the new prompt of that agent', async () => {
    let failure: string | null = "l'invite a changé : rien n'a été tapé";
    let listed: unknown = twoItems;
    const { mc, fake, sent, shellCalls } = await openQueue({
      mc_resolve: () => {
        if (failure !== null) throw failure;
        return null;
      },
      mc_list_queue: () => listed,
    });
    const notice = () => document.querySelector<HTMLElement>('.mc-notice')!;
    const selected = () => document.querySelector('.mc-card.selected')!.getAttribute('data-item');
    expect(selected()).toBe('q1');
    // The agent of q1 shows another prompt: the engine's queue has dropped q1 and has not
    // queued the new prompt yet.
    listed = { items: [twoItems.items[1]], kill_switch: false };
    key('y');
    await settle();
    expect(notice().hidden).toBe(false);
    expect(notice().querySelector('.mc-notice-text')!.textContent).toBe(
      'The prompt changed before your answer: nothing was typed. The new prompt is shown.',
    );
    // The queue was read again, without the prompt that changed.
    expect(texts('.mc-card .mc-card-action')).toHaveLength(1);
    expect(selected()).toBe('q2');
    // A tick later the engine queues the agent's new prompt: the tab goes back to that agent.
    fake.hub.emit('mc:queue', { items: [twoItems.items[1], queueItem('q1b', 'agent-1')], kill_switch: false });
    expect(selected()).toBe('q1b');
    expect(shellCalls.at(-1)).toBe('mount /work/alpha agent-1 false');
    // Any other failure is told with its text.
    failure = 'item de file inconnu';
    key('y');
    await settle();
    expect(notice().querySelector('.mc-notice-text')!.textContent).toBe('The answer failed: item de file inconnu');
    expect(sent('mc_resolve').map((args) => args.itemId)).toEqual(['q1', 'q1b']);
    failure = null;
    key('y');
    await settle();
    expect(notice().hidden).toBe(true);
    mc.dispose();
  });

  it('offers the whole batch only for campaign workers, and a choice button injects its key', async () => {
    const { mc, sent, fake, answers } = await openQueue();
    expect(document.querySelectorAll('[data-q="batch"]')).toHaveLength(0);
    answers.orch_list_workers = [{ id: 'agent-2', campaign_id: 'c1' }];
    fake.hub.emit('orch:changed', null);
    await settle();
    expect([...document.querySelectorAll('[data-q="batch"]')].map((button) => button.closest('.mc-card')!.getAttribute('data-item'))).toEqual(['q2']);
    click('.mc-card[data-item="q1"] .mc-choice[data-key="2"]');
    await settle();
    expect(sent('mc_inject')).toEqual([{ agentId: 'agent-1', keys: '2' }]);
    click('.mc-card[data-item="q2"] [data-q="batch"]');
    await settle();
    expect(sent('mc_resolve')).toEqual([{ itemId: 'q2', action: { kind: 'approve_remember_campaign' } }]);
    mc.dispose();
  });
});

describe('rules, audit and settings', () => {
  it('a new rule needs a value; a valid one is saved whole and listed', async () => {
    const policies: unknown[] = [];
    const { mc, sent } = setup({
      mc_list_policies: () => policies,
      mc_upsert_policy: (args: Record<string, unknown>) => {
        policies.push(args.policy);
        return null;
      },
    });
    mc.showSection('settings');
    await settle();
    click('.mc-tab[data-tab="rules"]');
    expect(texts('.mc-empty-block b')).toEqual(['No rule yet']);
    click('[data-rule="new"]');
    const value = document.querySelector<HTMLInputElement>('.mc-rule-editor [data-f="value"]')!;
    value.value = '   ';
    click('.mc-rule-editor [data-act="create"]');
    await settle();
    expect(sent('mc_upsert_policy')).toEqual([]);
    expect(document.querySelector('.mc-rule-editor')).not.toBeNull();
    // "y" typed in the value field stays there.
    expect(key('y', value).defaultPrevented).toBe(false);
    value.value = ' Bash(npm test ';
    (document.querySelector('.mc-rule-editor [data-f="provider"]') as HTMLSelectElement).value = 'claude';
    click('.mc-rule-editor [data-act="create"]');
    await settle();
    const [{ policy }] = sent('mc_upsert_policy') as [{ policy: Record<string, unknown> }];
    expect(policy).toMatchObject({
      scope: { kind: 'global' },
      provider: 'claude',
      matcher: { type: 'action_prefix', value: 'Bash(npm test' },
      effect: 'allow',
      origin: 'user',
      enabled: true,
    });
    expect(policy.id).toBe(`p${String(policy.created_at)}`);
    expect(document.querySelector('.mc-rule-editor')).toBeNull();
    expect(texts('.mc-rule-matcher')).toEqual(['action starts with “Bash(npm test”']);
    mc.dispose();
  });

  it('the audit tab lists entries, labels their sources and grows with events', async () => {
    const entry = (source: string, extra: Record<string, unknown> = {}) => ({
      ts: 0,
      agent_id: 'a',
      project: '/work/alpha',
      provider: 'claude',
      action_summary: 'Bash(ls)',
      decision: 'allow',
      source,
      keystroke_sent: '1',
      signature_id: '',
      ...extra,
    });
    const { mc, sent, fake } = setup({ mc_list_audit: [entry('rule:p1+campaign'), entry('session-closed', { keystroke_sent: null })] });
    mc.showSection('settings');
    await settle();
    click('[data-act="audit"]');
    await settle();
    expect(sent('mc_list_audit')).toEqual([{ filter: { limit: 300 } }]);
    const sources = () => [...document.querySelectorAll('.mc-audit-rows tr')].map((row) => row.children[5]?.textContent);
    expect(sources()).toEqual(['Auto rule', 'session-closed']);
    fake.hub.emit('mc:audit', entry('human', { decision: 'deny' }));
    expect(sources()).toEqual(['You', 'Auto rule', 'session-closed']);
    mc.dispose();
  });

  it.each([
    // [typed, the back end's refusal, what is saved, the notice shown]
    ['60000', null, 60000, ''],
    ['70000', null, null, 'The quiet time must be between 200 and 60000 ms.'],
    ['150', null, null, 'The quiet time must be between 200 and 60000 ms.'],
    ['-5', null, null, 'The quiet time must be between 200 and 60000 ms.'],
    ['5000', 'quiescence_ms: 5000 hors bornes', null, 'Not saved: quiescence_ms: 5000 hors bornes'],
  ])('the quiet time %j: refused by the back end: %j; saves %j and shows %j', async (typed, refusal, saved, notice) => {
    const { mc } = setup();
    mc.showSection('settings');
    await settle();
    settingsWrites.refusal = refusal;
    const field = () => document.querySelector<HTMLInputElement>('[data-field="quiescence_ms"]')!;
    expect([field().min, field().max]).toEqual(['200', '60000']);
    field().value = typed;
    field().dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(settingsWrites.saved.map((settings) => (settings.mc as Record<string, unknown>).quiescence_ms)).toEqual(saved === null ? [] : [saved]);
    const error = document.querySelector<HTMLElement>('[data-error="quiescence_ms"]')!;
    expect([error.hidden, error.textContent]).toEqual([notice === '', notice]);
    // What the page shows is what is stored, now and when the tab is drawn again from its copy.
    const shown = saved === null ? '800' : typed;
    expect(field().value).toBe(shown);
    click('.mc-tab[data-tab="rules"]');
    click('.mc-tab[data-tab="settings"]');
    expect(field().value).toBe(shown);
    mc.dispose();
  });

  it('settings write only their own member over fresh settings; the kill switch and levels use their commands', async () => {
    const bus = recordBus(['mc:hotkey-changed']);
    const { mc, sent } = setup({ mc_list_agents: [agent('a', '/work/alpha', 'claude', 'idle')] });
    mc.showSection('settings');
    await settle();
    // Something else changed the settings after the page read them.
    settingsWrites.fresh = { locale: 'es', routing: { enabled: false }, mc: { auto_level: 'broad', quiescence_ms: 800, hotkey: 'ctrl+m' } };
    const quiet = document.querySelector<HTMLInputElement>('[data-field="quiescence_ms"]')!;
    quiet.value = 'abc';
    quiet.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(settingsWrites.saved.at(-1)).toEqual({
      locale: 'es',
      routing: { enabled: false },
      mc: { auto_level: 'broad', quiescence_ms: 800, hotkey: 'ctrl+m' },
    });
    const hotkey = document.querySelector<HTMLInputElement>('[data-field="hotkey"]')!;
    hotkey.value = '  ';
    hotkey.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(bus.seen).toEqual([['mc:hotkey-changed', 'ctrl+m']]);
    const saves = settingsWrites.saved.length;
    const kill = document.querySelector<HTMLInputElement>('[data-act="kill"]')!;
    kill.checked = true;
    kill.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(sent('mc_set_kill_switch')).toEqual([{ on: true }]);
    expect(settingsWrites.saved).toHaveLength(saves);
    const override = document.querySelector<HTMLSelectElement>('[data-override="/work/alpha"]')!;
    override.value = '';
    override.dispatchEvent(new Event('change', { bubbles: true }));
    click('.mc-level[data-level="human"]');
    await settle();
    expect(sent('mc_set_auto_level')).toEqual([
      { level: '', project: '/work/alpha' },
      { level: 'human', project: null },
    ]);
    bus.stop();
    mc.dispose();
  });
});
