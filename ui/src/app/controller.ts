// The application controller: owns the root element, the projects shell, the welcome screen
// and Mission Control, and routes the page's bus between them.

import { localTarget, type Target } from '../shared/api.ts';
import { onBus, type Focus } from '../shared/bus.ts';
import type {
  MissionControl,
  ProjectsShell,
  WelcomeRenderer,
  WorkspaceViewFactory,
} from '../shared/frame.ts';
import type { Component } from '../shared/lifetime.ts';
import type { AddFlows, ProjectsShellContext } from '../views/projects/projects-shell.ts';

/** The views the controller composes; main passes the real ones, tests pass fakes. */
export interface ControllerParts {
  renderWelcome: WelcomeRenderer;
  flows: AddFlows;
  createWorkspaceView: WorkspaceViewFactory;
  createProjectsShell: (host: HTMLElement, ctx: ProjectsShellContext) => ProjectsShell;
  createMissionControl: (container: HTMLElement, getShell: () => ProjectsShell | null) => MissionControl;
}

/** The controller's operations. */
export interface AppController {
  getMissionControl(): MissionControl;
  toggleMissionControl(): void;
  ensureProjectsShell(): ProjectsShell;
  showWelcome(): void;
  openProjectTab(path: string, target?: Target): void;
  /** The projects shell, or null while the welcome screen is shown. */
  shell(): ProjectsShell | null;
  /** The last focus announced on the bus. */
  lastFocus(): Focus | null;
  /** Relabels every part after a locale change. */
  relabel(): void;
  dispose(): void;
}

/** Builds the controller over `root` (the element with id "app"). */
export function createAppController(root: HTMLElement, parts: ControllerParts): AppController {
  let shell: ProjectsShell | null = null;
  let welcome: Partial<Component> | void = undefined;
  let welcomeShown = false;
  let missionControl: MissionControl | null = null;
  let focus: Focus | null = null;
  const unsubscribe: (() => void)[] = [];

  function dropWelcome(): void {
    if (!welcomeShown) return;
    welcomeShown = false;
    try {
      welcome?.dispose?.();
    } finally {
      welcome = undefined;
      root.innerHTML = '';
    }
  }

  function dropShell(): void {
    const current = shell;
    shell = null;
    current?.dispose();
    root.innerHTML = '';
  }

  function getMissionControl(): MissionControl {
    missionControl ??= parts.createMissionControl(document.body, () => shell);
    return missionControl;
  }

  function ensureProjectsShell(): ProjectsShell {
    if (shell) return shell;
    dropWelcome();
    shell = parts.createProjectsShell(root, {
      onEmpty: showWelcome,
      createWorkspaceView: parts.createWorkspaceView,
      renderWelcome: parts.renderWelcome,
      flows: parts.flows,
    });
    return shell;
  }

  function renderWelcome(): void {
    welcome?.dispose?.();
    root.innerHTML = '';
    welcomeShown = true;
    welcome = parts.renderWelcome(root, {
      onOpenWorkspace: (path, target) => openProjectTab(path, target),
      onSkip: () => {
        ensureProjectsShell();
      },
    });
  }

  function showWelcome(): void {
    dropShell();
    renderWelcome();
  }

  function openProjectTab(path: string, target: Target = localTarget): void {
    ensureProjectsShell().openProject(path, target);
  }

  // Requests from Mission Control act on the projects shell; without one they do nothing,
  // except opening a project, which creates it.
  const withShell =
    <T>(handle: (shell: ProjectsShell, detail: T) => void) =>
    (detail: T): void => {
      if (shell && detail) handle(shell, detail);
    };
  unsubscribe.push(
    onBus('focus:project', (detail) => {
      if (detail && typeof detail.project === 'string') focus = { ...detail };
    }),
    onBus('mc:visibility', (visible) => {
      root.hidden = visible === true;
    }),
    onBus('mc:focus-agent', withShell((s, d) => s.focusAgent(d.project, d.id))),
    onBus('mc:new-agent', withShell((s, d) => s.newAgent(d.project, d.provider, d.prompt, d.submit))),
    onBus('mc:open-router', withShell((s, d) => s.openRouter(d.project))),
    onBus('mc:close-agent', withShell((s, d) => s.closeAgent(d.project, d.id))),
    onBus('mc:close-project', withShell((s, d) => s.closeProjectByPath(d.project))),
    onBus('mc:reorder-projects', withShell((s, d) => s.reorderProjects(Array.isArray(d.order) ? d.order : []))),
    onBus('mc:open-project', (detail) => {
      if (detail && typeof detail.path === 'string') openProjectTab(detail.path, detail.target ?? localTarget);
    }),
  );

  // The mouse side buttons never navigate the page: back brings Mission Control up, forward
  // returns to the IDE.
  const onMouseDown = (event: MouseEvent): void => {
    if (event.button === 3 || event.button === 4) event.preventDefault();
  };
  const onMouseUp = (event: MouseEvent): void => {
    if (event.button !== 3 && event.button !== 4) return;
    event.preventDefault();
    getMissionControl().setVisible(event.button === 3);
  };
  window.addEventListener('mousedown', onMouseDown, true);
  window.addEventListener('mouseup', onMouseUp, true);
  unsubscribe.push(
    () => window.removeEventListener('mousedown', onMouseDown, true),
    () => window.removeEventListener('mouseup', onMouseUp, true),
  );

  return {
    getMissionControl,
    toggleMissionControl() {
      const mc = getMissionControl();
      mc.setVisible(!mc.isVisible());
    },
    ensureProjectsShell,
    showWelcome,
    openProjectTab,
    shell: () => shell,
    lastFocus: () => focus,
    relabel() {
      missionControl?.rerender();
      if (shell) shell.rerenderLabels();
      else if (welcomeShown) renderWelcome();
    },
    dispose() {
      for (const undo of unsubscribe.splice(0)) undo();
      dropWelcome();
      dropShell();
      missionControl?.dispose();
      missionControl = null;
    },
  };
}
