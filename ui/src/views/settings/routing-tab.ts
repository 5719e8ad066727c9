// The routing tab of the settings modal. Routing has no settings page in this version yet:
// the tab says so instead of showing fields that would change nothing.

import { escapeHtml } from '../../shared/api.ts';
import { translate } from '../../shared/i18n.ts';

/** Fills `area` with the routing settings' place. */
export function renderRoutingTab(area: HTMLElement): void {
  area.innerHTML = `<div class="routing-placeholder muted">${escapeHtml(translate('routing.unavailable'))}</div>`;
}
