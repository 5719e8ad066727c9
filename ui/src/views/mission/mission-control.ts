// Mission Control: the full-window page from which the user supervises every agent of every
// open project. This module holds the frame (sections, tabs, status bar, footer), the data the
// tabs share, the back-end events, the wall with its project groups and tiles, the side pane and
// the launch flow; tabs.ts draws the queue, rules, audit and advanced tabs.

import { api as pageApi, escapeHtml, localTarget, on as pageOn, pathForTarget as pagePathForTarget, type Target } from '../../shared/api.ts';
import { emit } from '../../shared/bus.ts';
import { confirmDialog } from '../../shared/dialogs.ts';
import { directCalls } from '../../shared/direct-calls.ts';
import type { MissionControl, MissionSection, ProjectsShell } from '../../shared/frame.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag } from '../../shared/lifetime.ts';
import { cloneRepoFlow, openFolderFlow, openWslFolderFlow, type OpenedProject } from '../../shared/open-flows.ts';
import { insertShortcutPhrase, shortcutCaption, shortcutsForProject, shortcutsProjectKey } from '../../shared/prompt-shortcuts.ts';
import { markRouterButton } from '../../shared/routing-switch.ts';
import {
  AvailabilityCache,
  availabilityKey,
  countsAsWorking,
  displayName,
  draggedPaneWidth,
  draggedPanelHeight,
  gaugeFill,
  gaugeTone,
  KNOWN_STATES,
  matchesStatus,
  PROVIDERS,
  providerName,
  readAgent,
  readList,
  readPolicies,
  readQueue,
  readUnsentPrompt,
  refugeChips,
  routingBadge,
  sameProject,
  sortByState,
  stateClass,
  storedPanelHeight,
  tileLabels,
  wallProjects,
  type AgentSnapshot,
  type AuditEntry,
  type Policy,
  type QueueState,
  type QuotaGauge,
  type Refuge,
  type RoutingDecision,
  type StatusFilter,
} from './model.ts';
import { createTabs, type TabsHost } from './tabs.ts';
import './mission-control.css';

/** The id of Mission Control's language select (in the advanced tab). */
export const MC_LANGUAGE_SELECT_ID = 'mc-lang-select';

/** Every tab of the page. */
export type TabName = 'wall' | 'queue' | 'rules' | 'routing' | 'settings' | 'audit';

const SECTION_TABS: Record<MissionSection, TabName[]> = { wall: ['wall', 'queue'], settings: ['rules', 'routing', 'settings'] };
const TAB_LABELS: Record<string, string> = {
  wall: 'mc.tabs.dashboard',
  queue: 'mc.tabs.queue',
  rules: 'mc.tabs.rules',
  routing: 'mc.tabs.routing',
  settings: 'mc.tabs.advanced',
};

/** Runs `call` so that a throw, even before its promise exists, becomes a rejection. */
const attempt = <T>(call: () => Promise<T>): Promise<T> => Promise.resolve().then(call);

// The switch's own name, the same in every language.
const KILL_SWITCH_TEXTS = { on: 'kill-switch ON', off: 'kill-switch off' } as const;

const sectionOf = (tab: TabName): MissionSection => (tab === 'wall' || tab === 'queue' ? 'wall' : 'settings');

/** What the page reaches the back end through; tests pass one over a fake transport. */
export interface MissionBackend {
  api: typeof pageApi;
  on(name: string, listener: (payload: unknown) => void): () => void;
  pathForTarget(target: Target, path: string): Promise<string>;
  ptyWrite(id: string, data: string): Promise<unknown>;
}

/** Pieces other views give the page when the application composes it. Each is optional: a
 *  missing one leaves its place empty or its button disabled. */
export interface MissionHooks {
  /** Draws the project's schedule strip into `host` (the mount point under each group head). */
  renderScheduleStrip?: (host: HTMLElement, project: string, schedules: readonly unknown[], refresh: () => void) => void;
  /** Opens the schedule editor for a new recurring task of `project`. */
  openScheduleEditor?: (project: string, refresh: () => void, target: Target) => void;
  /** Opens the heartbeat settings modal; `onSaved` runs after it saved. */
  openHeartbeatSettings?: (onSaved: () => void) => void;
  /** Opens the memory modal of `project` (living on `target`); `resume` takes a past session id. */
  openMemoryModal?: (project: string, resume: (sessionId: string) => void, target: Target) => void;
  /** The routing settings view of the routing tab. */
  renderRoutingTab?: (area: HTMLElement) => void;
  /** The open flows of the add-project menu. */
  flows?: { open: () => Promise<OpenedProject | null>; wsl: () => Promise<OpenedProject | null>; clone: () => Promise<OpenedProject | null> };
  /** Creates the install assistant (loaded on demand by default). */
  loadInstallPanel?: () => Promise<typeof import('../../shared/install-panel.ts').createInstallPanel>;
}

const defaultBackend: MissionBackend = {
  api: pageApi,
  on: pageOn,
  pathForTarget: pagePathForTarget,
  ptyWrite: (id, data) => directCalls.ptyWrite(id, data),
};

/** The page's shared state, read and changed by the wall and the tabs. */
export interface MissionState {
  agents: Map<string, AgentSnapshot>;
  queue: QueueState;
  audit: AuditEntry[];
  policies: Policy[];
  settings: Record<string, unknown> | null;
  open: string[];
  targets: Map<string, Target>;
  workers: { id: string }[];
  schedules: unknown[];
  gauges: QuotaGauge[];
  decisions: Record<string, RoutingDecision>;
  refuges: Map<string, Refuge[]>;
  tab: TabName;
  lastTab: Record<MissionSection, TabName>;
  status: StatusFilter;
  projectFilter: Set<string> | null;
  focusedProject: string | null;
  selectedAgent: string | null;
  queueIndex: number;
  /** Prompts typed into an agent that never left its input line, by agent id, shown on its tile
   *  until the agent next works or goes. */
  unsent: Map<string, string>;
}

/** Builds the page hidden inside `container`. `getShell` gives the projects shell (or null). */
export function createMissionControl(
  container: HTMLElement,
  getShell: () => ProjectsShell | null,
  hooks: MissionHooks = {},
  backend: MissionBackend = defaultBackend,
): MissionControl & { readonly el: HTMLElement } {
  const { api } = backend;
  const bag = new DisposableBag();
  const page = container.appendChild(document.createElement('div'));
  page.className = 'mc-page';
  page.hidden = true;
  bag.add({ dispose: () => page.remove() });
  page.innerHTML =
    `<div class="mc-head"><div class="mc-sections" hidden>` +
    `<button type="button" class="mc-section-btn" data-section="wall"></button>` +
    `<button type="button" class="mc-section-btn" data-section="settings"></button></div>` +
    `<div class="mc-tabbar" role="tablist"></div></div>` +
    `<div class="mc-status" hidden></div><div class="mc-body"></div>` +
    `<div class="mc-footer">${icon('shield', 12)}<span class="mc-guard"></span><span class="mc-kill-text"></span></div>`;
  const tabbar = page.querySelector('.mc-tabbar') as HTMLElement;
  const statusBar = page.querySelector('.mc-status') as HTMLElement;
  const body = page.querySelector('.mc-body') as HTMLElement;

  const state: MissionState = {
    agents: new Map(),
    queue: { items: [], kill_switch: false },
    audit: [],
    policies: [],
    settings: null,
    open: [],
    targets: new Map(),
    workers: [],
    schedules: [],
    gauges: [],
    decisions: {},
    refuges: new Map(),
    tab: 'wall',
    // The advanced tab first: it holds the language, which a first visit to the settings looks for.
    lastTab: { wall: 'wall', settings: 'settings' },
    status: 'all',
    projectFilter: null,
    focusedProject: null,
    selectedAgent: null,
    queueIndex: 0,
    unsent: new Map(),
  };
  let visible = false;
  let subscribed = false;
  let gaugeTimer: ReturnType<typeof setInterval> | null = null;
  let loadGeneration = 0;

  // ---- Agent views mounted in the page (side pane and queue tab) -------------------------
  let mounted: { project: string; agentId: string; host: HTMLElement } | null = null;

  function unmountAgent(): void {
    if (!mounted) return;
    const { project, agentId } = mounted;
    mounted = null;
    getShell()?.unmountAgentView(project, agentId);
  }

  /** Shows the agent's live terminal in `host`; false when there is none to show. */
  function mountAgent(host: HTMLElement, project: string, agentId: string, focus: boolean): boolean {
    if (mounted && (mounted.agentId !== agentId || mounted.host !== host)) unmountAgent();
    const shell = getShell();
    if (!shell) return false;
    if (!shell.mountAgentView(project, agentId, host, focus)) return false;
    mounted = { project, agentId, host };
    return true;
  }

  const availability = new AvailabilityCache((key) => {
    const [provider = '', where = 'local'] = key.split('|');
    const target: Target = where.startsWith('wsl:') ? { kind: 'wsl', distro: where.slice(4) } : localTarget;
    return api.providerAvailable(provider, target);
  });

  const targetOf = (project: string): Target =>
    [...state.targets].find(([path]) => sameProject(path, project))?.[1] ?? localTarget;

  // ---- Tabs ------------------------------------------------------------------------------
  const tabsHost: TabsHost = {
    state,
    api,
    body,
    getShell,
    hooks,
    mountAgent,
    unmountAgent,
    isCurrent: (tab) => visible && state.tab === tab,
    goTo,
    hide: () => setVisible(false),
    reloadQueue,
    reloadPolicies,
    reloadSettings,
    reloadSchedules,
  };
  const tabs = createTabs(tabsHost);
  bag.add(tabs);

  function goTo(tab: TabName): void {
    state.tab = tab;
    state.lastTab[sectionOf(tab)] = tab;
    state.queueIndex = 0;
    draw();
  }

  function drawTabBar(): void {
    const section = sectionOf(state.tab);
    const count = state.queue.items.length;
    tabbar.innerHTML = SECTION_TABS[section]
      .map((tab) => {
        const badge = tab === 'queue' ? `<span class="mc-badge"${count > 0 ? '' : ' hidden'}>${count}</span>` : '';
        const active = tab === state.tab || (tab === 'settings' && state.tab === 'audit');
        return `<button type="button" class="mc-tab${active ? ' active' : ''}" data-tab="${tab}">${escapeHtml(translate(TAB_LABELS[tab] ?? tab))}${badge}</button>`;
      })
      .join('');
    for (const button of page.querySelectorAll<HTMLElement>('.mc-section-btn')) {
      button.textContent = translate(button.dataset.section === 'settings' ? 'mc.tabs.settings' : 'mc.tabs.wall');
      button.classList.toggle('active', button.dataset.section === section);
    }
  }

  function drawFooter(): void {
    (page.querySelector('.mc-guard') as HTMLElement).textContent = translate('mc.guard');
    const kill = page.querySelector('.mc-kill-text') as HTMLElement;
    kill.textContent = state.queue.kill_switch ? KILL_SWITCH_TEXTS.on : KILL_SWITCH_TEXTS.off;
    kill.classList.toggle('on', state.queue.kill_switch);
  }

  function draw(): void {
    if (!visible) return;
    if (state.tab !== 'wall') closePane();
    emit('mc:section', sectionOf(state.tab));
    drawTabBar();
    drawFooter();
    statusBar.hidden = state.tab !== 'wall';
    drawStatus();
    if (state.tab === 'wall') drawWall();
    else {
      wall = null;
      tabs.draw(state.tab);
    }
  }

  // ---- Status bar -----------------------------------------------------------------------
  function drawStatus(): void {
    if (statusBar.hidden) return;
    const agents = [...state.agents.values()];
    const working = agents.filter((agent) => countsAsWorking(agent.state)).length;
    const idle = agents.filter((agent) => agent.state === 'idle').length;
    const waiting = state.queue.items.length;
    const filterButton = (filter: StatusFilter, label: string, title: string, count: number | null) =>
      `<button type="button" class="mc-stat${state.status === filter && filter !== 'all' ? ' active' : ''}" data-status="${filter}" title="${escapeHtml(translate(title))}">` +
      `<span class="mc-stat-label">${escapeHtml(translate(label))}</span>${count === null ? '' : `<span class="mc-stat-count">${count}</span>`}</button>`;
    const gauges = state.gauges
      .map((gauge) => {
        const fill = gaugeFill(gauge.consumptionPct);
        const reserve = gaugeFill(gauge.reservePct);
        const title = [
          gauge.provider,
          `${fill}%`,
          `${gauge.launches} ${translate('routing.quota.launches')}`,
          `${translate('routing.quota.reserve')} ${gauge.reservePct}%`,
        ].join(' · ');
        return (
          `<span class="mc-gauge tone-${gaugeTone(gauge.status)}" title="${escapeHtml(title)}">` +
          `<span class="mc-gauge-bar"><span class="mc-gauge-fill" style="width:${fill}%"></span>` +
          `<span class="mc-gauge-reserve" style="width:${reserve}%"></span></span>` +
          `<span class="mc-gauge-name">${escapeHtml(providerName(gauge.provider))}</span></span>`
        );
      })
      .join('');
    statusBar.innerHTML =
      filterButton('all', 'common.all', 'mc.status.allTitle', null) +
      filterButton('working', 'mc.status.working', 'mc.status.workingTitle', working) +
      `<button type="button" class="mc-stat${waiting > 0 ? ' marked' : ''}" data-act="goto-queue" title="${escapeHtml(translate('mc.status.waitingTitle'))}">` +
      `<span class="mc-stat-label">${escapeHtml(translate('mc.status.waiting'))}</span><span class="mc-stat-count">${waiting}</span></button>` +
      filterButton('idle', 'mc.status.idle', 'mc.status.idleTitle', idle) +
      `<span class="mc-gauges">${gauges}</span>`;
  }

  // ---- Wall -----------------------------------------------------------------------------
  let wall: { root: HTMLElement; main: HTMLElement; pane: Pane | null } | null = null;
  let paneWidth: number | null = null;
  let menu: HTMLElement | null = null;

  function ensureWallRoot(): { root: HTMLElement; main: HTMLElement; pane: Pane | null } {
    if (wall && body.contains(wall.root)) return wall;
    // The queue tab may have shown an agent's terminal here; it goes back to its project first.
    unmountAgent();
    body.innerHTML = '';
    const root = body.appendChild(document.createElement('div'));
    root.className = 'mc-wall';
    const main = root.appendChild(document.createElement('div'));
    main.className = 'mc-wall-main';
    wall = { root, main, pane: null };
    return wall;
  }

  function groupAgents(project: string): AgentSnapshot[] {
    return [...state.agents.values()].filter((agent) => sameProject(agent.project, project));
  }

  function drawWall(): void {
    const view = ensureWallRoot();
    const agents = [...state.agents.values()];
    const projects = wallProjects(state.open, agents);
    const filter = state.projectFilter;
    const chipActive = (path: string) => filter === null || [...filter].some((kept) => sameProject(kept, path));
    const chips = projects
      .map(
        (path) =>
          `<button type="button" class="mc-chip${chipActive(path) ? ' active' : ''}" data-act="chip" data-project="${escapeHtml(path)}" title="${escapeHtml(path)}">${escapeHtml(displayName(path))}</button>`,
      )
      .join('');
    const allNone =
      projects.length >= 2
        ? `<button type="button" class="mc-link" data-act="chips-all">${escapeHtml(translate('common.all'))}</button>` +
          `<button type="button" class="mc-link" data-act="chips-none">${escapeHtml(translate('common.none'))}</button>`
        : '';
    const bar =
      `<div class="mc-projbar"><span class="mc-projbar-title">${escapeHtml(translate('mc.wall.projects'))}</span>` +
      `<button type="button" class="mc-add" data-act="add-project" title="${escapeHtml(translate('mc.wall.addProject'))}">+</button>` +
      `<span class="mc-chips">${chips}</span>${allNone}</div>`;

    let groupsHtml = '';
    if (projects.length === 0) {
      groupsHtml = `<div class="mc-empty">${escapeHtml(translate('mc.wall.empty'))}</div>`;
    } else {
      const shown = projects.filter(chipActive);
      const groups = shown
        .map((path) => ({ path, agents: groupAgents(path).filter((agent) => matchesStatus(agent.state, state.status)) }))
        .filter((group) => state.status === 'all' || group.agents.length > 0);
      if (groups.length === 0 && state.status !== 'all') {
        groupsHtml =
          `<div class="mc-empty">${escapeHtml(translate(state.status === 'idle' ? 'mc.wall.noneIdle' : 'mc.wall.noneWorking'))} ` +
          `<button type="button" class="mc-link" data-act="show-all">${escapeHtml(translate('mc.wall.showAll'))}</button></div>`;
      } else {
        groupsHtml = groups.map((group) => groupHtml(group.path, group.agents)).join('');
      }
    }
    view.main.innerHTML = `${bar}<div class="mc-groups">${groupsHtml}</div>`;
    for (const strip of view.main.querySelectorAll<HTMLElement>('.mc-schedule-strip')) {
      const project = strip.dataset.project ?? '';
      hooks.renderScheduleStrip?.(strip, project, state.schedules, () => void reloadSchedules().then(redrawWall));
    }
    for (const button of view.main.querySelectorAll<HTMLElement>('.mc-router')) void markRouterButton(button);
    syncPane();
    void checkAvailability();
  }

  function groupHtml(path: string, agents: AgentSnapshot[]): string {
    const all = groupAgents(path);
    const labels = tileLabels(all);
    const waiting = all.filter((agent) => agent.state === 'waiting_confirmation').length;
    const countText =
      all.length === 0
        ? escapeHtml(translate('mc.wall.noAgents'))
        : escapeHtml(translate('mc.wall.agentCount', { count: all.length })) +
          (waiting > 0 ? `<span class="mc-waiting">${escapeHtml(translate('mc.wall.waitingSuffix', { count: waiting }))}</span>` : '');
    const chips = refugeChips(state.refuges.get(path) ?? [])
      .map(
        (refuge) =>
          `<button type="button" class="mc-refuge${refuge.excluded ? ' excluded' : ''}" data-act="refuge" data-provider="${escapeHtml(refuge.provider)}" data-excluded="${refuge.excluded}" ` +
          `title="${escapeHtml(translate(refuge.excluded ? 'routing.refuge.excludedTitle' : 'routing.refuge.eligibleTitle'))}">${escapeHtml(providerName(refuge.provider))}</button>`,
      )
      .join('');
    const refugeRow = chips ? `<span class="mc-refuges" title="${escapeHtml(translate('routing.refuge.help'))}">${chips}</span>` : '';
    const focused = state.focusedProject !== null && sameProject(state.focusedProject, path);
    const head =
      `<div class="mc-group-head" draggable="true" data-act="group-head">` +
      `<span class="mc-grip" data-act="grip" title="${escapeHtml(translate('mc.wall.dragTitle'))}">⠿</span>` +
      `<span class="mc-group-name">${escapeHtml(displayName(path))}</span>` +
      `<span class="mc-group-path" title="${escapeHtml(path)}">${escapeHtml(path)}</span>` +
      `<span class="mc-group-count">${countText}</span>${refugeRow}<span class="mc-group-tools">` +
      `<button type="button" class="mc-icon-btn" data-act="memory" title="${escapeHtml(translate('mc.wall.memory'))}"${hooks.openMemoryModal ? '' : ' disabled'}>` +
      `${icon('layers', 13)}<span>${escapeHtml(translate('mc.wall.memoryLabel'))}</span></button>` +
      `<button type="button" class="mc-icon-btn" data-act="new-schedule" title="${escapeHtml(translate('hb.newTitle'))}"${hooks.openScheduleEditor ? '' : ' disabled'}>${icon('clock', 13)}</button>` +
      `<button type="button" class="mc-icon-btn" data-act="close-project" title="${escapeHtml(translate('shell.closeProject'))}">${icon('x', 13)}</button>` +
      `</span></div>`;
    const card =
      state.status === 'all'
        ? `<div class="mc-newcard"><div class="mc-newcard-title">+ ${escapeHtml(translate('mc.wall.newSession'))}</div>` +
          `<button type="button" class="mc-router" data-act="router" title="${escapeHtml(translate('router.buttonTitle'))}">${icon('sparkles', 12)}${escapeHtml(translate('router.button'))}</button>` +
          `<div class="mc-launchers">${PROVIDERS.map(
            ([id, name]) => `<button type="button" class="mc-launch" data-act="launch" data-provider="${id}">${escapeHtml(name)}</button>`,
          ).join('')}</div></div>`
        : '';
    const tiles = sortByState(agents).map((agent) => tileHtml(agent, path, labels.get(agent.id) ?? providerName(agent.provider))).join('');
    return (
      `<section class="mc-group${focused ? ' focused' : ''}" data-project="${escapeHtml(path)}">${head}` +
      `<div class="mc-schedule-strip" data-project="${escapeHtml(path)}"></div>` +
      `<div class="mc-tiles">${card}${tiles}</div></section>`
    );
  }

  function tileHtml(agent: AgentSnapshot, project: string, label: string): string {
    const heading = agent.title ?? label;
    const stateText = KNOWN_STATES.includes(agent.state) ? translate(`mc.state.${agent.state}`) : agent.state;
    const badge = routingBadge(state.decisions[agent.id]);
    const badgeHtml = badge
      ? `<span class="mc-route${badge.moved ? ' moved' : ''}" title="${escapeHtml(badge.title)}">${escapeHtml(badge.text)}</span>`
      : '';
    const summary = agent.confirmation
      ? `<div class="mc-tile-action" title="${escapeHtml(agent.confirmation.action_summary)}">${escapeHtml(agent.confirmation.action_summary)}</div>`
      : '';
    const unsentText = state.unsent.get(agent.id);
    const unsent =
      unsentText === undefined
        ? ''
        : `<div class="mc-tile-unsent" dir="auto" title="${escapeHtml(translate('mc.tile.promptUnsentHelp'))}">` +
          `${escapeHtml(translate('mc.tile.promptUnsent', { text: unsentText }))}</div>`;
    return (
      `<div class="mc-tile ${stateClass(agent.state)}${state.selectedAgent === agent.id ? ' selected' : ''}" data-act="tile" data-agent="${escapeHtml(agent.id)}" ` +
      `title="${escapeHtml(translate('mc.tile.preview', { project: displayName(project) }))}">` +
      `<div class="mc-tile-top"><span class="mc-dot"></span><span class="mc-tile-title" dir="auto">${escapeHtml(heading)}</span>` +
      `<button type="button" class="mc-tile-close" data-act="close-tile" title="${escapeHtml(translate('mc.tile.close'))}">${icon('x', 12)}</button></div>` +
      `<div class="mc-tile-meta">${agent.title ? `<span class="mc-tile-label">${escapeHtml(label)}</span>` : ''}` +
      `<span class="mc-tile-state">${escapeHtml(stateText)}</span>${badgeHtml}</div>${summary}${unsent}</div>`
    );
  }

  function redrawWall(): void {
    if (visible && state.tab === 'wall') drawWall();
  }

  // Marks each provider button with its program's availability once the answers come in.
  async function checkAvailability(): Promise<void> {
    const buttons = [...page.querySelectorAll<HTMLButtonElement>('.mc-launch')];
    await Promise.all(
      buttons.map(async (button) => {
        const project = button.closest<HTMLElement>('.mc-group')?.dataset.project ?? '';
        const provider = button.dataset.provider ?? '';
        const available = await availability.get(availabilityKey(provider, targetOf(project)));
        if (!button.isConnected) return;
        button.classList.toggle('missing', !available);
        button.innerHTML = (available ? '' : icon('download', 11)) + escapeHtml(providerName(provider));
        button.title = available
          ? translate('mc.wall.newSessionIn', { provider: providerName(provider), project: displayName(project) })
          : translate('mc.wall.cliMissing', { provider: providerName(provider) });
      }),
    );
  }

  // ---- Side pane ------------------------------------------------------------------------
  interface Pane {
    agentId: string;
    el: HTMLElement;
    resizer: HTMLElement;
    host: HTMLElement;
    images: { panel: { dispose(): void } | null; open: boolean };
    terminal: { widget: { fit(): void; dispose(): void } | null; open: boolean };
    paneBag: DisposableBag;
  }

  function closePane(): void {
    if (!wall?.pane) {
      unmountAgent();
      return;
    }
    const pane = wall.pane;
    wall.pane = null;
    unmountAgent();
    pane.paneBag.dispose();
    wall.root.classList.remove('split');
  }

  function selectAgent(agentId: string, focus: boolean): void {
    const agent = state.agents.get(agentId);
    if (!agent) return;
    emit('focus:project', { project: agent.project, agentId });
    state.selectedAgent = agentId;
    state.focusedProject = agent.project;
    if (state.tab !== 'wall') goTo('wall');
    else drawWall();
    if (wall?.pane) mountPaneView(wall.pane, focus);
  }

  // Keeps the pane in step with the selection: removed when nothing (or a gone agent) is
  // selected, built when an agent is selected and none is shown.
  function syncPane(): void {
    if (!wall) return;
    const agent = state.selectedAgent === null ? undefined : state.agents.get(state.selectedAgent);
    if (!agent) {
      state.selectedAgent = null;
      closePane();
      return;
    }
    if (wall.pane && wall.pane.agentId === agent.id) {
      labelPane(wall.pane);
      return;
    }
    closePane();
    wall.pane = buildPane(agent);
    mountPaneView(wall.pane, false);
  }

  function buildPane(agent: AgentSnapshot): Pane {
    const view = wall!;
    const paneBag = new DisposableBag();
    view.root.classList.add('split');
    const resizer = view.root.appendChild(document.createElement('div'));
    resizer.className = 'mc-vresizer';
    const el = view.root.appendChild(document.createElement('aside'));
    el.className = 'mc-pane';
    if (paneWidth !== null) el.style.width = `${paneWidth}px`;
    paneBag.add({ dispose: () => (resizer.remove(), el.remove()) });
    el.innerHTML =
      `<div class="mc-pane-bar"><span class="mc-pane-title" dir="auto"></span>` +
      `<button type="button" class="mc-icon-btn" data-pane="memory"${hooks.openMemoryModal ? '' : ' disabled'}>${icon('layers', 13)}</button>` +
      `<button type="button" class="mc-icon-btn" data-pane="images">${icon('image', 13)}</button>` +
      `<button type="button" class="mc-icon-btn" data-pane="terminal">${icon('terminal', 13)}</button>` +
      `<button type="button" class="mc-icon-btn" data-pane="ide">${icon('arrow-right', 13)}</button>` +
      `<button type="button" class="mc-icon-btn" data-pane="close">${icon('x', 13)}</button></div>` +
      `<div class="mc-pane-host mc-termhost"></div>` +
      `<div class="mc-rowresizer" data-panel="images" hidden></div><div class="mc-pane-panel" data-panel="images" hidden></div>` +
      `<div class="mc-rowresizer" data-panel="terminal" hidden></div><div class="mc-pane-panel" data-panel="terminal" hidden></div>`;
    const pane: Pane = {
      agentId: agent.id,
      el,
      resizer,
      host: el.querySelector('.mc-pane-host') as HTMLElement,
      images: { panel: null, open: false },
      terminal: { widget: null, open: false },
      paneBag,
    };
    paneBag.add({ dispose: () => pane.images.panel?.dispose() });
    paneBag.add({ dispose: () => pane.terminal.widget?.dispose() });
    for (const name of ['images', 'terminal'] as const) {
      const panel = el.querySelector<HTMLElement>(`.mc-pane-panel[data-panel="${name}"]`)!;
      panel.style.height = `${storedPanelHeight(localStorage.getItem(name === 'images' ? 'mc.wall.imagesH' : 'mc.wall.termH'))}px`;
      attachRowDrag(el.querySelector<HTMLElement>(`.mc-rowresizer[data-panel="${name}"]`)!, panel, el, name, pane, paneBag);
    }
    attachPaneDrag(resizer, el, view.root, paneBag);
    paneBag.listen(el, 'click', (event) => void handlePaneClick(pane, event));
    labelPane(pane);
    return pane;
  }

  function labelPane(pane: Pane): void {
    const agent = state.agents.get(pane.agentId);
    if (!agent) return;
    const heading = [agent.title ?? providerName(agent.provider), displayName(agent.project)].join(' — ');
    (pane.el.querySelector('.mc-pane-title') as HTMLElement).textContent = heading;
    const titles: Record<string, string> = {
      memory: 'mc.wall.memory',
      images: 'ws.toggle.images',
      terminal: 'ws.toggle.terminal',
      ide: 'mc.wall.openInIde',
      close: 'mc.wall.closeCli',
    };
    for (const button of pane.el.querySelectorAll<HTMLElement>('[data-pane]')) {
      button.title = translate(titles[button.dataset.pane ?? ''] ?? '');
    }
    pane.resizer.title = translate('mc.wall.resize');
    for (const gutter of pane.el.querySelectorAll<HTMLElement>('.mc-rowresizer')) gutter.title = translate('mc.wall.resize');
    const missing = pane.host.querySelector('.mc-nolive');
    if (missing) missing.textContent = translate('mc.wall.noLiveCli');
  }

  function mountPaneView(pane: Pane, focus: boolean): void {
    const agent = state.agents.get(pane.agentId);
    if (!agent) return;
    if (mountAgent(pane.host, agent.project, agent.id, focus)) {
      pane.host.querySelector('.mc-nolive')?.remove();
      return;
    }
    pane.host.innerHTML = `<div class="mc-nolive">${escapeHtml(translate('mc.wall.noLiveCli'))}</div>`;
  }

  async function handlePaneClick(pane: Pane, event: MouseEvent): Promise<void> {
    const button = (event.target as HTMLElement).closest<HTMLElement>('[data-pane]');
    const agent = state.agents.get(pane.agentId);
    if (!button || !agent) return;
    switch (button.dataset.pane) {
      case 'memory':
        hooks.openMemoryModal?.(
          agent.project,
          (sessionId) => getShell()?.resumeSession(agent.project, 'claude', sessionId),
          targetOf(agent.project),
        );
        break;
      case 'images':
        await togglePanel(pane, 'images', button);
        break;
      case 'terminal':
        await togglePanel(pane, 'terminal', button);
        break;
      case 'ide':
        state.selectedAgent = null;
        closePane();
        setVisible(false);
        emit('mc:focus-agent', { id: agent.id, project: agent.project });
        break;
      case 'close':
        state.selectedAgent = null;
        closePane();
        redrawWall();
        break;
    }
  }

  async function togglePanel(pane: Pane, name: 'images' | 'terminal', button: HTMLElement): Promise<void> {
    const panel = pane.el.querySelector<HTMLElement>(`.mc-pane-panel[data-panel="${name}"]`)!;
    const gutter = pane.el.querySelector<HTMLElement>(`.mc-rowresizer[data-panel="${name}"]`)!;
    const slot = name === 'images' ? pane.images : pane.terminal;
    slot.open = !slot.open;
    panel.hidden = !slot.open;
    gutter.hidden = !slot.open;
    button.classList.toggle('active', slot.open);
    if (!slot.open) return;
    const agent = state.agents.get(pane.agentId);
    if (!agent) return;
    if (name === 'images' && !pane.images.panel) {
      const { createImagesPanel } = await import('../../shared/captures.ts');
      if (pane.paneBag.disposed) return;
      pane.images.panel = createImagesPanel(panel, {
        onInsert: (path) => void insertImage(agent.id, agent.project, path),
        onHide: () => void togglePanel(pane, 'images', button),
      });
    }
    if (name === 'terminal') {
      if (!pane.terminal.widget) {
        const { createShellTerminal } = await import('../../shared/terminal.ts');
        if (pane.paneBag.disposed) return;
        const widget = await createShellTerminal(panel, {
          id: `mc-shell-${Date.now()}`,
          cwd: agent.project,
          target: targetOf(agent.project),
        }).catch((error: unknown) => {
          console.error('mission control: the shell terminal did not start', error);
          return null;
        });
        if (pane.paneBag.disposed) widget?.dispose();
        else pane.terminal.widget = widget;
      }
      pane.terminal.widget?.fit();
    }
  }

  async function insertImage(agentId: string, project: string, path: string): Promise<void> {
    const converted = await backend.pathForTarget(targetOf(project), path);
    await backend.ptyWrite(agentId, ` ${converted} `).catch((error: unknown) => console.error('pty_write', error));
  }

  function attachRowDrag(gutter: HTMLElement, panel: HTMLElement, paneEl: HTMLElement, name: string, pane: Pane, owner: DisposableBag): void {
    owner.listen(gutter, 'mousedown', (down) => {
      down.preventDefault();
      const start = panel.getBoundingClientRect().height;
      const move = (event: MouseEvent) => {
        panel.style.height = `${draggedPanelHeight(start, event.clientY - down.clientY, paneEl.getBoundingClientRect().height)}px`;
      };
      const up = () => {
        window.removeEventListener('mousemove', move);
        window.removeEventListener('mouseup', up);
        const height = Math.round(panel.getBoundingClientRect().height);
        try {
          localStorage.setItem(name === 'images' ? 'mc.wall.imagesH' : 'mc.wall.termH', String(height));
        } catch {
          // A full or refused storage only loses the remembered height.
        }
        pane.terminal.widget?.fit();
      };
      window.addEventListener('mousemove', move);
      window.addEventListener('mouseup', up);
      owner.add({ dispose: up });
    });
  }

  function attachPaneDrag(resizer: HTMLElement, paneEl: HTMLElement, root: HTMLElement, owner: DisposableBag): void {
    owner.listen(resizer, 'mousedown', (down) => {
      down.preventDefault();
      const start = paneEl.getBoundingClientRect().width;
      document.body.classList.add('mc-resizing');
      const move = (event: MouseEvent) => {
        paneWidth = draggedPaneWidth(start, event.clientX - down.clientX, root.getBoundingClientRect().width);
        paneEl.style.width = `${paneWidth}px`;
      };
      const up = () => {
        document.body.classList.remove('mc-resizing');
        window.removeEventListener('mousemove', move);
        window.removeEventListener('mouseup', up);
      };
      window.addEventListener('mousemove', move);
      window.addEventListener('mouseup', up);
      owner.add({ dispose: up });
    });
  }

  // ---- Launching a new agent ------------------------------------------------------------
  async function launch(project: string, provider: string): Promise<void> {
    emit('focus:project', { project });
    const target = targetOf(project);
    const key = availabilityKey(provider, target);
    const available = await availability.get(key);
    if (bag.disposed) return;
    if (available) openLaunchModal(project, provider);
    else await openInstallModal(project, provider, key);
  }

  async function openInstallModal(project: string, provider: string, key: string): Promise<void> {
    const overlay = document.body.appendChild(document.createElement('div'));
    overlay.className = 'modal-overlay';
    overlay.innerHTML =
      `<div class="modal mc-install-modal"><div class="mc-modal-head"><span class="modal-title">${escapeHtml(displayName(project))}</span>` +
      `<button type="button" class="mc-icon-btn" data-act="close" title="${escapeHtml(translate('common.close'))}">${icon('x', 13)}</button></div>` +
      `<div class="mc-install-host"></div></div>`;
    let panel: { dispose(): void } | null = null;
    const close = () => {
      panel?.dispose();
      panel = null;
      overlay.remove();
    };
    overlay.querySelector('[data-act="close"]')!.addEventListener('click', close);
    overlay.addEventListener('mousedown', (event) => {
      if (event.target === overlay) close();
    });
    const load = hooks.loadInstallPanel ?? (() => import('../../shared/install-panel.ts').then((module) => module.createInstallPanel));
    const createInstallPanel = await load();
    if (!overlay.isConnected) return;
    panel = createInstallPanel(overlay.querySelector('.mc-install-host') as HTMLElement, {
      provider,
      label: providerName(provider),
      target: targetOf(project),
      cwd: project,
      onReady: () => {
        availability.mark(key, true);
        close();
        redrawWall();
        openLaunchModal(project, provider);
      },
    });
  }

  function openLaunchModal(project: string, provider: string): void {
    const target = targetOf(project);
    const shortcuts = shortcutsForProject(shortcutsProjectKey(project, target));
    const overlay = document.body.appendChild(document.createElement('div'));
    overlay.className = 'modal-overlay';
    overlay.innerHTML =
      `<div class="modal mc-launch-modal"><div class="modal-title">${escapeHtml(translate('mc.launch.title', { provider: providerName(provider) }))}</div>` +
      `<div class="mc-launch-project"><span>${escapeHtml(translate('mc.launch.project'))}</span> <b>${escapeHtml(displayName(project))}</b></div>` +
      `<textarea class="modal-input mc-launch-text" rows="8" spellcheck="false" placeholder="${escapeHtml(translate('mc.launch.placeholder'))}"></textarea>` +
      `<div class="mc-launch-shortcuts"${shortcuts.length ? '' : ' hidden'}>${shortcuts
        .map((shortcut, index) => `<button type="button" class="mc-chip" data-shortcut="${index}">${escapeHtml(shortcutCaption(shortcut))}</button>`)
        .join('')}</div>` +
      `<div class="mc-launch-attach"></div>` +
      `<label class="mc-toggle"><input type="checkbox" class="mc-launch-submit" checked> <span>${escapeHtml(translate('mc.launch.autoSubmit'))}</span></label>` +
      `<div class="mc-help">${escapeHtml(translate('mc.launch.autoSubmitHelp'))}</div>` +
      `<div class="modal-actions"><button type="button" class="btn btn-secondary" data-act="cancel">${escapeHtml(translate('common.cancel'))}</button>` +
      `<button type="button" class="btn btn-secondary" data-act="bare">${escapeHtml(translate('mc.launch.withoutPrompt'))}</button>` +
      `<button type="button" class="btn btn-primary" data-act="launch">${escapeHtml(translate('mc.launch.launch'))}</button></div></div>`;
    const text = overlay.querySelector('.mc-launch-text') as HTMLTextAreaElement;
    const submit = overlay.querySelector('.mc-launch-submit') as HTMLInputElement;
    void import('../../shared/captures.ts').then(({ createAttachmentStrip }) => {
      if (overlay.isConnected) createAttachmentStrip({ container: overlay.querySelector('.mc-launch-attach') as HTMLElement, textarea: text, target });
    });
    const close = () => overlay.remove();
    const go = (prompt: string) => {
      close();
      emit('mc:new-agent', { project, provider, prompt, submit: submit.checked });
    };
    overlay.addEventListener('mousedown', (event) => {
      if (event.target === overlay) close();
    });
    overlay.addEventListener('click', (event) => {
      const element = event.target as HTMLElement;
      const act = element.closest<HTMLElement>('[data-act]')?.dataset.act;
      const shortcut = element.closest<HTMLElement>('[data-shortcut]')?.dataset.shortcut;
      if (act === 'cancel') close();
      else if (act === 'bare') go('');
      else if (act === 'launch') go(text.value);
      else if (shortcut !== undefined) insertShortcutPhrase(text, shortcuts[Number(shortcut)]?.text ?? '');
    });
    text.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        go(text.value);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        close();
      }
    });
    text.focus();
  }

  // ---- Wall actions ---------------------------------------------------------------------
  async function handleWallClick(event: MouseEvent): Promise<void> {
    const element = event.target as HTMLElement;
    const actor = element.closest<HTMLElement>('[data-act]');
    const status = element.closest<HTMLElement>('[data-status]');
    const tab = element.closest<HTMLElement>('.mc-tab');
    const section = element.closest<HTMLElement>('.mc-section-btn');
    if (tab) return goTo(tab.dataset.tab as TabName);
    if (section) return showSection(section.dataset.section === 'settings' ? 'settings' : 'wall');
    if (status) {
      const filter = status.dataset.status as StatusFilter;
      state.status = filter === 'all' || state.status === filter ? 'all' : filter;
      if (state.tab !== 'wall') goTo('wall');
      else draw();
      return;
    }
    if (!actor || !wall || !wall.main.contains(actor)) {
      if (actor?.dataset.act === 'goto-queue') goTo('queue');
      return;
    }
    const group = actor.closest<HTMLElement>('.mc-group');
    const project = group?.dataset.project ?? actor.dataset.project ?? '';
    switch (actor.dataset.act) {
      case 'chip': {
        emit('focus:project', { project });
        const all = wallProjects(state.open, [...state.agents.values()]);
        const set = state.projectFilter ?? new Set(all);
        const held = [...set].find((path) => sameProject(path, project));
        if (held !== undefined) set.delete(held);
        else set.add(project);
        state.projectFilter = set;
        drawWall();
        break;
      }
      case 'chips-all':
        state.projectFilter = null;
        drawWall();
        break;
      case 'chips-none':
        state.projectFilter = new Set();
        drawWall();
        break;
      case 'show-all':
        state.status = 'all';
        draw();
        break;
      case 'add-project':
        toggleMenu(actor);
        break;
      case 'tile':
        selectAgent(actor.dataset.agent ?? '', true);
        break;
      case 'close-tile':
        await closeTile(actor.closest<HTMLElement>('.mc-tile')?.dataset.agent ?? '');
        break;
      case 'close-project': {
        const count = groupAgents(project).length;
        const ok = await confirmDialog({
          title: translate('mc.proj.closeConfirm.title', { project: displayName(project) }),
          message: count > 0 ? translate('mc.proj.closeConfirm.msgAgents', { count }) : translate('mc.proj.closeConfirm.msg'),
          okLabel: translate('shell.closeProject'),
          danger: true,
        });
        if (ok) emit('mc:close-project', { project });
        break;
      }
      case 'memory':
        hooks.openMemoryModal?.(project, (sessionId) => getShell()?.resumeSession(project, 'claude', sessionId), targetOf(project));
        break;
      case 'new-schedule':
        hooks.openScheduleEditor?.(project, () => void reloadSchedules().then(redrawWall), targetOf(project));
        break;
      case 'refuge': {
        const excluded = actor.dataset.excluded === 'true';
        try {
          const list = readList(await api.routingSetRefuge(project, actor.dataset.provider ?? '', !excluded));
          state.refuges.set(project, list as Refuge[]);
          redrawWall();
        } catch (error) {
          console.error('routing_set_refuge', error);
        }
        break;
      }
      case 'router':
        emit('mc:open-router', { project });
        break;
      case 'launch':
        await launch(project, actor.dataset.provider ?? '');
        break;
      case 'group-head':
        emit('focus:project', { project });
        break;
    }
  }

  async function closeTile(agentId: string): Promise<void> {
    const agent = state.agents.get(agentId);
    if (!agent) return;
    const ok = await confirmDialog({
      title: translate('mc.tile.closeConfirm.title', { provider: providerName(agent.provider), project: displayName(agent.project) }),
      message: translate('mc.tile.closeConfirm.msg'),
      okLabel: translate('mc.tile.close'),
      danger: true,
    });
    if (!ok) return;
    if (state.selectedAgent === agentId) state.selectedAgent = null;
    state.agents.delete(agentId);
    draw();
    emit('mc:close-agent', { project: agent.project, id: agentId });
  }

  function toggleMenu(anchor: HTMLElement): void {
    if (menu) return closeMenu();
    const box = anchor.getBoundingClientRect();
    menu = document.body.appendChild(document.createElement('div'));
    menu.className = 'mc-menu';
    menu.style.left = `${box.left}px`;
    menu.style.top = `${box.bottom + 6}px`;
    const item = (act: string, label: string) =>
      `<button type="button" class="mc-menu-item" data-menu="${act}">${escapeHtml(label)}</button>`;
    menu.innerHTML =
      item('open', translate('shell.menu.open')) + item('wsl', translate('shell.menu.openWsl')) + item('clone', translate('shell.menu.clone'));
    const host = menu;
    void api
      .listRecentWorkspaces()
      .then((answer) => {
        const recents = readList(answer)
          .filter((entry): entry is { path: string; target?: Target } => typeof (entry as { path?: unknown }).path === 'string')
          .filter((entry) => !state.open.some((path) => sameProject(path, entry.path)))
          .slice(0, 8);
        if (!recents.length || menu !== host) return;
        host.insertAdjacentHTML(
          'beforeend',
          `<div class="mc-menu-head">${escapeHtml(translate('shell.menu.recents'))}</div>` +
            recents
              .map((entry, index) => {
                const parent = entry.path.slice(0, entry.path.length - displayName(entry.path).length).replace(/[\\/]+$/, '');
                return `<button type="button" class="mc-menu-item" data-recent="${index}"><b>${escapeHtml(displayName(entry.path))}</b> <span class="mc-muted">${escapeHtml(parent)}</span></button>`;
              })
              .join(''),
        );
        host.dataset.recents = JSON.stringify(recents);
      })
      .catch((error: unknown) => console.error('list_recent_workspaces', error));
    host.addEventListener('click', (event) => void handleMenuClick(event));
  }

  function closeMenu(): void {
    menu?.remove();
    menu = null;
  }

  async function handleMenuClick(event: MouseEvent): Promise<void> {
    const element = (event.target as HTMLElement).closest<HTMLElement>('[data-menu], [data-recent]');
    const host = menu;
    closeMenu();
    if (!element || !host) return;
    if (element.dataset.recent !== undefined) {
      const recents = JSON.parse(host.dataset.recents ?? '[]') as { path: string; target?: Target }[];
      const entry = recents[Number(element.dataset.recent)];
      if (!entry) return;
      const target = entry.target ?? localTarget;
      await api.addRecentWorkspace(entry.path, target).catch((error: unknown) => console.error('add_recent_workspace', error));
      emit('mc:open-project', { path: entry.path, target });
      return;
    }
    const flows = hooks.flows ?? { open: openFolderFlow, wsl: () => openWslFolderFlow(), clone: cloneRepoFlow };
    const flow = element.dataset.menu === 'wsl' ? flows.wsl : element.dataset.menu === 'clone' ? flows.clone : flows.open;
    const chosen = await flow();
    if (chosen) emit('mc:open-project', { path: chosen.path, target: chosen.target });
  }

  // Dragging a group head reorders the groups; the order goes to the projects shell at the end.
  let dragged: HTMLElement | null = null;
  function handleDragStart(event: DragEvent): void {
    const head = (event.target as HTMLElement).closest?.('.mc-group-head');
    dragged = head ? (head.closest('.mc-group') as HTMLElement) : null;
    if (dragged) event.dataTransfer?.setData('text/plain', dragged.dataset.project ?? '');
  }
  function handleDragOver(event: DragEvent): void {
    if (!dragged || !wall) return;
    event.preventDefault();
    const groups = wall.main.querySelector('.mc-groups');
    if (!groups) return;
    const others = [...groups.querySelectorAll<HTMLElement>('.mc-group')].filter((group) => group !== dragged);
    const before = others.find((group) => {
      const box = group.getBoundingClientRect();
      return box.top + box.height / 2 > event.clientY;
    });
    if (before) groups.insertBefore(dragged, before);
    else groups.appendChild(dragged);
  }
  function handleDragEnd(): void {
    if (!dragged || !wall) return;
    dragged = null;
    const order = [...wall.main.querySelectorAll<HTMLElement>('.mc-group')].map((group) => group.dataset.project ?? '');
    const rest = state.open.filter((path) => !order.some((known) => sameProject(known, path)));
    state.open = [...order.filter((path) => state.open.some((known) => sameProject(known, path))), ...rest];
    emit('mc:reorder-projects', { order });
  }

  bag.listen(page, 'click', (event) => void handleWallClick(event));
  bag.listen(page, 'dragstart', handleDragStart);
  bag.listen(page, 'dragover', handleDragOver);
  bag.listen(page, 'dragend', handleDragEnd);

  // ---- Loading and events ---------------------------------------------------------------
  async function reloadQueue(): Promise<void> {
    try {
      applyQueue(readQueue(await api.mcListQueue()));
    } catch (error) {
      console.error('mc_list_queue', error);
    }
  }

  function applyQueue(queue: QueueState): void {
    state.queue = queue;
    emit('mc:queue-count', queue.items.length);
    if (!visible) return;
    drawFooter();
    drawTabBar();
    drawStatus();
    if (state.tab === 'queue') tabs.draw('queue');
  }

  async function reloadPolicies(): Promise<void> {
    try {
      state.policies = readPolicies(await api.mcListPolicies());
    } catch (error) {
      console.error('mc_list_policies', error);
    }
  }

  async function reloadSettings(): Promise<void> {
    try {
      state.settings = (await api.getSettings()) as Record<string, unknown>;
    } catch (error) {
      console.error('get_settings', error);
    }
  }

  async function reloadWorkers(): Promise<void> {
    try {
      state.workers = readList(await api.orchListWorkers(null)).filter(
        (worker): worker is { id: string } => typeof (worker as { id?: unknown }).id === 'string',
      );
    } catch (error) {
      console.error('orch_list_workers', error);
    }
  }

  async function reloadSchedules(): Promise<void> {
    try {
      state.schedules = readList(await api.hbListSchedules());
    } catch {
      state.schedules = [];
    }
  }

  async function reloadOpenProjects(): Promise<void> {
    const answer = (await api.listOpenProjects()) as { items?: unknown };
    const items = readList(answer?.items).filter((item): item is { path: string; target?: Target } => typeof (item as { path?: unknown }).path === 'string');
    state.open = items.map((item) => item.path);
    state.targets = new Map(items.map((item) => [item.path, item.target ?? localTarget]));
  }

  async function load(): Promise<void> {
    const generation = ++loadGeneration;
    // Events that arrive while the lists load are applied to the lists that replace the map,
    // so a tile reported during the load is not lost.
    const during = new Map<string, AgentSnapshot | null>();
    pendingDuringLoad = during;
    queueEventDuringLoad = false;
    const [agents, queue, policies, settings, open] = await Promise.allSettled([
      attempt(() => api.mcListAgents()),
      attempt(() => api.mcListQueue()),
      attempt(() => api.mcListPolicies()),
      attempt(() => api.getSettings()),
      attempt(reloadOpenProjects),
    ]);
    if (bag.disposed || generation !== loadGeneration) return;
    pendingDuringLoad = null;
    if (agents.status === 'fulfilled') {
      state.agents = new Map(readList(agents.value).flatMap((value) => {
        const agent = readAgent(value);
        return agent ? [[agent.id, agent] as const] : [];
      }));
      for (const [id, agent] of during) {
        if (agent) state.agents.set(id, agent);
        else state.agents.delete(id);
      }
    } else console.error('mc_list_agents', agents.reason);
    // A queue event newer than the answer wins over it.
    if (queueEventDuringLoad) queueEventDuringLoad = false;
    else if (queue.status === 'fulfilled') state.queue = readQueue(queue.value);
    else console.error('mc_list_queue', queue.reason);
    if (policies.status === 'fulfilled') state.policies = readPolicies(policies.value);
    else console.error('mc_list_policies', policies.reason);
    if (settings.status === 'fulfilled') state.settings = settings.value as Record<string, unknown>;
    else console.error('get_settings', settings.reason);
    if (open.status === 'rejected') console.error('list_open_projects', open.reason);
    emit('mc:queue-count', state.queue.items.length);
    draw();
    await reloadWorkers();
    try {
      const offsetMin = -new Date().getTimezoneOffset();
      let name: string | null = null;
      try {
        name = Intl.DateTimeFormat().resolvedOptions().timeZone || null;
      } catch {
        name = null;
      }
      await api.hbSetTimezone(offsetMin, name);
      state.schedules = readList(await api.hbListSchedules());
    } catch {
      state.schedules = [];
    }
    if (bag.disposed || generation !== loadGeneration) return;
    draw();
  }
  let pendingDuringLoad: Map<string, AgentSnapshot | null> | null = null;
  let queueEventDuringLoad = false;

  // The routing subsystem's commands may be missing: every failure here only hides what it
  // would have shown (no gauges, no badges, no refuge chips).
  async function loadRouting(): Promise<void> {
    const [gauges, decisions] = await Promise.allSettled([attempt(() => api.routingQuotaGauges()), attempt(() => api.routingDecisions())]);
    state.gauges = gauges.status === 'fulfilled' ? (readList(gauges.value) as QuotaGauge[]) : [];
    state.decisions =
      decisions.status === 'fulfilled' && decisions.value && typeof decisions.value === 'object'
        ? (decisions.value as Record<string, RoutingDecision>)
        : {};
    const projects = wallProjects([], [...state.agents.values()]);
    const answers = await Promise.allSettled(projects.map((project) => attempt(() => api.routingRefuges(project))));
    state.refuges = new Map(projects.map((project, index) => {
      const answer = answers[index];
      return [project, answer?.status === 'fulfilled' ? (readList(answer.value) as Refuge[]) : []];
    }));
    if (bag.disposed || !visible) return;
    drawStatus();
    redrawWall();
  }

  function subscribe(): void {
    if (subscribed) return;
    subscribed = true;
    const listen = (name: string, handler: (payload: unknown) => void) => bag.add({ dispose: backend.on(name, handler) });
    listen('agent:state', (payload) => {
      const agent = readAgent(payload);
      if (!agent) return;
      state.agents.set(agent.id, agent);
      pendingDuringLoad?.set(agent.id, agent);
      // At work again: the prompt went after all, or the user took over.
      if (agent.state === 'working') state.unsent.delete(agent.id);
      if (!visible) return;
      drawStatus();
      if (state.tab === 'wall') drawWall();
    });
    listen('agent:gone', (payload) => {
      if (typeof payload !== 'string') return;
      state.agents.delete(payload);
      state.unsent.delete(payload);
      pendingDuringLoad?.set(payload, null);
      state.queue = { ...state.queue, items: state.queue.items.filter((item) => item.agent_id !== payload) };
      if (state.selectedAgent === payload) {
        state.selectedAgent = null;
        closePane();
      }
      if (!visible) return;
      drawStatus();
      drawTabBar();
      if (state.tab === 'wall') drawWall();
      if (state.tab === 'queue') tabs.draw('queue');
    });
    listen('agent:prompt-unsent', (payload) => {
      const unsent = readUnsentPrompt(payload);
      if (!unsent) return;
      state.unsent.set(unsent.id, unsent.text);
      if (visible && state.tab === 'wall') drawWall();
    });
    listen('mc:queue', (payload) => {
      if (pendingDuringLoad) queueEventDuringLoad = true;
      applyQueue(readQueue(payload));
    });
    listen('mc:audit', (payload) => tabs.handleAudit(payload));
    listen('orch:changed', () => {
      void reloadWorkers().then(() => {
        if (visible && state.tab === 'queue') tabs.draw('queue');
      });
    });
    listen('hb:changed', () => void reloadSchedules().then(redrawWall));
  }

  // ---- Keyboard and window events -------------------------------------------------------
  const handleKey = (event: KeyboardEvent): void => {
    if (!visible) return;
    const target = event.target instanceof Element ? event.target : null;
    if (target?.closest('.mc-termhost, .xterm')) return;
    // A dialog of the page handles its own keys.
    if (document.querySelector('.modal-overlay')) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      setVisible(false);
      return;
    }
    if (state.tab !== 'queue' || state.queue.items.length === 0) return;
    if (target?.closest('input, textarea, select, [contenteditable="true"]')) return;
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    if (tabs.handleQueueKey(event.key)) event.preventDefault();
  };
  window.addEventListener('keydown', handleKey, true);
  bag.add({ dispose: () => window.removeEventListener('keydown', handleKey, true) });

  const handleGotoTab = (event: Event): void => {
    const tab = (event as CustomEvent).detail;
    if (typeof tab === 'string' && ['wall', 'queue', 'rules', 'routing', 'settings', 'audit'].includes(tab)) goTo(tab as TabName);
  };
  const handleFocus = (event: Event): void => {
    const detail = (event as CustomEvent).detail as { project?: unknown } | null;
    if (!detail || typeof detail.project !== 'string') return;
    state.focusedProject = detail.project;
    for (const group of page.querySelectorAll<HTMLElement>('.mc-group')) {
      group.classList.toggle('focused', sameProject(group.dataset.project ?? '', detail.project));
    }
  };
  const handleProjectsChanged = (): void => {
    const before = [...state.open];
    void reloadOpenProjects()
      .then(() => {
        if (state.projectFilter) {
          for (const path of state.open) if (!before.some((known) => sameProject(known, path))) state.projectFilter.add(path);
        }
        redrawWall();
      })
      .catch((error: unknown) => console.error('list_open_projects', error));
  };
  const handleOutsideClick = (event: MouseEvent): void => {
    if (menu && !menu.contains(event.target as Node) && !(event.target as HTMLElement).closest?.('[data-act="add-project"]')) closeMenu();
  };
  for (const [name, handler] of [
    ['mc:goto-tab', handleGotoTab],
    ['focus:project', handleFocus],
    ['mc:projects-changed', handleProjectsChanged],
    ['click', handleOutsideClick as EventListener],
  ] as const) {
    window.addEventListener(name, handler);
    bag.add({ dispose: () => window.removeEventListener(name, handler) });
  }
  bag.add({ dispose: closeMenu });
  bag.add({ dispose: closePane });
  bag.add({
    dispose: () => {
      if (gaugeTimer !== null) clearInterval(gaugeTimer);
    },
  });

  // ---- Visibility -----------------------------------------------------------------------
  function setVisible(next: boolean): void {
    if (next === visible) return;
    visible = next;
    page.hidden = !next;
    emit('mc:visibility', next);
    if (next) {
      gaugeTimer = setInterval(() => void loadRouting(), 60000);
      subscribe();
      draw();
      // The refuges are asked per project of the current agents: after the agents are known.
      void load().then(loadRouting);
    } else {
      if (gaugeTimer !== null) clearInterval(gaugeTimer);
      gaugeTimer = null;
      closeMenu();
      closePane();
      wall = null;
    }
  }

  function showSection(section: MissionSection, focus?: { project: string; agentId?: string }): void {
    const tab = state.lastTab[section === 'settings' ? 'settings' : 'wall'];
    state.tab = focus && section === 'wall' ? 'wall' : tab;
    if (!visible) setVisible(true);
    else draw();
    if (focus && section === 'wall') {
      state.focusedProject = focus.project;
      state.lastTab.wall = 'wall';
      if (focus.agentId && state.agents.has(focus.agentId)) selectAgent(focus.agentId, false);
      else draw();
      requestAnimationFrame(() => {
        const group = [...page.querySelectorAll<HTMLElement>('.mc-group')].find((element) =>
          sameProject(element.dataset.project ?? '', focus.project),
        );
        if (!group) return;
        group.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' });
        group.classList.add('pulse');
        setTimeout(() => group.classList.remove('pulse'), 1200);
      });
    }
  }

  return {
    el: page,
    setVisible,
    isVisible: () => visible,
    showSection,
    rerender() {
      if (!visible) return;
      draw();
      if (wall?.pane) labelPane(wall.pane);
    },
    dispose: () => bag.dispose(),
  };
}
