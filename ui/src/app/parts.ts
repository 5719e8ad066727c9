// The views the controller composes. The welcome screen, the open flows and the settings
// modal are wired in here; the usage dashboard comes later.

import { confirmDialog } from '../shared/dialogs.ts';
import { translate } from '../shared/i18n.ts';

export { cloneRepoFlow, openFolderFlow, openWslFolderFlow } from '../shared/open-flows.ts';
export { openSettingsModal } from '../views/settings/settings-modal.ts';
export { renderWelcome } from '../views/welcome/welcome.ts';

/** The usage dashboard arrives with its own subsystem; until then its button says so. */
export function openUsageModal(project: string | null): void {
  void project;
  void confirmDialog({
    title: translate('usage.title'),
    message: translate('usage.placeholder'),
    okLabel: translate('common.close'),
  });
}
