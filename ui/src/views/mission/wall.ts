// The wall: the bar of project chips with its add-project menu, one group per project (head,
// schedule strip, new-session card, agent tiles), the group drag that reorders the projects, and
// the split with the side pane when an agent is selected.

import { escapeHtml, localTarget, type Target } from '../../shared/api.ts';
import { emit } from '../../shared/bus.ts';
import { confirmDialog } from '../../shared/dialogs.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, type Disposable } from '../../shared/lifetime.ts';
import { cloneRepoFlow, openFolderFlow, openWslFolderFlow } from '../../shared/open-flows.ts';
import { markRouterButton } from '../../shared/routing-switch.ts';
import type { Launcher } from './launch.ts';
import {
  displayName,
  KNOWN_STATES,
  matchesStatus,
  PROVIDERS,
  providerName,
  readList,
  refugeChips,
  routingBadge,
  sameProject,
  sortByState,
  stateClass,
  tileLabels,
  wallProjects,
  type AgentSnapshot,
  type Refuge,
} from './model.ts';
import type { SidePane } from './side-pane.ts';
import type { MissionContext } from './types.ts';

/** The wall's operations, as the frame uses them. */
export interface Wall extends Disposable {
  /** Draws the wall into the page's body (the current tab is the wall). */
  draw(): void;
  /** Draws the wall when the page is shown on it. */
  redraw(): void;
  /** Closes the side pane and lets the body go to another tab. */
  leave(): void;
  /** Selects an agent: its project is focused and the side pane shows it. */
  selectAgent(agentId: string, focus: boolean): void;
  closeMenu(): void;
}

/** Builds the wall over the page's state, with the side pane and the launch flow it shows. */
export function createWall(ctx: MissionContext, pane: SidePane, launcher: Launcher): Wall {
  const { state, api, hooks, page, body } = ctx;
  const bag = new DisposableBag();
  let wall: { root: HTMLElement; main: HTMLElement } | null = null;
  let menu: HTMLElement | null = null;

  function ensureWallRoot(): { root: HTMLElement; main: HTMLElement } {
    if (wall && body.contains(wall.root)) return wall;
    // The queue tab may have shown an agent's terminal here; it goes back to its project first.
    ctx.unmountAgent();
    body.innerHTML = '';
    const root = body.appendChild(document.createElement('div'));
    root.className = 'mc-wall';
    const main = root.appendChild(document.createElement('div'));
    main.className = 'mc-wall-main';
    wall = { root, main };
    return wall;
  }

  function groupAgents(project: string): AgentSnapshot[] {
    return [...state.agents.values()].filter((agent) => sameProject(agent.project, project));
  }

  function draw(): void {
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
      hooks.renderScheduleStrip?.(strip, project, state.schedules, () => void ctx.reloadSchedules().then(redraw));
    }
    for (const button of view.main.querySelectorAll<HTMLElement>('.mc-router')) void markRouterButton(button);
    pane.sync(view.root);
    void launcher.checkAvailability(view.main);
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
    const unsentText = state.unsent.get(agent.id);
    const unsent =
      unsentText === undefined
        ? ''
        : `<div class="mc-tile-unsent" dir="auto" title="${escapeHtml(translate('mc.tile.promptUnsentHelp'))}">` +
          `${escapeHtml(translate('mc.tile.promptUnsent', { text: unsentText }))}</div>`;
    const summary = agent.confirmation
      ? `<div class="mc-tile-action" title="${escapeHtml(agent.confirmation.action_summary)}">${escapeHtml(agent.confirmation.action_summary)}</div>`
      : '';
    return (
      `<div class="mc-tile ${stateClass(agent.state)}${state.selectedAgent === agent.id ? ' selected' : ''}" data-act="tile" data-agent="${escapeHtml(agent.id)}" ` +
      `title="${escapeHtml(translate('mc.tile.preview', { project: displayName(project) }))}">` +
      `<div class="mc-tile-top"><span class="mc-dot"></span><span class="mc-tile-title" dir="auto">${escapeHtml(heading)}</span>` +
      `<button type="button" class="mc-tile-close" data-act="close-tile" title="${escapeHtml(translate('mc.tile.close'))}">${icon('x', 12)}</button></div>` +
      `<div class="mc-tile-meta">${agent.title ? `<span class="mc-tile-label">${escapeHtml(label)}</span>` : ''}` +
      `<span class="mc-tile-state">${escapeHtml(stateText)}</span>${badgeHtml}</div>${summary}${unsent}</div>`
    );
  }

  function redraw(): void {
    if (ctx.isVisible() && state.tab === 'wall') draw();
  }

  function selectAgent(agentId: string, focus: boolean): void {
    const agent = state.agents.get(agentId);
    if (!agent) return;
    emit('focus:project', { project: agent.project, agentId });
    state.selectedAgent = agentId;
    state.focusedProject = agent.project;
    if (state.tab !== 'wall') ctx.goTo('wall');
    else draw();
    pane.mountView(focus);
  }

  // ---- Actions --------------------------------------------------------------------------
  async function handleClick(event: MouseEvent): Promise<void> {
    const actor = (event.target as HTMLElement).closest<HTMLElement>('[data-act]');
    if (!actor || !wall || !wall.main.contains(actor)) return;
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
        draw();
        break;
      }
      case 'chips-all':
        state.projectFilter = null;
        draw();
        break;
      case 'chips-none':
        state.projectFilter = new Set();
        draw();
        break;
      case 'show-all':
        state.status = 'all';
        ctx.draw();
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
        hooks.openMemoryModal?.(project, (sessionId) => ctx.getShell()?.resumeSession(project, 'claude', sessionId), ctx.targetOf(project));
        break;
      case 'new-schedule':
        hooks.openScheduleEditor?.(project, () => void ctx.reloadSchedules().then(redraw), ctx.targetOf(project));
        break;
      case 'refuge': {
        const excluded = actor.dataset.excluded === 'true';
        try {
          const list = readList(await api.routingSetRefuge(project, actor.dataset.provider ?? '', !excluded));
          state.refuges.set(project, list as Refuge[]);
          redraw();
        } catch (error) {
          console.error('routing_set_refuge', error);
        }
        break;
      }
      case 'router':
        emit('mc:open-router', { project });
        break;
      case 'launch':
        await launcher.launch(project, actor.dataset.provider ?? '');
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
    ctx.draw();
    emit('mc:close-agent', { project: agent.project, id: agentId });
  }

  // ---- Add-project menu -----------------------------------------------------------------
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

  const handleOutsideClick = (event: MouseEvent): void => {
    if (menu && !menu.contains(event.target as Node) && !(event.target as HTMLElement).closest?.('[data-act="add-project"]')) closeMenu();
  };

  // ---- Reordering -----------------------------------------------------------------------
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

  // "focus:project" from anywhere moves the group highlight without a full redraw.
  const handleFocus = (event: Event): void => {
    const detail = (event as CustomEvent).detail as { project?: unknown } | null;
    if (!detail || typeof detail.project !== 'string') return;
    state.focusedProject = detail.project;
    for (const group of page.querySelectorAll<HTMLElement>('.mc-group')) {
      group.classList.toggle('focused', sameProject(group.dataset.project ?? '', detail.project));
    }
  };

  bag.listen(page, 'click', (event) => void handleClick(event));
  bag.listen(page, 'dragstart', handleDragStart);
  bag.listen(page, 'dragover', handleDragOver);
  bag.listen(page, 'dragend', handleDragEnd);
  for (const [name, handler] of [
    ['focus:project', handleFocus],
    ['click', handleOutsideClick as EventListener],
  ] as const) {
    window.addEventListener(name, handler);
    bag.add({ dispose: () => window.removeEventListener(name, handler) });
  }
  bag.add({ dispose: closeMenu });
  bag.add({ dispose: () => pane.close() });

  return {
    draw,
    redraw,
    leave() {
      pane.close();
      wall = null;
    },
    selectAgent,
    closeMenu,
    dispose: () => bag.dispose(),
  };
}
