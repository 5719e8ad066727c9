// The side pane of the wall: the selected agent's live terminal beside the project groups, with
// its bar of buttons, an images panel and the project's tabbed shell panel under it, and the
// resizers of the pane and of its panels. The wall decides when it shows (sync) and when it goes
// (close).

import { escapeHtml } from '../../shared/api.ts';
import { emit } from '../../shared/bus.ts';
import type { ImagesPanel } from '../../shared/captures.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, type Disposable } from '../../shared/lifetime.ts';
import { displayName, draggedPaneWidth, draggedPanelHeight, providerName, storedPanelHeight, type AgentSnapshot } from './model.ts';
import type { MissionContext, ShellPanel } from './types.ts';

/** The pane's operations, as the wall and the frame use them. */
export interface SidePane extends Disposable {
  /** Keeps the pane on the wall `root` in step with the selection: removed when nothing (or a
   *  gone agent) is selected, built when an agent is selected and none is shown. */
  sync(root: HTMLElement): void;
  /** Shows the selected agent's terminal in the pane (when there is a pane). */
  mountView(focus: boolean): void;
  /** Unmounts the agent view and disposes the pane's panels. */
  close(): void;
  /** Redraws the pane's texts after a language change. */
  rerenderLabels(): void;
}

interface Pane {
  agentId: string;
  root: HTMLElement;
  el: HTMLElement;
  resizer: HTMLElement;
  host: HTMLElement;
  images: { panel: ImagesPanel | null; open: boolean };
  terminal: { panel: ShellPanel | null; open: boolean };
  paneBag: DisposableBag;
}

/** Builds the side pane's logic; `redrawWall` redraws the wall when it is the current tab. */
export function createSidePane(ctx: MissionContext, redrawWall: () => void): SidePane {
  const { state, hooks, backend } = ctx;
  let pane: Pane | null = null;
  // Set by the user's last drag; kept for the page's life.
  let paneWidth: number | null = null;

  function close(): void {
    if (!pane) {
      ctx.unmountAgent();
      return;
    }
    const closing = pane;
    pane = null;
    ctx.unmountAgent();
    closing.paneBag.dispose();
    closing.root.classList.remove('split');
  }

  function sync(root: HTMLElement): void {
    const agent = state.selectedAgent === null ? undefined : state.agents.get(state.selectedAgent);
    if (!agent) {
      state.selectedAgent = null;
      close();
      return;
    }
    if (pane && pane.agentId === agent.id && pane.root === root) {
      labelPane(pane);
      return;
    }
    close();
    pane = buildPane(root, agent);
    mountPaneView(pane, false);
  }

  function buildPane(root: HTMLElement, agent: AgentSnapshot): Pane {
    const paneBag = new DisposableBag();
    root.classList.add('split');
    const resizer = root.appendChild(document.createElement('div'));
    resizer.className = 'mc-vresizer';
    const el = root.appendChild(document.createElement('aside'));
    el.className = 'mc-pane';
    if (paneWidth !== null) el.style.width = `${paneWidth}px`;
    paneBag.add({ dispose: () => (resizer.remove(), el.remove()) });
    el.innerHTML =
      `<div class="mc-pane-bar"><span class="mc-pane-title" dir="auto"></span>` +
      `<button type="button" class="mc-icon-btn" data-pane="memory"${hooks.openMemoryModal ? '' : ' disabled'}>${icon('layers', 13)}</button>` +
      `<button type="button" class="mc-icon-btn" data-pane="images">${icon('image', 13)}</button>` +
      `<button type="button" class="mc-icon-btn" data-pane="terminal"${hooks.createTerminalPanel ? '' : ' disabled'}>${icon('terminal', 13)}</button>` +
      `<button type="button" class="mc-icon-btn" data-pane="ide">${icon('arrow-right', 13)}</button>` +
      `<button type="button" class="mc-icon-btn" data-pane="close">${icon('x', 13)}</button></div>` +
      `<div class="mc-pane-host mc-termhost"></div>` +
      `<div class="mc-rowresizer" data-panel="images" hidden></div><div class="mc-pane-panel" data-panel="images" hidden></div>` +
      `<div class="mc-rowresizer" data-panel="terminal" hidden></div><div class="mc-pane-panel" data-panel="terminal" hidden></div>`;
    const built: Pane = {
      agentId: agent.id,
      root,
      el,
      resizer,
      host: el.querySelector('.mc-pane-host') as HTMLElement,
      images: { panel: null, open: false },
      terminal: { panel: null, open: false },
      paneBag,
    };
    paneBag.add({ dispose: () => built.images.panel?.dispose() });
    // Ends the panel's shells.
    paneBag.add({ dispose: () => built.terminal.panel?.dispose() });
    for (const name of ['images', 'terminal'] as const) {
      const panel = el.querySelector<HTMLElement>(`.mc-pane-panel[data-panel="${name}"]`)!;
      panel.style.height = `${storedPanelHeight(localStorage.getItem(name === 'images' ? 'mc.wall.imagesH' : 'mc.wall.termH'))}px`;
      attachRowDrag(el.querySelector<HTMLElement>(`.mc-rowresizer[data-panel="${name}"]`)!, panel, el, name, built, paneBag);
    }
    attachPaneDrag(resizer, el, root, paneBag);
    paneBag.listen(el, 'click', (event) => void handlePaneClick(built, event));
    labelPane(built);
    return built;
  }

  function labelPane(shown: Pane): void {
    const agent = state.agents.get(shown.agentId);
    if (!agent) return;
    const heading = [agent.title ?? providerName(agent.provider), displayName(agent.project)].join(' — ');
    (shown.el.querySelector('.mc-pane-title') as HTMLElement).textContent = heading;
    const titles: Record<string, string> = {
      memory: 'mc.wall.memory',
      images: 'ws.toggle.images',
      terminal: 'ws.toggle.terminal',
      ide: 'mc.wall.openInIde',
      close: 'mc.wall.closeCli',
    };
    for (const button of shown.el.querySelectorAll<HTMLElement>('[data-pane]')) {
      button.title = translate(titles[button.dataset.pane ?? ''] ?? '');
    }
    shown.resizer.title = translate('mc.wall.resize');
    for (const gutter of shown.el.querySelectorAll<HTMLElement>('.mc-rowresizer')) gutter.title = translate('mc.wall.resize');
    const missing = shown.host.querySelector('.mc-nolive');
    if (missing) missing.textContent = translate('mc.wall.noLiveCli');
  }

  function mountPaneView(shown: Pane, focus: boolean): void {
    const agent = state.agents.get(shown.agentId);
    if (!agent) return;
    if (ctx.mountAgent(shown.host, agent.project, agent.id, focus)) {
      shown.host.querySelector('.mc-nolive')?.remove();
      return;
    }
    shown.host.innerHTML = `<div class="mc-nolive">${escapeHtml(translate('mc.wall.noLiveCli'))}</div>`;
  }

  async function handlePaneClick(shown: Pane, event: MouseEvent): Promise<void> {
    const button = (event.target as HTMLElement).closest<HTMLElement>('[data-pane]');
    const agent = state.agents.get(shown.agentId);
    if (!button || !agent) return;
    switch (button.dataset.pane) {
      case 'memory':
        hooks.openMemoryModal?.(
          agent.project,
          (sessionId) => ctx.getShell()?.resumeSession(agent.project, 'claude', sessionId),
          ctx.targetOf(agent.project),
        );
        break;
      case 'images':
        await togglePanel(shown, 'images', button);
        break;
      case 'terminal':
        await togglePanel(shown, 'terminal', button);
        break;
      case 'ide':
        state.selectedAgent = null;
        close();
        ctx.setVisible(false);
        emit('mc:focus-agent', { id: agent.id, project: agent.project });
        break;
      case 'close':
        state.selectedAgent = null;
        close();
        redrawWall();
        break;
    }
  }

  async function togglePanel(shown: Pane, name: 'images' | 'terminal', button: HTMLElement): Promise<void> {
    const panel = shown.el.querySelector<HTMLElement>(`.mc-pane-panel[data-panel="${name}"]`)!;
    const gutter = shown.el.querySelector<HTMLElement>(`.mc-rowresizer[data-panel="${name}"]`)!;
    const slot = name === 'images' ? shown.images : shown.terminal;
    slot.open = !slot.open;
    panel.hidden = !slot.open;
    gutter.hidden = !slot.open;
    button.classList.toggle('active', slot.open);
    if (!slot.open) return;
    const agent = state.agents.get(shown.agentId);
    if (!agent) return;
    if (name === 'images' && !shown.images.panel) {
      const { createImagesPanel } = await import('../../shared/captures.ts');
      if (shown.paneBag.disposed) return;
      shown.images.panel = createImagesPanel(panel, {
        onInsert: (path) => void insertImage(agent.id, agent.project, path),
        onHide: () => void togglePanel(shown, 'images', button),
      });
    }
    if (name === 'terminal' && hooks.createTerminalPanel) {
      // The panel keeps a shell while it is open: one starts when the last exits, and at each
      // opening that finds none (the user closed every tab).
      const shells = (shown.terminal.panel ??= hooks.createTerminalPanel(panel, agent.project, ctx.targetOf(agent.project), {
        onHide: () => void togglePanel(shown, 'terminal', button),
        restartAfterLastExit: true,
      }));
      if (shells.count() === 0) shells.newTerminal();
      shells.fit();
    }
  }

  async function insertImage(agentId: string, project: string, path: string): Promise<void> {
    const converted = await backend.pathForTarget(ctx.targetOf(project), path);
    await backend.ptyWrite(agentId, ` ${converted} `).catch((error: unknown) => console.error('pty_write', error));
  }

  function attachRowDrag(gutter: HTMLElement, panel: HTMLElement, paneEl: HTMLElement, name: string, shown: Pane, owner: DisposableBag): void {
    owner.listen(gutter, 'mousedown', (down) => {
      down.preventDefault();
      const start = panel.getBoundingClientRect().height;
      const move = (event: MouseEvent) => {
        panel.style.height = `${draggedPanelHeight(start, event.clientY - down.clientY, paneEl.getBoundingClientRect().height)}px`;
      };
      const up = () => {
        window.removeEventListener('mousemove', move);
        window.removeEventListener('mouseup', up);
        const height = Math.round(panel.getBoundingClientRect().height);
        try {
          localStorage.setItem(name === 'images' ? 'mc.wall.imagesH' : 'mc.wall.termH', String(height));
        } catch {
          // A full or refused storage only loses the remembered height.
        }
        shown.terminal.panel?.fit();
      };
      window.addEventListener('mousemove', move);
      window.addEventListener('mouseup', up);
      owner.add({ dispose: up });
    });
  }

  function attachPaneDrag(resizer: HTMLElement, paneEl: HTMLElement, root: HTMLElement, owner: DisposableBag): void {
    owner.listen(resizer, 'mousedown', (down) => {
      down.preventDefault();
      const start = paneEl.getBoundingClientRect().width;
      document.body.classList.add('mc-resizing');
      const move = (event: MouseEvent) => {
        paneWidth = draggedPaneWidth(start, event.clientX - down.clientX, root.getBoundingClientRect().width);
        paneEl.style.width = `${paneWidth}px`;
      };
      const up = () => {
        document.body.classList.remove('mc-resizing');
        window.removeEventListener('mousemove', move);
        window.removeEventListener('mouseup', up);
      };
      window.addEventListener('mousemove', move);
      window.addEventListener('mouseup', up);
      owner.add({ dispose: up });
    });
  }

  return {
    sync,
    mountView(focus) {
      if (pane) mountPaneView(pane, focus);
    },
    close,
    rerenderLabels() {
      if (!pane) return;
      labelPane(pane);
      pane.images.panel?.rerenderLabels();
      pane.terminal.panel?.rerenderLabels();
    },
    dispose: close,
  };
}
