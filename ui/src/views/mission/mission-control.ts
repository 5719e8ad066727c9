// Mission Control: the full-window page from which the user supervises every agent of every
// open project. This module is the frame: sections, tab bar, status bar and footer, the page's
// shared state, the back-end events, the keyboard and the visibility. It wires the pieces that
// draw: wall.ts (the project groups and tiles), side-pane.ts (the selected agent's pane),
// launch.ts (new agents), loading.ts (the data) and tabs.ts (queue, rules, audit, settings).

import { api as pageApi, escapeHtml, localTarget, on as pageOn, pathForTarget as pagePathForTarget } from '../../shared/api.ts';
import { emit } from '../../shared/bus.ts';
import { directCalls } from '../../shared/direct-calls.ts';
import type { MissionControl, MissionSection, ProjectsShell } from '../../shared/frame.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag } from '../../shared/lifetime.ts';
import { createLauncher } from './launch.ts';
import { createLoader } from './loading.ts';
import {
  countsAsWorking,
  gaugeFill,
  gaugeTone,
  providerName,
  readAgent,
  readQueue,
  readUnsentPrompt,
  sameProject,
  type QueueState,
  type StatusFilter,
} from './model.ts';
import { createNotice } from './notice.ts';
import { createSidePane } from './side-pane.ts';
import { createTabs, type TabsHost } from './tabs.ts';
import type { MissionBackend, MissionContext, MissionHooks, MissionState, TabName } from './types.ts';
import { createWall } from './wall.ts';
import './mission-control.css';

export { MC_LANGUAGE_SELECT_ID } from './types.ts';
export type { MissionBackend, MissionHooks, MissionState, TabName } from './types.ts';

const SECTION_TABS: Record<MissionSection, TabName[]> = { wall: ['wall', 'queue'], settings: ['rules', 'routing', 'settings'] };
const TAB_LABELS: Record<string, string> = {
  wall: 'mc.tabs.dashboard',
  queue: 'mc.tabs.queue',
  rules: 'mc.tabs.rules',
  routing: 'mc.tabs.routing',
  settings: 'mc.tabs.advanced',
};

// The switch's own name, the same in every language.
const KILL_SWITCH_TEXTS = { on: 'kill-switch ON', off: 'kill-switch off' } as const;

const sectionOf = (tab: TabName): MissionSection => (tab === 'wall' || tab === 'queue' ? 'wall' : 'settings');

const defaultBackend: MissionBackend = {
  api: pageApi,
  on: pageOn,
  pathForTarget: pagePathForTarget,
  ptyWrite: (id, data) => directCalls.ptyWrite(id, data),
};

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
  const notice = bag.add(createNotice(page));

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

  // ---- Agent views mounted in the page (side pane and queue tab) -------------------------
  let mounted: { project: string; agentId: string; host: HTMLElement } | null = null;

  function unmountAgent(): void {
    if (!mounted) return;
    const { project, agentId } = mounted;
    mounted = null;
    getShell()?.unmountAgentView(project, agentId);
  }

  function mountAgent(host: HTMLElement, project: string, agentId: string, focus: boolean): boolean {
    if (mounted && (mounted.agentId !== agentId || mounted.host !== host)) unmountAgent();
    const shell = getShell();
    if (!shell) return false;
    if (!shell.mountAgentView(project, agentId, host, focus)) return false;
    mounted = { project, agentId, host };
    return true;
  }

  // ---- The pieces -----------------------------------------------------------------------
  const ctx: MissionContext = {
    state,
    api,
    backend,
    hooks,
    page,
    body,
    getShell,
    isVisible: () => visible,
    targetOf: (project) => [...state.targets].find(([path]) => sameProject(path, project))?.[1] ?? localTarget,
    mountAgent,
    unmountAgent,
    goTo,
    draw,
    setVisible,
    reloadSchedules: () => loader.reloadSchedules(),
  };
  const loader = createLoader(ctx, {
    applyQueue,
    draw,
    drawStatus,
    redrawWall: () => wall.redraw(),
    isDisposed: () => bag.disposed,
  });
  const pane = createSidePane(ctx, () => wall.redraw());
  const launcher = createLauncher(ctx, () => wall.redraw(), () => bag.disposed);
  const wall = bag.add(createWall(ctx, pane, launcher));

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
    reloadQueue: loader.reloadQueue,
    reloadPolicies: loader.reloadPolicies,
    reloadSettings: loader.reloadSettings,
    reloadSchedules: loader.reloadSchedules,
    notice,
  };
  const tabs = createTabs(tabsHost);
  bag.add(tabs);

  // ---- Frame ----------------------------------------------------------------------------
  function goTo(tab: TabName): void {
    // A notice speaks of what the tab it came from showed.
    if (tab !== state.tab) notice.clear();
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
    if (state.tab !== 'wall') wall.leave();
    emit('mc:section', sectionOf(state.tab));
    drawTabBar();
    drawFooter();
    statusBar.hidden = state.tab !== 'wall';
    drawStatus();
    if (state.tab === 'wall') wall.draw();
    else tabs.draw(state.tab);
  }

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

  // The head and the status bar: tabs, sections, status filters and the waiting count.
  function handleFrameClick(event: MouseEvent): void {
    const element = event.target as HTMLElement;
    const tab = element.closest<HTMLElement>('.mc-tab');
    const section = element.closest<HTMLElement>('.mc-section-btn');
    const status = element.closest<HTMLElement>('[data-status]');
    if (tab) return goTo(tab.dataset.tab as TabName);
    if (section) return showSection(section.dataset.section === 'settings' ? 'settings' : 'wall');
    if (status) {
      const filter = status.dataset.status as StatusFilter;
      state.status = filter === 'all' || state.status === filter ? 'all' : filter;
      if (state.tab !== 'wall') goTo('wall');
      else draw();
      return;
    }
    if (element.closest<HTMLElement>('[data-act]')?.dataset.act === 'goto-queue') goTo('queue');
  }
  bag.listen(page, 'click', handleFrameClick);

  function applyQueue(queue: QueueState): void {
    state.queue = queue;
    emit('mc:queue-count', queue.items.length);
    if (!visible) return;
    drawFooter();
    drawTabBar();
    drawStatus();
    if (state.tab === 'queue') tabs.draw('queue');
  }

  // ---- Back-end events ------------------------------------------------------------------
  function subscribe(): void {
    if (subscribed) return;
    subscribed = true;
    const listen = (name: string, handler: (payload: unknown) => void) => bag.add({ dispose: backend.on(name, handler) });
    listen('agent:state', (payload) => {
      const agent = readAgent(payload);
      if (!agent) return;
      state.agents.set(agent.id, agent);
      loader.noteAgent(agent.id, agent);
      // At work again: the prompt went after all, or the user took over.
      if (agent.state === 'working') state.unsent.delete(agent.id);
      if (!visible) return;
      drawStatus();
      if (state.tab === 'wall') wall.draw();
    });
    listen('agent:gone', (payload) => {
      if (typeof payload !== 'string') return;
      state.agents.delete(payload);
      state.unsent.delete(payload);
      loader.noteAgent(payload, null);
      state.queue = { ...state.queue, items: state.queue.items.filter((item) => item.agent_id !== payload) };
      if (state.selectedAgent === payload) {
        state.selectedAgent = null;
        pane.close();
      }
      if (!visible) return;
      drawStatus();
      drawTabBar();
      if (state.tab === 'wall') wall.draw();
      if (state.tab === 'queue') tabs.draw('queue');
    });
    listen('agent:prompt-unsent', (payload) => {
      const unsent = readUnsentPrompt(payload);
      if (!unsent) return;
      state.unsent.set(unsent.id, unsent.text);
      if (visible && state.tab === 'wall') wall.draw();
    });
    listen('mc:queue', (payload) => {
      loader.noteQueueEvent();
      applyQueue(readQueue(payload));
    });
    listen('mc:audit', (payload) => tabs.handleAudit(payload));
    listen('orch:changed', () => {
      void loader.reloadWorkers().then(() => {
        if (visible && state.tab === 'queue') tabs.draw('queue');
      });
    });
    listen('hb:changed', () => void loader.reloadSchedules().then(() => wall.redraw()));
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
  const handleProjectsChanged = (): void => {
    const before = [...state.open];
    void loader
      .reloadOpenProjects()
      .then(() => {
        if (state.projectFilter) {
          for (const path of state.open) if (!before.some((known) => sameProject(known, path))) state.projectFilter.add(path);
        }
        wall.redraw();
      })
      .catch((error: unknown) => console.error('list_open_projects', error));
  };
  for (const [name, handler] of [
    ['mc:goto-tab', handleGotoTab],
    ['mc:projects-changed', handleProjectsChanged],
  ] as const) {
    window.addEventListener(name, handler);
    bag.add({ dispose: () => window.removeEventListener(name, handler) });
  }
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
      gaugeTimer = setInterval(() => void loader.loadRouting(), 60000);
      subscribe();
      draw();
      // The refuges are asked per project of the current agents: after the agents are known.
      void loader.load().then(loader.loadRouting);
    } else {
      if (gaugeTimer !== null) clearInterval(gaugeTimer);
      gaugeTimer = null;
      wall.closeMenu();
      wall.leave();
      notice.clear();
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
      if (focus.agentId && state.agents.has(focus.agentId)) wall.selectAgent(focus.agentId, false);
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
      pane.rerenderLabels();
      notice.rerenderLabels();
    },
    dispose: () => bag.dispose(),
  };
}
