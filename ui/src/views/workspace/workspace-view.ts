// The page of one open project, in its first form: the project's name and path and the way
// back home. The explorer, editor, agents and terminals take their place here later; until
// then the operations on agents and terminals answer that there is nothing to act on.

import { api, escapeHtml, type Target } from '../../shared/api.ts';
import type { WorkspaceView } from '../../shared/frame.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag } from '../../shared/lifetime.ts';
import './workspace-view.css';

/** The folder-watch calls of the view; tests pass fakes. */
export interface WorkspaceBackend {
  watchWorkspace(path: string, target: Target): Promise<unknown>;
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

  function render(): void {
    const badge =
      target.kind === 'wsl'
        ? `<span class="ws-wsl-badge" title="${escapeHtml(translate('ws.wslBadge', { distro: target.distro }))}">` +
          `WSL · ${escapeHtml(target.distro)}</span>`
        : '';
    root.innerHTML =
      `<div class="ws-topbar"><button type="button" class="ws-back" title="${escapeHtml(translate('ws.back'))}">` +
      `${icon('arrow-left', 15)}</button><span class="ws-name">${escapeHtml(displayName(path))}</span>${badge}` +
      `<span class="ws-path" title="${escapeHtml(path)}">${escapeHtml(path)}</span><span class="ws-spacer"></span></div>` +
      `<div class="ws-later muted">${escapeHtml(translate('ws.placeholder'))}</div>`;
  }

  bag.listen(root, 'click', (event) => {
    if (event.target instanceof Element && event.target.closest('.ws-back')) callbacks.onHome();
  });
  render();

  return {
    path,
    target,
    el: root,
    activate() {
      backend.watchWorkspace(path, target).catch((e: unknown) => console.error('watchWorkspace', e));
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
    newTerminal() {},
    closeActiveSession: () => false,
    toggleTerminal() {},
    rerenderLabels: render,
    dispose: () => bag.dispose(),
  };
}
