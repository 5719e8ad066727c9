// The IDE page of one open project: a bar of panel toggles over a row of resizable panels (the
// recurring-task list, the explorer, the file panel and a right column of agents, shortcuts,
// captures and shells). The view owns the layout, keeps it in the page's local storage (one
// layout for every project) and wires its children together; each child is built elsewhere.

import { api, escapeHtml, on, type Target } from '../../shared/api.ts';
import { createImagesPanel, type ImagesPanel, type ImagesPanelOptions } from '../../shared/captures.ts';
import type { WorkspaceView } from '../../shared/frame.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, disposable, type Component } from '../../shared/lifetime.ts';
import { shortcutsProjectKey } from '../../shared/prompt-shortcuts.ts';
import { attachColumnSplitter, attachRowResizer } from '../../shared/resizers.ts';
import { createAgentPanel } from './agent-panel.ts';
import { createFilePanel } from './file-panel.ts';
import { createFileTree } from './file-tree.ts';
import { LAYOUT_KEYS, deriveVisibility, displayName, readLayout } from './layout.ts';
import { createShortcutBar, type ShortcutBarOptions } from './shortcut-bar.ts';
import type { AgentPane, AgentPaneFactory, FilePanel, FilePanelFactory, FileTree, FileTreeFactory, MemoryModalOpener } from './slots.ts';
import { createTerminalPanel } from './terminal-panel.ts';
import './workspace-view.css';

/** The rows of a project's recurring tasks, as the recurring-task views mount them. */
export interface SchedulePanel {
  refresh(): Promise<void>;
  rerenderLabels(): void;
  dispose(): void;
}

/** Mounts the rows of `project`'s recurring tasks into `host`, listing and listening through
 *  the functions given. */
export type SchedulePanelFactory = (
  host: HTMLElement,
  project: string,
  options: { listSchedules: () => Promise<unknown>; listen: (name: string, listener: (payload: unknown) => void) => () => void },
) => SchedulePanel;

/** What the view is built from; tests pass fakes. */
export interface WorkspaceParts {
  watchWorkspace(path: string, target: Target): Promise<unknown>;
  listSchedules(): Promise<unknown>;
  /** Fills the recurring-task panel with the project's tasks; without it the panel shows its
   *  empty line. */
  mountSchedulePanel: SchedulePanelFactory | null;
  /** Opens the recurring-task editor for a new task of the project. */
  openScheduleEditor: ((project: string, afterSave: () => void, target: Target) => void) | null;
  /** Subscribes to a back-end event; the result stops it. */
  listen(name: string, listener: (payload: unknown) => void): () => void;
  createTerminalPanel: typeof createTerminalPanel;
  createShortcutBar: (host: HTMLElement, options: ShortcutBarOptions) => Component;
  createImagesPanel: (host: HTMLElement, options: ImagesPanelOptions) => ImagesPanel;
  /** The explorer's tree; without one the tree host stays empty. */
  createFileTree: FileTreeFactory | null;
  /** The file panel; without one the `editor-panel` element stays empty. */
  createFilePanel: FilePanelFactory | null;
  /** The agent pane; without one its host stays empty and the agent operations find nothing. */
  createAgentPanel: AgentPaneFactory | null;
  /** Opens the memory modal from the agent pane; without it the pane's memory button is disabled. */
  openMemoryModal: MemoryModalOpener | null;
}

const defaultParts: WorkspaceParts = {
  watchWorkspace: (path, target) => api.watchWorkspace(path, target),
  listSchedules: () => api.hbListSchedules(),
  mountSchedulePanel: null,
  openScheduleEditor: null,
  listen: on,
  createTerminalPanel,
  createShortcutBar,
  createImagesPanel,
  createFileTree,
  createFilePanel,
  createAgentPanel: (host, projectPath, target, openMemoryModal) =>
    createAgentPanel(host, projectPath, target, { openMemoryModal: openMemoryModal ?? undefined }),
  openMemoryModal: null,
};

/** Where the terminal panel's shown or hidden state is written (it always starts hidden). */
export const TERM_COLLAPSED_KEY = LAYOUT_KEYS.termCollapsed;

function store(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Presentation state only.
  }
}

function readStorage(): Pick<Storage, 'getItem'> {
  try {
    return localStorage;
  } catch {
    return { getItem: () => null };
  }
}

// What the agent operations answer while the view has no agent pane.
const noAgentPane: AgentPane = {
  fit() {},
  activeId: () => null,
  insertPath() {},
  insertText() {},
  focusAgent: () => false,
  newSession() {},
  openRouter() {},
  resumeSession() {},
  closeSession: () => false,
  mountView: () => false,
  unmountView() {},
  closeActiveSession: () => false,
  sessionCount: () => 0,
  rerenderLabels() {},
  dispose() {},
};

// Without the recurring-task views the panel lists nothing, but still follows the task events.
function emptySchedulePanel(host: HTMLElement, parts: WorkspaceParts, bag: DisposableBag): SchedulePanel {
  const draw = (): void => {
    host.innerHTML = `<div class="hb-panel-empty muted">${escapeHtml(translate('ws.heartbeat.empty'))}</div>`;
  };
  const refresh = async (): Promise<void> => {
    try {
      await parts.listSchedules();
    } catch {
      // Nothing to show either way.
    }
    if (!bag.disposed) draw();
  };
  bag.add(disposable(parts.listen('hb:changed', () => void refresh())));
  void refresh();
  return { refresh, rerenderLabels: draw, dispose() {} };
}

/** Fills `host` with the workspace view of the project at `path`. */
export function createWorkspaceView(
  host: HTMLElement,
  path: string,
  target: Target,
  callbacks: { onHome: () => void },
  overrides: Partial<WorkspaceParts> = {},
): WorkspaceView {
  const parts: WorkspaceParts = { ...defaultParts, ...overrides };
  const bag = new DisposableBag();
  const layout = readLayout(readStorage());
  const wsl = target.kind === 'wsl';
  const name = displayName(path);

  const root = host.appendChild(document.createElement('div'));
  root.className = 'ws';
  bag.add(disposable(() => root.remove()));
  const toggle = (id: string, iconName: string): string =>
    `<button type="button" class="iconbtn" id="${id}">${icon(iconName, 15)}</button>`;
  const headButton = (id: string, iconName: string): string =>
    `<button type="button" class="hbtn" id="${id}">${icon(iconName, 14)}</button>`;
  const hideButton = (id: string): string => `<button type="button" class="hbtn hbtn-hide" id="${id}">${icon('x', 12)}</button>`;
  root.innerHTML =
    `<div class="ws-topbar"><button type="button" class="ws-back" id="ws-back">${icon('arrow-left', 15)}</button>` +
    `<span class="ws-name">${escapeHtml(name)}</span>` +
    (wsl ? `<span class="ws-wsl-badge">WSL · ${escapeHtml(target.distro)}</span>` : '') +
    `<span class="ws-path" title="${escapeHtml(path)}">${escapeHtml(path)}</span><span class="ws-spacer"></span>` +
    toggle('toggle-heartbeat', 'clipboard-list') +
    toggle('toggle-tree', 'list-tree') +
    toggle('toggle-editor', 'file-text') +
    toggle('toggle-agent', 'bot') +
    toggle('toggle-images', 'image') +
    toggle('toggle-term', 'terminal') +
    '</div><div class="ws-body" id="ws-body">' +
    '<aside class="ws-heartbeat panel" id="heartbeat-panel"><div class="panel-head">' +
    '<span class="panel-title" id="heartbeat-title"></span><span class="ws-spacer"></span>' +
    `${hideButton('heartbeat-hide')}</div>` +
    `<button type="button" class="hb-panel-add" id="heartbeat-add">${icon('plus', 14)}<span data-hb-add-label></span></button>` +
    '<div class="hb-panel-scroll" id="heartbeat-list"></div></aside>' +
    '<aside class="ws-tree panel" id="tree-panel"><div class="panel-head">' +
    '<span class="panel-title" id="tree-title"></span><span class="ws-spacer"></span>' +
    headButton('tree-newfile', 'file-plus') +
    headButton('tree-newfolder', 'folder-plus') +
    headButton('tree-refresh', 'refresh') +
    (wsl ? '<span class="hbtn-note">WSL</span>' : '') +
    `${hideButton('tree-hide')}</div><div class="panel-fill tree" id="tree"></div></aside>` +
    '<div class="gutter" id="gutter-left"></div>' +
    '<main class="ws-editor panel" id="editor-panel"></main>' +
    '<div class="gutter" id="gutter-right"></div>' +
    '<div class="ws-rightcol" id="right-col">' +
    '<section class="ws-agent panel" id="agent-section"><div class="agent-panel" id="agent-panel"></div>' +
    '<div class="shortcuts-panel" id="shortcuts-panel"></div><div class="gutter-h" id="gutter-images"></div>' +
    '<div class="images-panel" id="images-panel"></div></section>' +
    '<div class="gutter-h" id="gutter-term"></div><section class="ws-terminal" id="terminal-panel"></section>' +
    '</div></div>';

  const byId = (id: string): HTMLElement => root.querySelector(`#${id}`) as HTMLElement;
  const body = byId('ws-body');
  const heartbeatPanel = byId('heartbeat-panel');
  const treePanel = byId('tree-panel');
  const editorPanel = byId('editor-panel');
  const rightCol = byId('right-col');
  const agentSection = byId('agent-section');
  const imagesHost = byId('images-panel');
  const termSection = byId('terminal-panel');
  const gutterLeft = byId('gutter-left');
  const gutterRight = byId('gutter-right');
  const gutterImages = byId('gutter-images');
  const gutterTerm = byId('gutter-term');
  const toggles = {
    heartbeat: byId('toggle-heartbeat'),
    tree: byId('toggle-tree'),
    editor: byId('toggle-editor'),
    agent: byId('toggle-agent'),
    images: byId('toggle-images'),
    term: byId('toggle-term'),
  };

  const shown = (element: HTMLElement): boolean => !element.classList.contains('collapsed');
  function setShown(element: HTMLElement, button: HTMLElement, visible: boolean): void {
    element.classList.toggle('collapsed', !visible);
    button.classList.toggle('on', visible);
  }

  // ---- initial layout --------------------------------------------------------------------

  treePanel.style.width = `${layout.treeW}px`;
  rightCol.style.width = `${layout.agentW}px`;
  imagesHost.style.height = `${layout.imagesH}px`;
  termSection.style.height = `${layout.termH}px`;
  setShown(heartbeatPanel, toggles.heartbeat, !layout.heartbeatCollapsed);
  setShown(treePanel, toggles.tree, !layout.treeCollapsed);
  setShown(editorPanel, toggles.editor, !layout.editorCollapsed);
  body.classList.toggle('editor-collapsed', layout.editorCollapsed);
  setShown(agentSection, toggles.agent, !layout.agentCollapsed);
  setShown(imagesHost, toggles.images, !layout.imagesCollapsed);
  gutterImages.classList.toggle('hidden', layout.imagesCollapsed);
  // Shells are not restored, so an empty terminal panel would only take room.
  setShown(termSection, toggles.term, false);

  /** Hides the right column and the gutters that have nothing left to separate. */
  function applyVisibility(): void {
    const derived = deriveVisibility({
      tree: shown(treePanel),
      editor: shown(editorPanel),
      agent: shown(agentSection),
      terminal: shown(termSection),
    });
    rightCol.classList.toggle('collapsed', derived.rightColumnHidden);
    gutterLeft.classList.toggle('hidden', derived.leftGutterHidden);
    gutterRight.classList.toggle('hidden', derived.rightGutterHidden);
    gutterTerm.classList.toggle('hidden', derived.terminalGutterHidden);
  }
  applyVisibility();

  // ---- children --------------------------------------------------------------------------

  const heartbeatList = byId('heartbeat-list');
  const schedules: SchedulePanel = parts.mountSchedulePanel
    ? bag.add(parts.mountSchedulePanel(heartbeatList, path, { listSchedules: () => parts.listSchedules(), listen: parts.listen }))
    : emptySchedulePanel(heartbeatList, parts, bag);

  let filePanel: FilePanel | null = null;
  if (parts.createFilePanel) {
    filePanel = bag.add(
      parts.createFilePanel(editorPanel, { target, showPanel: showFilePanel, hidePanel: () => toggles.editor.click() }),
    );
  }

  let tree: FileTree | null = null;
  if (parts.createFileTree) {
    tree = bag.add(parts.createFileTree(byId('tree'), path, { target, onOpenFile: (file) => filePanel?.open(file) }));
  }

  const agent: AgentPane = parts.createAgentPanel
    ? bag.add(parts.createAgentPanel(byId('agent-panel'), path, target, parts.openMemoryModal))
    : noAgentPane;

  const images = bag.add(parts.createImagesPanel(imagesHost, { onInsert: (file) => agent.insertPath(file) }));

  const shortcuts = bag.add(
    parts.createShortcutBar(byId('shortcuts-panel'), {
      projectKey: shortcutsProjectKey(path, target),
      projectLabel: name,
      onRun: (text, submit) => agent.insertText(text, submit),
    }),
  );

  const terminals = bag.add(parts.createTerminalPanel(termSection, path, target, { onHide: () => hideTerminal() }));

  // ---- gutters ---------------------------------------------------------------------------

  bag.add(
    attachColumnSplitter({
      gutter: gutterLeft,
      panel: treePanel,
      side: 'left',
      body,
      other: rightCol,
      filePanel: editorPanel,
      storageKey: LAYOUT_KEYS.treeW,
      after: () => agent.fit(),
    }),
  );
  bag.add(
    attachColumnSplitter({
      gutter: gutterRight,
      panel: rightCol,
      side: 'right',
      body,
      other: treePanel,
      filePanel: editorPanel,
      storageKey: LAYOUT_KEYS.agentW,
      after: () => {
        agent.fit();
        terminals.fit();
      },
    }),
  );
  bag.add(
    attachRowResizer({
      gutter: gutterImages,
      panel: imagesHost,
      container: agentSection,
      storageKey: LAYOUT_KEYS.imagesH,
      after: () => agent.fit(),
    }),
  );
  bag.add(
    attachRowResizer({
      gutter: gutterTerm,
      panel: termSection,
      container: rightCol,
      storageKey: LAYOUT_KEYS.termH,
      after: () => {
        agent.fit();
        terminals.fit();
      },
    }),
  );

  // ---- toggles ---------------------------------------------------------------------------

  function toggleHeartbeat(): void {
    const visible = !shown(heartbeatPanel);
    setShown(heartbeatPanel, toggles.heartbeat, visible);
    store(LAYOUT_KEYS.heartbeatCollapsed, visible ? '0' : '1');
  }

  function toggleTree(): void {
    const visible = !shown(treePanel);
    setShown(treePanel, toggles.tree, visible);
    applyVisibility();
    store(LAYOUT_KEYS.treeCollapsed, visible ? '0' : '1');
  }

  /** Shows the file panel when it is hidden; every file open runs it. */
  function showFilePanel(): void {
    if (shown(editorPanel)) return;
    setShown(editorPanel, toggles.editor, true);
    body.classList.remove('editor-collapsed');
    applyVisibility();
    store(LAYOUT_KEYS.editorCollapsed, '0');
    filePanel?.layout();
    agent.fit();
  }

  function toggleEditor(): void {
    if (!shown(editorPanel)) {
      showFilePanel();
      return;
    }
    setShown(editorPanel, toggles.editor, false);
    body.classList.add('editor-collapsed');
    applyVisibility();
    store(LAYOUT_KEYS.editorCollapsed, '1');
    agent.fit();
  }

  function toggleAgent(): void {
    const visible = !shown(agentSection);
    setShown(agentSection, toggles.agent, visible);
    applyVisibility();
    store(LAYOUT_KEYS.agentCollapsed, visible ? '0' : '1');
    if (visible) agent.fit();
    if (shown(termSection)) terminals.fit();
  }

  function showAgent(): void {
    if (!shown(agentSection)) toggleAgent();
  }

  function toggleImages(): void {
    const visible = !shown(imagesHost);
    setShown(imagesHost, toggles.images, visible);
    gutterImages.classList.toggle('hidden', !visible);
    store(LAYOUT_KEYS.imagesCollapsed, visible ? '0' : '1');
    if (visible) {
      // The captures live inside the agent section.
      showAgent();
      images.refresh();
    }
    agent.fit();
  }

  function showTerminal(): void {
    setShown(termSection, toggles.term, true);
    store(LAYOUT_KEYS.termCollapsed, '0');
    applyVisibility();
    agent.fit();
    terminals.fit();
  }

  function hideTerminal(): void {
    // Hidden, not stopped: the shells keep running.
    setShown(termSection, toggles.term, false);
    store(LAYOUT_KEYS.termCollapsed, '1');
    applyVisibility();
    agent.fit();
  }

  function toggleTerminal(): void {
    if (shown(termSection)) {
      hideTerminal();
      return;
    }
    showTerminal();
    if (terminals.count() === 0) terminals.newTerminal();
  }

  const actions: Record<string, () => void> = {
    'ws-back': () => callbacks.onHome(),
    'toggle-heartbeat': toggleHeartbeat,
    'heartbeat-hide': toggleHeartbeat,
    'heartbeat-add': () => parts.openScheduleEditor?.(path, () => void schedules.refresh(), target),
    'toggle-tree': toggleTree,
    'tree-hide': () => toggles.tree.click(),
    'toggle-editor': toggleEditor,
    'toggle-agent': toggleAgent,
    'toggle-images': toggleImages,
    'toggle-term': toggleTerminal,
    'tree-newfile': () => tree?.newFile(),
    'tree-newfolder': () => tree?.newFolder(),
    'tree-refresh': () => tree?.refresh(),
  };
  // Only the view's own buttons: the children's buttons are handled by the children.
  const ownButtons = new Set(Object.keys(actions).map((id) => byId(id)));
  // Ctrl+S anywhere in the view saves the open text file.
  bag.listen(root, 'keydown', (event) => void filePanel?.handleKeyDown?.(event));
  bag.listen(root, 'click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('button') : null;
    if (button && ownButtons.has(button as HTMLElement)) actions[button.id]?.();
  });

  // ---- events ----------------------------------------------------------------------------

  bag.add(
    disposable(
      parts.listen('fs:changed', (payload) => {
        const folders = Array.isArray(payload) ? payload.filter((item): item is string => typeof item === 'string') : [];
        tree?.notifyChanged(folders);
      }),
    ),
  );

  // ---- labels ----------------------------------------------------------------------------

  function labelView(): void {
    byId('ws-back').title = translate('ws.back');
    if (target.kind === 'wsl') {
      (root.querySelector('.ws-wsl-badge') as HTMLElement).title = translate('ws.wslBadge', { distro: target.distro });
    }
    toggles.heartbeat.title = translate('ws.toggle.heartbeat');
    toggles.tree.title = translate('ws.toggle.tree');
    toggles.editor.title = translate('ws.toggle.editor');
    toggles.agent.title = translate('ws.toggle.agent');
    toggles.images.title = translate('ws.toggle.images');
    toggles.term.title = translate('ws.toggle.terminal');
    byId('heartbeat-title').textContent = translate('hb.settings.open');
    byId('heartbeat-hide').title = translate('ws.heartbeat.hide');
    const add = byId('heartbeat-add');
    add.title = translate('hb.newTitle');
    (add.querySelector('[data-hb-add-label]') as HTMLElement).textContent = translate('hb.newTitle');
    schedules.rerenderLabels();
    byId('tree-title').textContent = translate('ws.tree.title');
    byId('tree-newfile').title = translate('ws.tree.newFile');
    byId('tree-newfolder').title = translate('ws.tree.newFolder');
    byId('tree-refresh').title = translate(wsl ? 'ws.tree.refreshWsl' : 'ws.tree.refresh');
    byId('tree-hide').title = translate('ws.tree.hidePanel');
  }
  labelView();

  function resumeArgs(first: unknown, second: unknown): [string, string] | null {
    return typeof first === 'string' && typeof second === 'string' ? [first, second] : null;
  }

  return {
    path,
    target,
    el: host,
    activate() {
      parts.watchWorkspace(path, target).catch((e: unknown) => console.error('watch', e));
      agent.fit();
      filePanel?.layout();
      if (shown(imagesHost)) images.refresh();
      if (shown(termSection)) terminals.fit();
    },
    deactivate() {
      // Everything goes on in a hidden tab; the next activated view takes the folder watch.
    },
    activeAgentId: () => agent.activeId(),
    sessionCount: () => agent.sessionCount(),
    focusAgent(id) {
      showAgent();
      return agent.focusAgent(id);
    },
    newSession(provider, prompt, submit) {
      showAgent();
      agent.newSession(provider, prompt, submit);
      return agent !== noAgentPane;
    },
    openRouter() {
      agent.openRouter();
      return agent !== noAgentPane;
    },
    resumeSession(first, second) {
      const args = resumeArgs(first, second);
      if (!args) return false;
      agent.resumeSession(...args);
      return agent !== noAgentPane;
    },
    closeSession: (id) => agent.closeSession(id),
    mountAgentView(first, second, third) {
      if (typeof first !== 'string' || !(second instanceof HTMLElement)) return false;
      return agent.mountView(first, second, third === true);
    },
    unmountAgentView(first) {
      if (typeof first === 'string') agent.unmountView(first);
    },
    newTerminal() {
      if (!shown(termSection)) showTerminal();
      terminals.newTerminal();
    },
    closeActiveSession: () => agent.closeActiveSession(),
    toggleTerminal,
    rerenderLabels() {
      labelView();
      agent.rerenderLabels();
      images.rerenderLabels();
      shortcuts.rerenderLabels();
      terminals.rerenderLabels();
      tree?.rerenderLabels();
      filePanel?.rerenderLabels();
    },
    dispose: () => bag.dispose(),
  };
}
