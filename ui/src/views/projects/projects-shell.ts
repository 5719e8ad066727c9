// The IDE face: a rail of open projects and, beside it, the workspace view of each, one shown
// at a time. Every activation, close and reorder is saved at once so the next start comes back
// to the same projects.

import { api, escapeHtml, localTarget, type Target } from '../../shared/api.ts';
import { emit, onBus } from '../../shared/bus.ts';
import { confirmDialog, type ConfirmOptions } from '../../shared/dialogs.ts';
import type {
  OpenFlow,
  Project,
  ProjectsShell,
  WelcomeRenderer,
  WorkspaceView,
  WorkspaceViewFactory,
} from '../../shared/frame.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, disposable, runEvery, type Component } from '../../shared/lifetime.ts';
import { badgeText, dropOrder, orderByPaths, projectName, projectParent, samePath, sameTarget } from './paths.ts';
import './projects-shell.css';

/** The back-end calls of the shell; tests pass fakes. */
export interface ShellBackend {
  listRecentWorkspaces(): Promise<unknown>;
  addRecentWorkspace(path: string, target: Target): Promise<unknown>;
  saveOpenProjects(open: { items: Project[]; active: number }): Promise<unknown>;
  unwatchWorkspace(): Promise<unknown>;
}

/** The flows of the add menu. */
export interface AddFlows {
  open: OpenFlow;
  wsl: OpenFlow;
  clone: OpenFlow;
}

/** What the shell is built with. */
export interface ProjectsShellContext {
  /** Called after the last project closed; the caller drops the shell. */
  onEmpty: () => void;
  createWorkspaceView: WorkspaceViewFactory;
  renderWelcome: WelcomeRenderer;
  flows: AddFlows;
  backend?: ShellBackend;
  confirm?: (options: ConfirmOptions) => Promise<boolean>;
}

const defaultBackend: ShellBackend = {
  listRecentWorkspaces: () => api.listRecentWorkspaces(),
  addRecentWorkspace: (path, target) => api.addRecentWorkspace(path, target),
  saveOpenProjects: (open) => api.saveOpenProjects(open),
  unwatchWorkspace: () => api.unwatchWorkspace(),
};

/** The most recent projects the add menu lists. */
export const MAX_MENU_RECENTS = 8;

interface Entry {
  view: WorkspaceView;
  pane: HTMLElement;
}

interface RecentEntry {
  path: string;
  name?: string;
  target?: Target;
}

function readRecents(value: unknown): RecentEntry[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (item): item is RecentEntry => typeof item === 'object' && item !== null && typeof (item as RecentEntry).path === 'string',
  );
}

/** Fills `host` with the rail and the project host. */
export function createProjectsShell(host: HTMLElement, ctx: ProjectsShellContext): ProjectsShell {
  const backend = ctx.backend ?? defaultBackend;
  const confirm = ctx.confirm ?? confirmDialog;
  const bag = new DisposableBag();

  const root = host.appendChild(document.createElement('div'));
  root.className = 'app-shell';
  root.innerHTML =
    // A drawn plus rather than the full-width plus character, which the usual Linux fonts lack.
    `<nav class="projects-rail"><div class="rail-add-wrap"><button type="button" class="rail-add" id="rail-add">${icon('plus', 22)}</button></div>` +
    `<div class="rail-list" id="rail-list"></div></nav><div class="project-host" id="project-host"></div>`;
  bag.add({ dispose: () => root.remove() });
  const addButton = root.querySelector('#rail-add') as HTMLButtonElement;
  const railList = root.querySelector('#rail-list') as HTMLElement;
  const projectHost = root.querySelector('#project-host') as HTMLElement;

  let entries: Entry[] = [];
  let active: number | null = null;
  let focusedPath: string | null = null;
  let homePane: HTMLElement | null = null;
  let homeScreen: Partial<Component> | void = undefined;
  let previousActive: number | null = null;
  let dragged: number | null = null;
  let saveChain: Promise<void> = Promise.resolve();

  // ---- saving ----------------------------------------------------------------------------

  // Saves run one after another, each with the list as it was when it was asked for, so the
  // file always ends with the latest state even when an earlier save fails.
  function save(): void {
    const open = {
      items: entries.map(({ view }) => ({ path: view.path, target: view.target })),
      active: active ?? 0,
    };
    saveChain = saveChain.then(async () => {
      try {
        await backend.saveOpenProjects(open);
        emit('mc:projects-changed');
      } catch (e) {
        console.error('saveOpenProjects', e);
      }
    });
  }

  // ---- rail ------------------------------------------------------------------------------

  function renderRail(): void {
    railList.innerHTML = entries
      .map(({ view }, index) => {
        const { path, target } = view;
        const wsl = target.kind === 'wsl';
        const title =
          `${projectName(path)} — ${path}` + (wsl ? translate('shell.wslSuffix', { distro: target.distro }) : '');
        const classes = ['rail-item'];
        if (index === active) classes.push('active');
        if (focusedPath !== null && samePath(path, focusedPath)) classes.push('focus');
        return (
          `<div class="${classes.join(' ')}" draggable="true" data-idx="${index}" data-path="${escapeHtml(path)}"` +
          ` title="${escapeHtml(title)}"><span class="rail-badge">${escapeHtml(badgeText(path))}</span>` +
          (wsl ? '<span class="rail-wsl">WSL</span>' : '') +
          `<span class="rail-close" data-close="${index}" title="${escapeHtml(translate('shell.closeProject'))}">` +
          `${icon('x', 10)}</span></div>`
        );
      })
      .join('');
  }

  function announceFocus(view: WorkspaceView): void {
    const agentId = view.activeAgentId();
    emit('focus:project', agentId ? { project: view.path, agentId } : { project: view.path });
  }

  // ---- home pane -------------------------------------------------------------------------

  function clearHome(): void {
    try {
      homeScreen?.dispose?.();
    } finally {
      homeScreen = undefined;
      if (homePane) {
        homePane.innerHTML = '';
        homePane.hidden = true;
      }
    }
  }

  function renderHome(): void {
    if (!homePane) return;
    homeScreen?.dispose?.();
    homePane.innerHTML = '';
    homeScreen = ctx.renderWelcome(homePane, {
      onOpenWorkspace: (path, target) => openProject(path, target),
      onSkip: () => {
        clearHome();
        const back = previousActive !== null && previousActive < entries.length ? previousActive : entries.length > 0 ? 0 : null;
        if (back !== null) activate(back);
      },
    });
  }

  function showHome(): void {
    if (active !== null) {
      const current = entries[active];
      current?.view.deactivate();
      if (current) current.pane.hidden = true;
    }
    previousActive = active;
    active = null;
    renderRail();
    if (!homePane) {
      homePane = projectHost.appendChild(document.createElement('div'));
      homePane.className = 'project-pane home-pane';
    }
    homePane.hidden = false;
    renderHome();
  }

  // ---- open, activate, close -------------------------------------------------------------

  function activate(index: number): void {
    const next = entries[index];
    if (!next || index === active) return;
    clearHome();
    if (active !== null) {
      const current = entries[active];
      current?.view.deactivate();
      if (current) current.pane.hidden = true;
    }
    active = index;
    next.pane.hidden = false;
    next.view.activate();
    renderRail();
    save();
    announceFocus(next.view);
  }

  function indexOfPath(path: string): number {
    return entries.findIndex(({ view }) => samePath(view.path, path));
  }

  function openProject(path: string, target: Target = localTarget): void {
    const existing = entries.findIndex(({ view }) => samePath(view.path, path) && sameTarget(view.target, target));
    if (existing >= 0) {
      activate(existing);
      return;
    }
    const pane = projectHost.appendChild(document.createElement('div'));
    pane.className = 'project-pane';
    pane.hidden = true;
    const view = ctx.createWorkspaceView(pane, path, target, { onHome: showHome });
    entries.push({ view, pane });
    activate(entries.length - 1);
  }

  function close(entry: Entry): void {
    const index = entries.indexOf(entry);
    if (index < 0) return;
    entries.splice(index, 1);
    try {
      entry.view.dispose();
    } catch (e) {
      // The project is closed all the same: a view that failed to clean up must not leave the
      // rail, the saved list and the folder watch behind.
      console.error('closeProject', e);
    }
    entry.pane.remove();
    if (entries.length === 0) {
      active = null;
      renderRail();
      save();
      backend.unwatchWorkspace().catch((e: unknown) => console.error('unwatchWorkspace', e));
      ctx.onEmpty();
      return;
    }
    if (active === index) {
      active = null;
      activate(Math.min(index, entries.length - 1));
      return;
    }
    if (active !== null && index < active) active -= 1;
    if (previousActive !== null && index < previousActive) previousActive -= 1;
    renderRail();
    save();
  }

  async function closeWithConfirmation(entry: Entry): Promise<void> {
    const sessions = entry.view.sessionCount();
    const confirmed = await confirm({
      title: translate('mc.proj.closeConfirm.title', { project: projectName(entry.view.path) }),
      message:
        sessions > 0
          ? translate('mc.proj.closeConfirm.msgAgents', { count: sessions })
          : translate('mc.proj.closeConfirm.msg'),
      okLabel: translate('shell.closeProject'),
      danger: true,
    });
    if (confirmed && entries.includes(entry) && !bag.disposed) close(entry);
  }

  function reorderProjects(paths: readonly string[]): void {
    const activeEntry = active !== null ? entries[active] : undefined;
    entries = orderByPaths(entries, paths, (entry) => entry.view.path);
    if (activeEntry) active = entries.indexOf(activeEntry);
    renderRail();
    save();
  }

  // ---- rail events -----------------------------------------------------------------------

  const itemOf = (event: Event): HTMLElement | null =>
    (event.target instanceof Element ? event.target.closest('.rail-item') : null) as HTMLElement | null;

  bag.listen(railList, 'click', (event) => {
    const mark = event.target instanceof Element ? event.target.closest('.rail-close') : null;
    if (mark) {
      event.stopPropagation();
      const entry = entries[Number((mark as HTMLElement).dataset.close)];
      if (entry) void closeWithConfirmation(entry);
      return;
    }
    const item = itemOf(event);
    if (item) activate(Number(item.dataset.idx));
  });

  function clearDragMarks(): void {
    for (const element of Array.from(railList.querySelectorAll('.dragging, .drop-target'))) {
      element.classList.remove('dragging', 'drop-target');
    }
  }

  bag.listen(railList, 'dragstart', (event) => {
    const item = itemOf(event);
    if (!item) return;
    dragged = Number(item.dataset.idx);
    item.classList.add('dragging');
    if (event.dataTransfer) {
      event.dataTransfer.effectAllowed = 'move';
      event.dataTransfer.setData('text/plain', item.dataset.path ?? '');
    }
  });
  bag.listen(railList, 'dragover', (event) => {
    if (dragged === null) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
    const item = itemOf(event);
    for (const element of Array.from(railList.querySelectorAll('.drop-target'))) {
      if (element !== item) element.classList.remove('drop-target');
    }
    if (item && Number(item.dataset.idx) !== dragged) item.classList.add('drop-target');
  });
  bag.listen(railList, 'drop', (event) => {
    if (dragged === null) return;
    event.preventDefault();
    const item = itemOf(event);
    // A drop beside the items counts as a drop on the last project.
    const target = item ? Number(item.dataset.idx) : entries.length - 1;
    const from = dragged;
    dragged = null;
    clearDragMarks();
    const order = dropOrder(entries, from, target);
    if (order.every((entry, index) => entry === entries[index])) return;
    reorderProjects(order.map((entry) => entry.view.path));
    emit('mc:projects-changed');
  });
  bag.listen(railList, 'dragend', () => {
    dragged = null;
    clearDragMarks();
  });

  // ---- add menu --------------------------------------------------------------------------

  let menu: HTMLElement | null = null;
  let menuRequest = 0;
  let menuOpening = false;
  let removeOutsideListener: (() => void) | null = null;

  function closeMenu(): void {
    menuRequest += 1;
    menuOpening = false;
    removeOutsideListener?.();
    removeOutsideListener = null;
    menu?.remove();
    menu = null;
  }
  bag.add({ dispose: closeMenu });

  async function runFlow(flow: OpenFlow): Promise<void> {
    const project = await flow();
    if (project && !bag.disposed) openProject(project.path, project.target);
  }

  async function openRecent(entry: RecentEntry): Promise<void> {
    const target = entry.target ?? localTarget;
    try {
      await backend.addRecentWorkspace(entry.path, target);
    } catch (e) {
      console.error('addRecentWorkspace', e);
    }
    if (!bag.disposed) openProject(entry.path, target);
  }

  async function openMenu(): Promise<void> {
    const request = ++menuRequest;
    menuOpening = true;
    let recents: RecentEntry[] = [];
    try {
      recents = readRecents(await backend.listRecentWorkspaces());
    } catch (e) {
      console.error('listRecentWorkspaces', e);
    }
    if (request !== menuRequest || bag.disposed) return;
    menuOpening = false;
    const shown = recents.filter((recent) => indexOfPath(recent.path) < 0).slice(0, MAX_MENU_RECENTS);
    const item = (act: string, iconName: string, key: string): string =>
      `<div class="rail-menu-item" data-act="${act}">${icon(iconName, 14)}<span>${escapeHtml(translate(key))}</span></div>`;
    let html =
      item('open', 'folder', 'shell.menu.open') +
      item('wsl', 'terminal', 'shell.menu.openWsl') +
      item('clone', 'copy', 'shell.menu.clone');
    if (shown.length > 0) {
      html += `<div class="rail-menu-sep"></div><div class="rail-menu-head">${escapeHtml(translate('shell.menu.recents'))}</div>`;
      html += shown
        .map(
          (recent, index) =>
            `<div class="rail-menu-item rail-menu-recent" data-recent="${index}" title="${escapeHtml(recent.path)}">` +
            `${icon('folder', 14)}<span class="rail-menu-recent-name">${escapeHtml(recent.name || projectName(recent.path))}</span>` +
            `<span class="rail-menu-recent-path">${escapeHtml(projectParent(recent.path))}</span></div>`,
        )
        .join('');
    }
    const element = document.createElement('div');
    element.className = 'rail-menu';
    element.innerHTML = html;
    const box = addButton.getBoundingClientRect();
    element.style.left = `${box.right + 6}px`;
    element.style.top = `${box.top}px`;
    document.body.appendChild(element);
    menu = element;

    element.addEventListener('click', (event) => {
      const chosen = event.target instanceof Element ? (event.target.closest('.rail-menu-item') as HTMLElement | null) : null;
      if (!chosen) return;
      closeMenu();
      if (chosen.dataset.recent !== undefined) {
        const recent = shown[Number(chosen.dataset.recent)];
        if (recent) void openRecent(recent);
        return;
      }
      const flow = { open: ctx.flows.open, wsl: ctx.flows.wsl, clone: ctx.flows.clone }[chosen.dataset.act ?? ''];
      if (flow) void runFlow(flow);
    });
    // Installed on the next turn, so the click that opened the menu does not close it.
    const timer = setTimeout(() => {
      const outside = (event: MouseEvent): void => {
        if (menu && !menu.contains(event.target as Node)) closeMenu();
      };
      document.addEventListener('click', outside);
      removeOutsideListener = () => document.removeEventListener('click', outside);
    }, 0);
    removeOutsideListener = () => clearTimeout(timer);
  }

  bag.listen(addButton, 'click', (event) => {
    event.stopPropagation();
    if (menu || menuOpening) {
      closeMenu();
      return;
    }
    void openMenu();
  });

  // ---- bus and labels --------------------------------------------------------------------

  bag.add(
    disposable(
      onBus('focus:project', (focus) => {
        const project = focus?.project;
        if (typeof project !== 'string' || (focusedPath !== null && samePath(project, focusedPath))) return;
        focusedPath = project;
        renderRail();
      }),
    ),
  );

  function rerenderLabels(): void {
    addButton.title = translate('shell.newProject');
    renderRail();
    if (homePane && !homePane.hidden) renderHome();
    for (const { view } of entries) view.rerenderLabels();
  }

  // ---- operations ------------------------------------------------------------------------

  const entryOf = (path: string): Entry | undefined => entries[indexOfPath(path)];
  const activeEntry = (): Entry | undefined => (active !== null ? entries[active] : undefined);

  addButton.title = translate('shell.newProject');
  renderRail();

  return {
    openProject,
    restore(items, activeIndex) {
      for (const item of items) openProject(item.path, item.target ?? localTarget);
      if (entries.length > 0) activate(Math.min(Math.max(0, Math.trunc(activeIndex) || 0), entries.length - 1));
    },
    focusAgent(path, agentId) {
      const index = indexOfPath(path);
      const entry = entries[index];
      if (!entry) return false;
      activate(index);
      const found = entry.view.focusAgent(agentId);
      emit('focus:project', { project: entry.view.path, agentId });
      return found;
    },
    focusProject(path) {
      const index = indexOfPath(path);
      const entry = entries[index];
      if (!entry) return false;
      activate(index);
      announceFocus(entry.view);
      return true;
    },
    activeAgentId: () => activeEntry()?.view.activeAgentId() ?? null,
    activeProjectPath: () => activeEntry()?.view.path ?? null,
    hasActiveProject: () => activeEntry() !== undefined,
    newAgent(path, provider, prompt, submit) {
      const entry = entryOf(path);
      if (!entry) return false;
      entry.view.newSession(provider, prompt, submit);
      return true;
    },
    openRouter(path) {
      const entry = entryOf(path);
      if (!entry) return false;
      entry.view.openRouter();
      return true;
    },
    resumeSession(path, first, second) {
      const entry = entryOf(path);
      if (!entry) return false;
      entry.view.resumeSession(first, second);
      return true;
    },
    closeAgent: (path, sessionId) => entryOf(path)?.view.closeSession(sessionId) ?? false,
    mountAgentView: (path, first, second, third) => entryOf(path)?.view.mountAgentView(first, second, third) ?? false,
    unmountAgentView(path, first) {
      entryOf(path)?.view.unmountAgentView(first);
    },
    closeProjectByPath(path) {
      const entry = entryOf(path);
      if (!entry) return false;
      close(entry);
      return true;
    },
    reorderProjects,
    newTerminalInActive() {
      activeEntry()?.view.newTerminal();
    },
    closeActiveAgentInActive: () => activeEntry()?.view.closeActiveSession() ?? false,
    toggleTerminalInActive() {
      activeEntry()?.view.toggleTerminal();
    },
    rerenderLabels,
    dispose() {
      // Every view is disposed, and the shell's own parts after them, even when one throws.
      const closing = entries.splice(0);
      runEvery([clearHome, ...closing.map(({ view }) => () => view.dispose()), () => bag.dispose()]);
    },
  };
}
