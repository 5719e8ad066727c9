// The views the controller composes. The welcome screen, the open flows and the settings
// modal are wired in here; the usage dashboard and the workspace's full page come later.

import type { OpenFlow, WelcomeRenderer } from '../shared/frame.ts';
import { confirmDialog } from '../shared/dialogs.ts';
import { translate } from '../shared/i18n.ts';

// ---- SEAM: welcome screen, open flows, settings modal -----------------------------------
// These are built beside the frame and plug in here. Until they land the page shows an empty
// IDE face and says so on the console instead of pretending they work.
function notWiredYet(name: string): void {
  console.warn(`[frame] ${name} is not wired in yet`);
}
export const renderWelcome: WelcomeRenderer = () => notWiredYet('the welcome screen');
const flowNotWired =
  (name: string): OpenFlow =>
  async () => {
    notWiredYet(name);
    return null;
  };
export const openFolderFlow = flowNotWired('openFolderFlow');
export const cloneRepoFlow = flowNotWired('cloneRepoFlow');
export const openWslFolderFlow = flowNotWired('openWslFolderFlow');
export function openSettingsModal(): void {
  notWiredYet('the settings modal');
}
// ---- end of SEAM ------------------------------------------------------------------------

/** The usage dashboard arrives with its own subsystem; until then its button says so. */
export function openUsageModal(project: string | null): void {
  void project;
  void confirmDialog({
    title: translate('usage.title'),
    message: translate('usage.placeholder'),
    okLabel: translate('common.close'),
  });
}
