// The views the controller composes. The welcome screen, the open flows, the settings modal,
// the recurring-task views and the memory modal are wired in here; the usage dashboard comes
// later.

import { confirmDialog } from '../shared/dialogs.ts';
import { translate } from '../shared/i18n.ts';

export { cloneRepoFlow, openFolderFlow, openWslFolderFlow } from '../shared/open-flows.ts';
export { openSettingsModal } from '../views/settings/settings-modal.ts';
export { renderWelcome } from '../views/welcome/welcome.ts';
export { openMemoryModal } from '../views/memory/memory-modal.ts';
export { mountSchedulePanel, mountScheduleStrip, openHeartbeatSettings, openScheduleEditor } from '../views/schedules/index.ts';
export { asScheduleViews, bindScheduleActions, renderScheduleStrip } from '../views/schedules/schedule-rows.ts';

/** The usage dashboard arrives with its own subsystem; until then its button says so. */
export function openUsageModal(project: string | null): void {
  void project;
  void confirmDialog({
    title: translate('usage.title'),
    message: translate('usage.placeholder'),
    okLabel: translate('common.close'),
  });
}
