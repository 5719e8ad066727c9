// The page's entry: the theme is applied as theme.ts loads, then the controller is built and
// the boot sequence runs once.

import { boot } from './app/boot.ts';
import { createAppController } from './app/controller.ts';
import {
  asScheduleViews,
  bindScheduleActions,
  cloneRepoFlow,
  mountSchedulePanel,
  openFolderFlow,
  openHeartbeatSettings,
  openMemoryModal,
  openScheduleEditor,
  openSettingsModal,
  openUsageModal,
  openWslFolderFlow,
  renderScheduleStrip,
  renderWelcome,
} from './app/parts.ts';
import { api } from './shared/api.ts';
import { initLocale, onLocaleChange } from './shared/i18n.ts';
import './shared/theme.ts';
import { createMissionControl } from './views/mission/mission-control.ts';
import { createProjectsShell } from './views/projects/projects-shell.ts';
import { renderRoutingTab } from './views/settings/routing-tab.ts';
import { startTopBar, type StartedTopBar } from './views/topbar/topbar.ts';
import { createTerminalPanel } from './views/workspace/terminal-panel.ts';
import { createWorkspaceView } from './views/workspace/workspace-view.ts';

function appRoot(): HTMLElement {
  const existing = document.getElementById('app');
  if (existing) return existing;
  const created = document.createElement('div');
  created.id = 'app';
  document.body.appendChild(created);
  return created;
}

const controller = createAppController(appRoot(), {
  renderWelcome,
  flows: { open: openFolderFlow, wsl: () => openWslFolderFlow(), clone: cloneRepoFlow },
  createWorkspaceView: (pane, path, target, callbacks) =>
    createWorkspaceView(pane, path, target, callbacks, {
      mountSchedulePanel,
      openScheduleEditor: (project, afterSave, projectTarget) => void openScheduleEditor(project, null, afterSave, projectTarget),
      openMemoryModal: (project, resume, projectTarget) => void openMemoryModal(project, resume, projectTarget),
    }),
  createProjectsShell,
  // The pieces other views lend Mission Control.
  createMissionControl: (container, getShell) =>
    createMissionControl(container, getShell, {
      renderRoutingTab,
      flows: { open: openFolderFlow, wsl: () => openWslFolderFlow(), clone: cloneRepoFlow },
      // The strip is drawn from the schedules Mission Control holds; its buttons are wired on
      // its host, which goes away with the next drawing of the wall.
      renderScheduleStrip: (host, project, schedules, refresh) => {
        host.innerHTML = renderScheduleStrip(project, asScheduleViews(schedules));
        bindScheduleActions(host, {
          refresh,
          openReport: (path) => void api.revealInExplorer(path).catch(() => {}),
          toast: (text) => window.alert(text),
        });
      },
      openScheduleEditor: (project, afterSave, target) => void openScheduleEditor(project, null, afterSave, target),
      openHeartbeatSettings: (afterSave) => void openHeartbeatSettings(afterSave),
      openMemoryModal: (project, resume, target) => void openMemoryModal(project, resume, target),
      // The side pane's shells are the workspace's tabbed panel.
      createTerminalPanel,
    }),
});

let topBar: StartedTopBar | null = null;
let stopRelabel: () => void = () => {};

/** Boot's run, for whoever needs to wait for it (tests). */
export const booted = boot({
  initLocale,
  onLocaleChange: (handler) => (stopRelabel = onLocaleChange(handler)),
  ptyKillAll: () => api.ptyKillAll(),
  startTopBar: () => {
    topBar = startTopBar({
      getMissionControl: controller.getMissionControl,
      toggleMissionControl: controller.toggleMissionControl,
      lastFocus: controller.lastFocus,
      shell: controller.shell,
      openUsageModal,
      openSettingsModal: () => void openSettingsModal(),
    });
  },
  listOpenProjects: () => api.listOpenProjects(),
  controller,
});

/** Takes the whole page down, listeners included. The window never does; tests load the
 *  page several times in one document. */
export function disposePage(): void {
  stopRelabel();
  topBar?.dispose();
  controller.dispose();
}
