// The tabbed area of plain shells at the bottom of a project's right column (and under the
// agent in Mission Control's side pane). Each tab owns a host element and, once its shell has
// started, a terminal widget; hiding the panel keeps every shell running, disposing it ends
// them all.

import { escapeHtml, localTarget, on, type Target } from '../../shared/api.ts';
import { translate, translateError } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, disposable, runEvery, type Component } from '../../shared/lifetime.ts';
import { createShellTerminal, type ShellTerminalOptions, type TerminalWidget } from '../../shared/terminal.ts';
import './terminal-panel.css';

/** What the panel needs besides its host; tests pass fakes. */
export interface TerminalPanelOptions {
  onHide?: () => void;
  /** Starts a new shell when the last running one exits, so that the panel always offers one. */
  restartAfterLastExit?: boolean;
  /** Starts a shell widget in a tab's host. */
  startShell?: (host: HTMLElement, options: ShellTerminalOptions) => Promise<TerminalWidget>;
  /** Subscribes to a back-end event. */
  listen?: (name: string, listener: (payload: unknown) => void) => () => void;
  /** A fresh session id. */
  newId?: () => string;
}

/** The operations the workspace view uses. */
export interface TerminalPanel extends Component {
  newTerminal(): void;
  count(): number;
  fit(): void;
}

interface Tab {
  id: string;
  number: number;
  host: HTMLElement;
  widget: TerminalWidget | null;
  dead: boolean;
  /** Closed by the user (or the panel disposed) while its shell was still starting. */
  closed: boolean;
  /** The start failed with `error`. */
  failed: boolean;
  error: unknown;
}

/** Fills `host` with the terminal panel of the project at `projectPath`. */
export function createTerminalPanel(
  host: HTMLElement,
  projectPath: string,
  target: Target = localTarget,
  options: TerminalPanelOptions = {},
): TerminalPanel {
  const startShell = options.startShell ?? createShellTerminal;
  const listen = options.listen ?? on;
  const newId = options.newId ?? (() => crypto.randomUUID());
  const bag = new DisposableBag();
  const tabs: Tab[] = [];
  let activeId: string | null = null;
  let opened = 0;

  const root = host.appendChild(document.createElement('div'));
  root.className = 'term-panel';
  root.innerHTML =
    '<div class="term-tabs"><div class="term-tablist" id="term-tablist"></div>' +
    // A drawn plus rather than the full-width plus character, which the usual Linux fonts lack.
    `<div class="term-actions"><button type="button" class="term-act" id="term-add">${icon('plus', 14)}</button>` +
    `<button type="button" class="hbtn hbtn-hide" id="term-hide">${icon('x', 12)}</button></div></div>` +
    '<div class="term-stack" id="term-stack"></div>';
  bag.add(disposable(() => root.remove()));
  const tablist = root.querySelector('.term-tablist') as HTMLElement;
  const stack = root.querySelector('.term-stack') as HTMLElement;
  const addButton = root.querySelector('.term-act') as HTMLElement;
  const hideButton = root.querySelector('.hbtn-hide') as HTMLElement;

  function labelButtons(): void {
    addButton.setAttribute('title', translate('term.new'));
    hideButton.setAttribute('title', translate('term.hideTitle'));
  }

  function drawTabs(): void {
    tablist.innerHTML = tabs
      .map((tab) => {
        const classes = ['term-tab', tab.id === activeId ? 'active' : '', tab.dead ? 'dead' : ''].filter(Boolean).join(' ');
        return (
          `<div class="${classes}" data-id="${escapeHtml(tab.id)}">` +
          `<span class="term-tab-icon">${icon(tab.dead ? 'x' : 'chevron-right', 11)}</span>` +
          `<span class="term-tab-label">${escapeHtml(translate('term.tabLabel', { n: tab.number }))}</span>` +
          `<span class="term-tab-close" data-close="${escapeHtml(tab.id)}" title="${escapeHtml(translate('common.close'))}">` +
          `${icon('x', 11)}</span></div>`
        );
      })
      .join('');
  }

  function drawError(tab: Tab): void {
    tab.host.innerHTML =
      `<div class="term-error">${escapeHtml(translate('term.startFailed', { error: translateError(tab.error) }))}</div>`;
  }

  function showActiveHost(): void {
    for (const tab of tabs) tab.host.style.display = tab.id === activeId ? '' : 'none';
  }

  function activate(id: string): void {
    const tab = tabs.find((t) => t.id === id);
    if (!tab) return;
    activeId = id;
    showActiveHost();
    drawTabs();
    tab.widget?.fit();
    tab.widget?.focus();
  }

  function newTerminal(): void {
    if (bag.disposed) return;
    opened += 1;
    const tabHost = stack.appendChild(document.createElement('div'));
    tabHost.className = 'term-termhost';
    const tab: Tab = { id: newId(), number: opened, host: tabHost, widget: null, dead: false, closed: false, failed: false, error: null };
    tabs.push(tab);
    activeId = tab.id;
    showActiveHost();
    drawTabs();
    startShell(tabHost, { id: tab.id, cwd: projectPath, target }).then(
      (widget) => {
        // Closed while starting: the shell that just started has no tab left to live in.
        if (tab.closed) {
          widget.dispose();
          return;
        }
        tab.widget = widget;
        if (activeId === tab.id) widget.focus();
      },
      (error: unknown) => {
        if (tab.closed) return;
        tab.failed = true;
        tab.error = error;
        drawError(tab);
      },
    );
  }

  function close(id: string): void {
    const index = tabs.findIndex((t) => t.id === id);
    if (index < 0) return;
    const [tab] = tabs.splice(index, 1) as [Tab];
    tab.closed = true;
    try {
      tab.widget?.dispose();
    } catch (e) {
      // The tab goes all the same: a clean-up that failed must not leave it half closed.
      console.error('closeTerminal', e);
    }
    tab.widget = null;
    tab.host.remove();
    if (activeId === id) {
      const next = tabs[index] ?? tabs[index - 1];
      activeId = null;
      if (next) {
        activate(next.id);
        return;
      }
    }
    drawTabs();
  }

  bag.listen(root, 'click', (event) => {
    const element = event.target instanceof Element ? event.target : null;
    if (!element) return;
    const closeMark = element.closest('[data-close]');
    if (closeMark) {
      close(closeMark.getAttribute('data-close') ?? '');
      return;
    }
    const tabElement = element.closest('.term-tab');
    if (tabElement) {
      activate(tabElement.getAttribute('data-id') ?? '');
      return;
    }
    if (element.closest('#term-add')) newTerminal();
    else if (element.closest('#term-hide')) options.onHide?.();
  });

  bag.add(
    disposable(
      listen('pty:exit', (payload) => {
        const tab = tabs.find((t) => t.id === payload);
        if (!tab || tab.dead) return;
        tab.dead = true;
        drawTabs();
        // A start that failed is no running shell, but it never leads here: a shell that will
        // not start is not tried again and again.
        if (options.restartAfterLastExit && !tabs.some((t) => !t.dead && !t.failed)) newTerminal();
      }),
    ),
  );

  // Last, so that it runs first: the shells end before the markup goes, every one of them even
  // when ending another throws.
  bag.add(
    disposable(() =>
      runEvery(
        tabs.splice(0).map((tab) => () => {
          tab.closed = true;
          const widget = tab.widget;
          tab.widget = null;
          widget?.dispose();
        }),
      ),
    ),
  );

  labelButtons();
  drawTabs();

  return {
    newTerminal,
    count: () => tabs.length,
    fit() {
      tabs.find((t) => t.id === activeId)?.widget?.fit();
    },
    rerenderLabels() {
      labelButtons();
      drawTabs();
      for (const tab of tabs) if (tab.failed) drawError(tab);
    },
    dispose: () => bag.dispose(),
  };
}
