// The shapes the views of the page's frame know each other by. The views never import one
// another; the application controller hands each the others' operations through these types.

import type { Target } from './api.ts';
import type { Component } from './lifetime.ts';

/** A project as the open flows return it and the projects shell keeps it. */
export interface Project {
  path: string;
  target: Target;
}

/** The IDE page of one open project, as the projects shell drives it. */
export interface WorkspaceView extends Component {
  readonly path: string;
  readonly target: Target;
  readonly el: HTMLElement;
  activate(): void;
  deactivate(): void;
  activeAgentId(): string | null;
  sessionCount(): number;
  focusAgent(id: string): boolean;
  newSession(provider: string, prompt: string, submit: boolean): boolean;
  openRouter(): boolean;
  resumeSession(first: unknown, second: unknown): boolean;
  closeSession(id: string): boolean;
  mountAgentView(first: unknown, second: unknown, third: unknown): boolean;
  unmountAgentView(first: unknown): void;
  newTerminal(): void;
  closeActiveSession(): boolean;
  toggleTerminal(): void;
}

/** Makes the workspace view of a project inside `pane`. */
export type WorkspaceViewFactory = (
  pane: HTMLElement,
  path: string,
  target: Target,
  callbacks: { onHome: () => void },
) => WorkspaceView;

/** The callbacks of the welcome screen. */
export interface WelcomeCallbacks {
  onOpenWorkspace: (path: string, target: Target) => void;
  onSkip: () => void;
}

/** Fills `container` with the welcome screen; what it returns (if anything) is disposed when
 *  the screen goes away. */
export type WelcomeRenderer = (container: HTMLElement, callbacks: WelcomeCallbacks) => Partial<Component> | void;

/** A flow that brings a project in: the project, or null when cancelled or failed. */
export type OpenFlow = () => Promise<Project | null>;

/** The operations of the projects shell that the controller, the top bar and Mission
 *  Control use. A path argument is compared by the shell's path rule. */
export interface ProjectsShell extends Component {
  openProject(path: string, target?: Target): void;
  restore(items: readonly Project[], active: number): void;
  focusAgent(path: string, agentId: string): boolean;
  focusProject(path: string): boolean;
  activeAgentId(): string | null;
  activeProjectPath(): string | null;
  hasActiveProject(): boolean;
  newAgent(path: string, provider: string, prompt: string, submit: boolean): boolean;
  openRouter(path: string): boolean;
  resumeSession(path: string, first: unknown, second: unknown): boolean;
  closeAgent(path: string, sessionId: string): boolean;
  mountAgentView(path: string, first: unknown, second: unknown, third: unknown): boolean;
  unmountAgentView(path: string, first: unknown): void;
  closeProjectByPath(path: string): boolean;
  reorderProjects(paths: readonly string[]): void;
  newTerminalInActive(): void;
  closeActiveAgentInActive(): boolean;
  toggleTerminalInActive(): void;
}

/** The sections of Mission Control the top bar switches between. */
export type MissionSection = 'wall' | 'settings';

/** Mission Control's face as the controller and the top bar drive it. */
export interface MissionControl {
  setVisible(visible: boolean): void;
  isVisible(): boolean;
  showSection(section: MissionSection, focus?: { project: string; agentId?: string }): void;
  rerender(): void;
  dispose(): void;
}
