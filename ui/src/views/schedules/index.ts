// What other views use of the recurring tasks: the strip of a project's tasks (Mission
// Control), the rows of the workspace's panel, the editor and the scheduler's settings.

import './schedules.css';
import { api, escapeHtml, on } from '../../shared/api.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { openScheduleEditor } from './schedule-editor.ts';
import { openHeartbeatSettings, openScheduleInfo } from './schedule-modals.ts';
import {
  asScheduleViews,
  bindScheduleActions,
  pageActionParts,
  renderSchedulePanel,
  renderScheduleStrip,
  setScheduleActionParts,
  type ScheduleHandlers,
  type ScheduleView,
} from './schedule-rows.ts';

export { openHeartbeatSettings, openScheduleEditor, openScheduleInfo };
export { heartbeatErrorText } from './schedule-rows.ts';

setScheduleActionParts(pageActionParts(openScheduleEditor, openScheduleInfo));

/** The host's side of a list of rows: what a row's report and run-now failures do. */
export interface ScheduleListOptions {
  openReport?: (path: string) => void;
  toast?: (text: string) => void;
  /** Lists the tasks; the page's command by default. */
  listSchedules?: () => Promise<unknown>;
  /** Subscribes to a back-end event; the page's by default. */
  listen?: (name: string, listener: (payload: unknown) => void) => () => void;
}

/** A mounted list of a project's tasks. */
export interface ScheduleList {
  /** Reloads the tasks and redraws them. */
  refresh(): Promise<void>;
  rerenderLabels(): void;
  dispose(): void;
}

/** The "new recurring task" button of `project`, for a host to place next to the rows. */
export function newScheduleButton(project: string, className = 'hb-new'): string {
  return (
    `<button type="button" class="${className}" data-hb-new="${escapeHtml(project)}" title="${escapeHtml(translate('hb.newTitle'))}">` +
    `${icon('plus', 12)}<span>${escapeHtml(translate('hb.newTitle'))}</span></button>`
  );
}

function mountList(
  host: HTMLElement,
  draw: (views: ScheduleView[]) => string,
  options: ScheduleListOptions,
): ScheduleList {
  const listSchedules = options.listSchedules ?? (() => api.hbListSchedules());
  const listen = options.listen ?? on;
  let views: ScheduleView[] = [];
  let disposed = false;
  let generation = 0;
  async function refresh(): Promise<void> {
    const mine = ++generation;
    let next: ScheduleView[] = [];
    try {
      next = asScheduleViews(await listSchedules());
    } catch {
      // A failed reload shows the list as empty.
    }
    // An older answer arriving after a newer one must not draw over it.
    if (disposed || mine !== generation) return;
    views = next;
    host.innerHTML = draw(views);
  }
  const handlers: ScheduleHandlers = {
    refresh: () => void refresh(),
    openReport: options.openReport ?? ((path) => void api.revealInExplorer(path).catch(() => {})),
    toast: options.toast ?? ((text) => window.alert(text)),
  };
  const unbind = bindScheduleActions(host, handlers);
  const unlisten = listen('hb:changed', () => void refresh());
  void refresh();
  return {
    refresh,
    rerenderLabels: () => {
      if (!disposed) host.innerHTML = draw(views);
    },
    dispose() {
      disposed = true;
      unbind();
      unlisten();
      host.innerHTML = '';
    },
  };
}

/** Fills `host` with the compact strip of `project`'s tasks (nothing when it has none) and,
 *  unless `withNewButton` is false, the button that creates one. Redraws on every change. */
export function mountScheduleStrip(
  host: HTMLElement,
  project: string,
  options: ScheduleListOptions & { withNewButton?: boolean } = {},
): ScheduleList {
  const withNew = options.withNewButton !== false;
  return mountList(host, (views) => renderScheduleStrip(project, views) + (withNew ? newScheduleButton(project) : ''), options);
}

/** Fills `host` with the rows of the workspace panel of `project`. */
export function mountSchedulePanel(host: HTMLElement, project: string, options: ScheduleListOptions = {}): ScheduleList {
  return mountList(host, (views) => renderSchedulePanel(views, project), options);
}
