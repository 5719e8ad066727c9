// The child components the workspace view hosts and drives, as the view sees them. Each is
// built in a module of its own; the view only knows these shapes.

import type { Target } from '../../shared/api.ts';
import type { Component } from '../../shared/lifetime.ts';

/** The agent pane: tabs of agent sessions in the right column. */
export interface AgentPane extends Component {
  /** Fits the active tab's terminal to its host. */
  fit(): void;
  activeId(): string | null;
  /** Types the path, converted for the project's target, into the active agent. */
  insertPath(path: string): void;
  /** Types the text into the active agent, or queues it as a prompt when `submit`. */
  insertText(text: string, submit: boolean): void;
  focusAgent(id: string): boolean;
  newSession(provider: string, prompt: string, submit: boolean): void;
  openRouter(): void;
  resumeSession(provider: string, uuid: string): void;
  closeSession(id: string): boolean;
  mountView(id: string, container: HTMLElement, focus?: boolean): boolean;
  unmountView(id: string): void;
  closeActiveSession(): boolean;
  sessionCount(): number;
}

/** Opens the memory modal of a project; `resume` takes the id of a Claude conversation. */
export type MemoryModalOpener = (projectPath: string, resume: (sessionId: string) => void, target: Target) => void;

/** Makes the agent pane in `host` for the project; with `openMemoryModal` its memory button
 *  opens the project's memory. */
export type AgentPaneFactory = (
  host: HTMLElement,
  projectPath: string,
  target: Target,
  openMemoryModal?: MemoryModalOpener | null,
) => AgentPane;

/** The file tree of the explorer panel. */
export interface FileTree extends Component {
  /** Reloads every loaded folder that is shown. */
  refresh(): void;
  /** Queues the changed folders for a batched reload. */
  notifyChanged(folders: string[]): void;
  newFile(): void;
  newFolder(): void;
}

/** Makes the file tree in `host` (emptied first) for the project folder `root`. */
export type FileTreeFactory = (
  host: HTMLElement,
  root: string,
  options: { target: Target; onOpenFile: (path: string) => void },
) => FileTree;

/** The file panel: the opened file in the editor or a preview. */
export interface FilePanel extends Component {
  /** Opens the file; a successful open shows the panel through `showPanel`. */
  open(path: string): void;
  /** Lays the editor out again after the panel's size changed. */
  layout(): void;
  /** Saves on the save key while a text file is open; true when it took the key. */
  handleKeyDown?(event: KeyboardEvent): boolean;
}

/** What the view gives the file panel. */
export interface FilePanelOptions {
  target: Target;
  /** The view's step that shows the panel when it is hidden. */
  showPanel: () => void;
  /** Hides the panel, as the view's toggle does. */
  hidePanel: () => void;
}

/** Fills the view's `editor-panel` element (empty, with its classes) with the file panel. */
export type FilePanelFactory = (panel: HTMLElement, options: FilePanelOptions) => FilePanel;
