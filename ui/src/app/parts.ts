// The views the controller composes. The welcome screen, the open flows, the settings modal,
// the recurring-task views, the memory modal and the usage dialog are wired in here.

export { cloneRepoFlow, openFolderFlow, openWslFolderFlow } from '../shared/open-flows.ts';
export { openSettingsModal } from '../views/settings/settings-modal.ts';
export { renderWelcome } from '../views/welcome/welcome.ts';
export { openMemoryModal } from '../views/memory/memory-modal.ts';
export { mountSchedulePanel, mountScheduleStrip, openHeartbeatSettings, openScheduleEditor } from '../views/schedules/index.ts';
export { asScheduleViews, bindScheduleActions, renderScheduleStrip } from '../views/schedules/schedule-rows.ts';
export { openUsageModal } from '../views/usage/usage-modal.ts';
