// The views the controller composes. The welcome screen, the open flows, the settings modal,
// the recurring-task views, the memory modal and the usage dialog are wired in here.

import { createMcpTab } from '../views/memory/mcp-tab.ts';
import { openMemoryModal as openMemoryModalView } from '../views/memory/memory-modal.ts';
import { renderVaultTab } from '../views/memory/vault-tab.ts';

export { cloneRepoFlow, openFolderFlow, openWslFolderFlow } from '../shared/open-flows.ts';
export { openSettingsModal } from '../views/settings/settings-modal.ts';
export { renderWelcome } from '../views/welcome/welcome.ts';
export { mountSchedulePanel, mountScheduleStrip, openHeartbeatSettings, openScheduleEditor } from '../views/schedules/index.ts';
export { asScheduleViews, bindScheduleActions, renderScheduleStrip } from '../views/schedules/schedule-rows.ts';
export { openUsageModal } from '../views/usage/usage-modal.ts';

/** The memory modal with its vault and MCP servers tabs. */
export const openMemoryModal: typeof openMemoryModalView = (path, reopen, target, options = {}) =>
  openMemoryModalView(path, reopen, target, {
    renderVaultTab: (body, project) => renderVaultTab(body, project),
    renderMcpTab: (body, project) => createMcpTab(body, project),
    ...options,
  });

