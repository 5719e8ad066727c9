// Mission Control's face in its first form: the two sections the top bar switches between,
// each saying what comes later; the settings section already holds the language picker.
// It keeps the interface the controller and the top bar drive.

import { escapeHtml } from '../../shared/api.ts';
import { emit } from '../../shared/bus.ts';
import type { MissionControl, MissionSection, ProjectsShell } from '../../shared/frame.ts';
import { translate } from '../../shared/i18n.ts';
import { bindLanguagePicker, renderLanguagePicker } from '../../shared/language-picker.ts';
import './mission-control.css';

/** The id of Mission Control's language select. */
export const MC_LANGUAGE_SELECT_ID = 'mc-lang-select';

/** Builds the page hidden inside `container`. `getShell` gives the current projects shell,
 *  which the full dashboard will list; the first form does not need it yet. */
export function createMissionControl(
  container: HTMLElement,
  getShell: () => ProjectsShell | null,
): MissionControl & { readonly el: HTMLElement } {
  void getShell;
  const page = container.appendChild(document.createElement('div'));
  page.className = 'mc-page';
  page.hidden = true;
  let visible = false;
  let section: MissionSection = 'wall';
  let unbindPicker: () => void = () => {};

  function draw(): void {
    unbindPicker();
    const label = translate(section === 'settings' ? 'mc.tabs.settings' : 'mc.tabs.wall');
    page.innerHTML =
      `<div class="mc-placeholder" data-section="${section}">` +
      `<div class="mc-placeholder-title">${escapeHtml(translate('mc.tabs.mc'))} · ${escapeHtml(label)}</div>` +
      `<p class="mc-placeholder-text">${escapeHtml(translate(`mc.placeholder.${section}`))}</p>` +
      (section === 'settings' ? renderLanguagePicker(MC_LANGUAGE_SELECT_ID) : '') +
      `</div>`;
    unbindPicker = bindLanguagePicker(page, MC_LANGUAGE_SELECT_ID);
    if (visible) emit('mc:section', section);
  }

  function setVisible(next: boolean): void {
    if (next === visible) return;
    visible = next;
    page.hidden = !next;
    emit('mc:visibility', next);
    if (next) draw();
  }

  draw();
  return {
    el: page,
    setVisible,
    isVisible: () => visible,
    showSection(next) {
      section = next === 'settings' ? 'settings' : 'wall';
      if (visible) draw();
      else setVisible(true);
    },
    rerender: draw,
    dispose() {
      unbindPicker();
      page.remove();
    },
  };
}
