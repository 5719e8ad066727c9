// The page of one open project, in its first form: the project's name and path, the way
// back home and the terminal panel. The explorer, editor and agents take their place here
// later; until then the operations on agents answer that there is nothing to act on.

import { api, escapeHtml, type Target } from '../../shared/api.ts';
import type { WorkspaceView } from '../../shared/frame.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag } from '../../shared/lifetime.ts';
import { createTerminalPanel, type TerminalPanel } from './terminal-panel.ts';
import './workspace-view.css';

/** The folder-watch calls of the view; tests pass fakes. */
export interface WorkspaceBackend {
  watchWorkspace(path: string, target: Target): Promise<unknown>;
  /** Makes the terminal panel; tests pass one that starts no shell. */
  createTerminalPanel?: typeof createTerminalPanel;
}

/** Where the terminal panel's shown or hidden state is written (it always starts hidden). */
export const TERM_COLLAPSED_KEY = 'ide.layout.termCollapsed';

function storeFlag(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Layout state only.
  }
}

const defaultBackend: WorkspaceBackend = { watchWorkspace: (path, target) => api.watchWorkspace(path, target) };

function displayName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  return trimmed.slice(Math.max(trimmed.lastIndexOf('\\'), trimmed.lastIndexOf('/')) + 1) || trimmed;
}

/** Fills `pane` with the project's page. */
export function createWorkspaceView(
  pane: HTMLElement,
  path: string,
  target: Target,
  callbacks: { onHome: () => void },
  backend: WorkspaceBackend = defaultBackend,
): WorkspaceView {
  const bag = new DisposableBag();
  const root = pane.appendChild(document.createElement('div'));
  root.className = 'ws-root';
  bag.add({ dispose: () => root.remove() });

  root.innerHTML =
    `<div class="ws-topbar"><button type="button" class="ws-back">${icon('arrow-left', 15)}</button>` +
    `<span class="ws-name">${escapeHtml(displayName(path))}</span>` +
    (target.kind === 'wsl' ? `<span class="ws-wsl-badge">WSL · ${escapeHtml(target.distro)}</span>` : '') +
    `<span class="ws-path" title="${escapeHtml(path)}">${escapeHtml(path)}</span><span class="ws-spacer"></span>` +
    `<button type="button" class="iconbtn" id="toggle-term">${icon('terminal', 15)}</button></div>` +
    '<div class="ws-body"><div class="ws-later muted"></div>' +
    '<section class="ws-terminal collapsed" id="terminal-panel"></section></div>';
  const part = (selector: string): HTMLElement => root.querySelector(selector) as HTMLElement;
  const termToggle = part('#toggle-term');
  const termSection = part('#terminal-panel');

  function render(): void {
    part('.ws-back').setAttribute('title', translate('ws.back'));
    if (target.kind === 'wsl') part('.ws-wsl-badge').setAttribute('title', translate('ws.wslBadge', { distro: target.distro }));
    termToggle.setAttribute('title', translate('ws.toggle.terminal'));
    part('.ws-later').textContent = translate('ws.placeholder');
  }

  const terminals: TerminalPanel = bag.add(
    (backend.createTerminalPanel ?? createTerminalPanel)(termSection, path, target, { onHide: () => hideTerminal() }),
  );

  function terminalShown(): boolean {
    return !termSection.classList.contains('collapsed');
  }

  function showTerminal(): void {
    termSection.classList.remove('collapsed');
    termToggle.classList.add('on');
    storeFlag(TERM_COLLAPSED_KEY, '0');
    terminals.fit();
  }

  function hideTerminal(): void {
    // Hidden, not stopped: the shells keep running.
    termSection.classList.add('collapsed');
    termToggle.classList.remove('on');
    storeFlag(TERM_COLLAPSED_KEY, '1');
  }

  function toggleTerminal(): void {
    if (terminalShown()) {
      hideTerminal();
      return;
    }
    showTerminal();
    if (terminals.count() === 0) terminals.newTerminal();
  }

  bag.listen(root, 'click', (event) => {
    if (!(event.target instanceof Element)) return;
    if (event.target.closest('.ws-back')) callbacks.onHome();
    else if (event.target.closest('#toggle-term')) toggleTerminal();
  });
  render();

  return {
    path,
    target,
    el: root,
    activate() {
      backend.watchWorkspace(path, target).catch((e: unknown) => console.error('watchWorkspace', e));
      if (terminalShown()) terminals.fit();
    },
    deactivate() {},
    activeAgentId: () => null,
    sessionCount: () => 0,
    focusAgent: () => false,
    newSession: () => false,
    openRouter: () => false,
    resumeSession: () => false,
    closeSession: () => false,
    mountAgentView: () => false,
    unmountAgentView() {},
    newTerminal() {
      showTerminal();
      terminals.newTerminal();
    },
    closeActiveSession: () => false,
    toggleTerminal,
    rerenderLabels() {
      render();
      terminals.rerenderLabels();
    },
    dispose: () => bag.dispose(),
  };
}
