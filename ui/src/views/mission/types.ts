// The shapes Mission Control's modules share: the page's state, what it reaches the back end
// through, the pieces other views lend it, and the context the frame hands the wall, the side
// pane, the launch flow, the loading and the tabs. Declarations only.

import type { api as pageApi, Target } from '../../shared/api.ts';
import type { MissionSection, ProjectsShell } from '../../shared/frame.ts';
import type { Component } from '../../shared/lifetime.ts';
import type { OpenedProject } from '../../shared/open-flows.ts';
import type { AgentSnapshot, AuditEntry, Policy, QueueState, QuotaGauge, Refuge, RoutingDecision, StatusFilter } from './model.ts';

/** The id of Mission Control's language select (in the advanced tab). */
export const MC_LANGUAGE_SELECT_ID = 'mc-lang-select';

/** Every tab of the page. */
export type TabName = 'wall' | 'queue' | 'rules' | 'routing' | 'settings' | 'audit';

/** What the page reaches the back end through; tests pass one over a fake transport. */
export interface MissionBackend {
  api: typeof pageApi;
  on(name: string, listener: (payload: unknown) => void): () => void;
  pathForTarget(target: Target, path: string): Promise<string>;
  ptyWrite(id: string, data: string): Promise<unknown>;
}

/** A project's tabbed panel of plain shells, as the side pane drives it. */
export interface ShellPanel extends Component {
  /** Opens a tab and starts its shell. */
  newTerminal(): void;
  /** The number of tabs, ended shells included. */
  count(): number;
  /** Fits the active shell to the panel. */
  fit(): void;
}

/** Pieces other views give the page when the application composes it. Each is optional: a
 *  missing one leaves its place empty or its button disabled. */
export interface MissionHooks {
  /** Draws the project's schedule strip into `host` (the mount point under each group head). */
  renderScheduleStrip?: (host: HTMLElement, project: string, schedules: readonly unknown[], refresh: () => void) => void;
  /** Opens the schedule editor for a new recurring task of `project`. */
  openScheduleEditor?: (project: string, refresh: () => void, target: Target) => void;
  /** Opens the heartbeat settings modal; `onSaved` runs after it saved. */
  openHeartbeatSettings?: (onSaved: () => void) => void;
  /** Opens the memory modal of `project` (living on `target`); `resume` takes a past session id. */
  openMemoryModal?: (project: string, resume: (sessionId: string) => void, target: Target) => void;
  /** The routing settings view of the routing tab. */
  renderRoutingTab?: (area: HTMLElement) => void;
  /** The open flows of the add-project menu. */
  flows?: { open: () => Promise<OpenedProject | null>; wsl: () => Promise<OpenedProject | null>; clone: () => Promise<OpenedProject | null> };
  /** Fills `host` with the tabbed shell panel of `project` (living on `target`); `onHide` is its
   *  hide button. Without it the side pane's terminal button is disabled. */
  createTerminalPanel?: (
    host: HTMLElement,
    project: string,
    target: Target,
    options: { onHide: () => void; restartAfterLastExit: boolean },
  ) => ShellPanel;
  /** Creates the install assistant (loaded on demand by default). */
  loadInstallPanel?: () => Promise<typeof import('../../shared/install-panel.ts').createInstallPanel>;
}

/** The page's shared state, read and changed by the wall and the tabs. */
export interface MissionState {
  agents: Map<string, AgentSnapshot>;
  queue: QueueState;
  audit: AuditEntry[];
  policies: Policy[];
  settings: Record<string, unknown> | null;
  open: string[];
  targets: Map<string, Target>;
  workers: { id: string }[];
  schedules: unknown[];
  gauges: QuotaGauge[];
  decisions: Record<string, RoutingDecision>;
  refuges: Map<string, Refuge[]>;
  tab: TabName;
  lastTab: Record<MissionSection, TabName>;
  status: StatusFilter;
  projectFilter: Set<string> | null;
  focusedProject: string | null;
  selectedAgent: string | null;
  queueIndex: number;
  /** Prompts typed into an agent that never left its input line, by agent id, shown on its tile
   *  until the agent next works or goes. */
  unsent: Map<string, string>;
}

/** What the frame gives the modules it wires: the shared state and the frame's operations. */
export interface MissionContext {
  state: MissionState;
  api: typeof pageApi;
  backend: MissionBackend;
  hooks: MissionHooks;
  /** The page's root element; its click listener sees every button of the page. */
  page: HTMLElement;
  /** Where the current tab draws. */
  body: HTMLElement;
  getShell: () => ProjectsShell | null;
  isVisible(): boolean;
  /** The target of an open project; local for a project that is not open. */
  targetOf(project: string): Target;
  /** Shows the agent's live terminal in `host`; false when there is none to show. */
  mountAgent(host: HTMLElement, project: string, agentId: string, focus: boolean): boolean;
  /** Sends the agent view mounted in the page (if any) back to its project. */
  unmountAgent(): void;
  goTo(tab: TabName): void;
  /** Redraws the current tab with the tab bar, footer and status bar. */
  draw(): void;
  setVisible(visible: boolean): void;
  reloadSchedules(): Promise<void>;
}
