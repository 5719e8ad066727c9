// The agent pane of a project: one tab per coding-agent session, launch buttons per provider,
// the resumption of past conversations and file attachment. The list of tabs is saved for the
// project after every start and close, and read back when the pane is built, so that the
// agents come back (resuming their conversations) the next time the project is opened.

import { api, escapeHtml, localTarget, openFileDialog, pathForTarget, type Target } from '../../shared/api.ts';
import { confirmDialog, pickFromList, type PickItem } from '../../shared/dialogs.ts';
import { currentLocale, translate, translateError } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import type { InstallPanel, InstallPanelOptions } from '../../shared/install-panel.ts';
import { DisposableBag, disposable, runEvery } from '../../shared/lifetime.ts';
import { ensureRoutingEnabled, markRouterButton } from '../../shared/routing-switch.ts';
import { createAgentTerminal, type AgentTerminalOptions, type TerminalWidget } from '../../shared/terminal.ts';
import { openRouterModal, type RouterModal, type RouterModalOptions } from './router-modal.ts';
import type { AgentPane, MemoryModalOpener } from './slots.ts';
import './agent-panel.css';

/** The providers of the pane, in button order, with their display names. */
export const AGENT_PROVIDERS: readonly { id: string; label: string }[] = [
  { id: 'claude', label: 'Claude Code' },
  { id: 'codex', label: 'Codex' },
  { id: 'opencode', label: 'OpenCode' },
  { id: 'vibe', label: 'Mistral Vibe' },
  { id: 'antigravity', label: 'Antigravity' },
  { id: 'kimi', label: 'Kimi Code' },
  { id: 'cursor', label: 'Cursor Agent' },
];

/** The display name of a provider; an unknown id stands for itself. */
export function providerLabel(provider: string): string {
  return AGENT_PROVIDERS.find((p) => p.id === provider)?.label ?? provider;
}

/** The tab title a terminal title gives: leading symbols and blanks dropped; none when that
 *  leaves nothing or only the provider's own id. */
export function tabTitleFrom(terminalTitle: string, provider: string): string | null {
  const rest = terminalTitle.replace(/^[^\p{L}\p{N}]+/u, '').trim();
  if (rest === '' || rest.toLowerCase() === provider.toLowerCase()) return null;
  return rest;
}

/** One saved tab or past conversation as the back end lists it. */
export interface SessionInfo {
  uuid: string;
  provider: string;
  name: string;
  modified?: number | null;
}

/** The calls the pane makes; tests pass ones built over a fake transport. */
export interface AgentPanelBackend {
  saveSessions(cwd: string, sessions: SessionInfo[]): Promise<unknown>;
  listSessions(cwd: string): Promise<unknown>;
  listPastConversations(cwd: string, target: Target): Promise<unknown>;
  claudeSessionExists(cwd: string, uuid: string, target: Target): Promise<unknown>;
  providerAvailable(provider: string, target: Target): Promise<unknown>;
  ptyQueuePrompt(id: string, text: string, submit: boolean): Promise<unknown>;
  pathForTarget(target: Target, path: string): Promise<string>;
  openFileDialog(options: { multiple: boolean; title: string }): Promise<string | string[] | null>;
}

const pageBackend: AgentPanelBackend = {
  saveSessions: (cwd, sessions) => api.saveSessions(cwd, sessions),
  listSessions: (cwd) => api.listSessions(cwd),
  listPastConversations: (cwd, target) => api.listPastConversations(cwd, target),
  claudeSessionExists: (cwd, uuid, target) => api.claudeSessionExists(cwd, uuid, target),
  providerAvailable: (provider, target) => api.providerAvailable(provider, target),
  ptyQueuePrompt: (id, text, submit) => api.ptyQueuePrompt(id, text, submit),
  pathForTarget,
  openFileDialog: (options) => openFileDialog(options),
};

type InstallPanelFactory = (container: HTMLElement, options: InstallPanelOptions) => InstallPanel;

/** What the pane needs besides its host; tests pass fakes. */
export interface AgentPanelOptions {
  backend?: AgentPanelBackend;
  startAgent?: (host: HTMLElement, options: AgentTerminalOptions) => Promise<TerminalWidget>;
  /** Loads the install assistant (a separate chunk in the page). */
  loadInstallPanel?: () => Promise<InstallPanelFactory>;
  confirm?: typeof confirmDialog;
  pick?: typeof pickFromList;
  /** Waits between the restored tabs. */
  wait?: (ms: number) => Promise<void>;
  newId?: () => string;
  /** Opens the project's memory; without it the memory button stays disabled. */
  openMemoryModal?: MemoryModalOpener;
  /** Opens the router dialog (tests pass a stand-in). */
  openRouter?: (options: RouterModalOptions) => RouterModal;
}

/** Options of one tab start. */
export interface StartOptions {
  sessionUuid?: string;
  resume?: boolean;
  firstPrompt?: string;
  firstSubmit?: boolean;
  settingsOverride?: Record<string, unknown> | null;
}

/** The controller the workspace view keeps: the view's agent pane, with the answers it gives
 *  beyond that shape. */
export interface AgentPanel extends AgentPane {
  insertPath(path: string): Promise<void>;
  newSession(provider: string, prompt?: string, submit?: boolean): void;
  openRouter(): boolean;
  /** Settles once the saved tabs have been started again (for the view and tests). */
  restored: Promise<void>;
}

interface Tab {
  id: string;
  provider: string;
  sessionUuid: string;
  term: TerminalWidget | null;
  host: HTMLElement;
  title: string | null;
  installPanel: InstallPanel | null;
  /** Set when the start failed, so a language change redraws the message. */
  error: unknown;
  failed: boolean;
  /** Closed (or the pane disposed) while its agent was still starting. */
  closed: boolean;
  /** Shown in another container by `mountView`. */
  mounted: boolean;
}

/** The time of a past conversation as the picker shows it; empty when it cannot be shown. */
export function conversationTime(modified: unknown, locale: string): string {
  if (typeof modified !== 'number' || !Number.isFinite(modified)) return '';
  try {
    return new Intl.DateTimeFormat(locale, { day: '2-digit', month: 'short', hour: '2-digit', minute: '2-digit' }).format(
      new Date(modified * 1000),
    );
  } catch {
    return '';
  }
}

/** A picked resume value: provider and UUID; without a ":" it is a Claude conversation. */
export function splitResumeValue(value: string): { provider: string; uuid: string } {
  const at = value.indexOf(':');
  if (at < 0) return { provider: 'claude', uuid: value };
  return { provider: value.slice(0, at), uuid: value.slice(at + 1) };
}

function sessionList(answer: unknown): SessionInfo[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (entry): entry is SessionInfo =>
      typeof entry === 'object' && entry !== null && typeof entry.uuid === 'string' && typeof entry.provider === 'string',
  );
}

const defaultWait = (ms: number): Promise<void> => new Promise((resolve) => setTimeout(resolve, ms));

/** Fills `host` with the agent pane of the project at `projectPath` and restores its tabs. */
export function createAgentPanel(
  host: HTMLElement,
  projectPath: string,
  target: Target = localTarget,
  options: AgentPanelOptions = {},
): AgentPanel {
  const backend = options.backend ?? pageBackend;
  const startAgent = options.startAgent ?? createAgentTerminal;
  const loadInstallPanel =
    options.loadInstallPanel ?? (() => import('../../shared/install-panel.ts').then((module) => module.createInstallPanel));
  const confirm = options.confirm ?? confirmDialog;
  const pick = options.pick ?? pickFromList;
  const wait = options.wait ?? defaultWait;
  const newId = options.newId ?? (() => crypto.randomUUID());
  const bag = new DisposableBag();
  const tabs: Tab[] = [];
  let activeId: string | null = null;
  // The saved tabs a restore under way has not started yet. Every save in the meantime keeps
  // them after the open tabs: a restore cut short (the project closed, the page reloaded) must
  // not leave a shortened list for the next opening.
  let notRestored: SessionInfo[] = [];

  const root = host.appendChild(document.createElement('div'));
  root.className = 'agent-pane';
  root.innerHTML =
    '<div class="agent-tabs">' +
    '<div class="agent-actions" id="agent-actions">' +
    `<button type="button" class="agent-launch agent-launch-router" data-action="router">${icon('gauge', 13)}<span class="agent-router-text"></span></button>` +
    `<button type="button" class="agent-launch agent-resume" data-action="resume">${icon('history', 15)}</button>` +
    `<button type="button" class="agent-attach" data-action="attach">${icon('paperclip', 15)}</button>` +
    `<button type="button" class="agent-memory" data-action="memory"${options.openMemoryModal ? '' : ' disabled'}>${icon('layers', 15)}</button>` +
    '</div>' +
    '<div class="agent-tablist" id="agent-tablist"></div>' +
    '<div class="agent-launchers" id="agent-launchers">' +
    AGENT_PROVIDERS.map(
      (p) =>
        `<button type="button" class="agent-launch agent-launch-named prov-${escapeHtml(p.id)}" data-provider="${escapeHtml(p.id)}">` +
        `${escapeHtml(p.label)}</button>`,
    ).join('') +
    '</div></div>' +
    '<div class="agent-stack" id="agent-stack"></div>';
  bag.add(disposable(() => root.remove()));
  const tablist = root.querySelector('.agent-tablist') as HTMLElement;
  const stack = root.querySelector('.agent-stack') as HTMLElement;
  const action = (name: string): HTMLElement => root.querySelector(`[data-action="${name}"]`) as HTMLElement;

  function labelButtons(): void {
    // Memory comes only when the page gives its modal: its button is then shown, disabled, with
    // its title. The router button is dimmed, still clickable, while routing is off.
    action('router').setAttribute('title', translate('router.buttonTitle'));
    void markRouterButton(action('router'));
    (root.querySelector('.agent-router-text') as HTMLElement).textContent = translate('router.button');
    action('resume').setAttribute('title', translate('agent.resumeTitle'));
    action('attach').setAttribute('title', translate('agent.attachFiles'));
    action('memory').setAttribute('title', translate('memory.agentTitle'));
    for (const button of root.querySelectorAll<HTMLElement>('[data-provider]')) {
      button.setAttribute('title', translate('agent.newSessionTitle', { provider: providerLabel(button.dataset.provider ?? '') }));
    }
  }

  function tabLabel(tab: Tab): string {
    if (tab.title) return tab.title;
    const same = tabs.filter((t) => t.provider === tab.provider);
    const label = providerLabel(tab.provider);
    return same.length > 1 ? `${label} ${same.indexOf(tab) + 1}` : label;
  }

  function drawTabs(): void {
    tablist.innerHTML = tabs
      .map((tab) => {
        const label = escapeHtml(tabLabel(tab));
        const provider = escapeHtml(tab.provider);
        return (
          `<div class="agent-tab${tab.id === activeId ? ' active' : ''}" data-id="${escapeHtml(tab.id)}" title="${label}">` +
          `<span class="agent-tab-dot prov-${provider}"></span><span class="agent-tab-label">${label}</span>` +
          `<span class="agent-tab-close" data-close="${escapeHtml(tab.id)}" title="${escapeHtml(translate('common.close'))}">` +
          `${icon('x', 11)}</span></div>`
        );
      })
      .join('');
  }

  function drawError(tab: Tab): void {
    tab.host.innerHTML =
      `<div class="agent-error">${escapeHtml(
        translate('agent.startFailed', { provider: tab.provider, error: translateError(tab.error) }),
      )}</div>`;
  }

  function showActiveHost(): void {
    for (const tab of tabs) tab.host.style.display = tab.id === activeId || tab.mounted ? 'block' : 'none';
  }

  function save(): void {
    const sessions = [
      ...tabs.map((tab) => ({ uuid: tab.sessionUuid, provider: tab.provider, name: providerLabel(tab.provider) })),
      ...notRestored.map((entry) => ({ uuid: entry.uuid, provider: entry.provider, name: providerLabel(entry.provider) })),
    ];
    backend.saveSessions(projectPath, sessions).catch(() => {});
  }

  function activate(id: string): boolean {
    const tab = tabs.find((t) => t.id === id);
    if (!tab) return false;
    activeId = id;
    showActiveHost();
    drawTabs();
    tab.term?.fit();
    tab.term?.focus();
    return true;
  }

  function onTitle(tab: Tab, terminalTitle: string): void {
    const title = tabTitleFrom(terminalTitle, tab.provider);
    if (title === tab.title) return;
    tab.title = title;
    if (!tab.closed) drawTabs();
  }

  /** Starts a tab; settles when its terminal is ready, its start failed, or the install
   *  assistant shows in it. */
  async function startTab(provider: string, start: StartOptions = {}): Promise<void> {
    if (bag.disposed) return;
    const tabHost = stack.appendChild(document.createElement('div'));
    tabHost.className = 'agent-termhost';
    const tab: Tab = {
      id: newId(),
      provider,
      sessionUuid: start.sessionUuid ?? newId(),
      term: null,
      host: tabHost,
      title: null,
      installPanel: null,
      error: null,
      failed: false,
      closed: false,
      mounted: false,
    };
    // Claude is always started with the tab's own conversation id; the others choose theirs
    // unless one is being resumed.
    const uuidSent = provider === 'claude' ? tab.sessionUuid : (start.sessionUuid ?? null);
    tabs.push(tab);
    activate(tab.id);
    save();

    let available = false;
    try {
      available = (await backend.providerAvailable(provider, target)) === true;
    } catch (e) {
      console.error('provider_available', e);
    }
    if (tab.closed) return;

    if (!available) {
      let factory: InstallPanelFactory;
      try {
        factory = await loadInstallPanel();
      } catch (e) {
        console.error('install panel', e);
        return;
      }
      if (tab.closed) return;
      tab.installPanel = factory(tabHost, {
        provider,
        label: providerLabel(provider),
        target,
        cwd: projectPath,
        onReady: () => {
          close(tab.id);
          void startTab(provider, start);
        },
      });
      return;
    }

    try {
      const widget = await startAgent(tabHost, {
        id: tab.id,
        provider,
        cwd: projectPath,
        sessionUuid: uuidSent,
        resume: start.resume ?? false,
        target,
        onTitle: (title) => onTitle(tab, title),
        settingsOverride: start.settingsOverride ?? null,
      });
      if (tab.closed) {
        // Closed while starting: the session that just started has no tab left to live in.
        widget.dispose();
        return;
      }
      tab.term = widget;
      if (activeId === tab.id) widget.focus();
      const prompt = start.firstPrompt;
      if (typeof prompt === 'string' && prompt.trim() !== '') {
        backend.ptyQueuePrompt(tab.id, prompt, start.firstSubmit ?? false).catch(() => {});
      }
    } catch (error) {
      if (tab.closed) return;
      tab.failed = true;
      tab.error = error;
      drawError(tab);
    }
  }

  /** Ends the tab's agent session and its install assistant; the second is ended even when
   *  the first throws. */
  function endTab(tab: Tab): void {
    tab.closed = true;
    const { term, installPanel } = tab;
    tab.term = null;
    tab.installPanel = null;
    runEvery([() => term?.dispose(), () => installPanel?.dispose()]);
  }

  function close(id: string): boolean {
    const index = tabs.findIndex((t) => t.id === id);
    if (index < 0) return false;
    const [tab] = tabs.splice(index, 1) as [Tab];
    try {
      endTab(tab);
    } catch (e) {
      // The tab goes all the same: a clean-up that failed must not leave it half closed.
      console.error('closeSession', e);
    }
    tab.host.remove();
    if (activeId === id) {
      activeId = null;
      const next = tabs[index] ?? tabs[index - 1];
      if (next) activate(next.id);
    }
    showActiveHost();
    drawTabs();
    save();
    return true;
  }

  async function typeIntoActive(path: string): Promise<void> {
    const tab = tabs.find((t) => t.id === activeId);
    if (!tab?.term) return;
    const converted = await backend.pathForTarget(target, path);
    if (!tab.closed && tab.term) tab.term.insertText(` ${converted} `);
  }

  async function resumeFromList(): Promise<void> {
    let past: SessionInfo[] = [];
    try {
      past = sessionList(await backend.listPastConversations(projectPath, target));
    } catch (e) {
      console.error('list_past_conversations', e);
    }
    if (bag.disposed) return;
    if (past.length === 0) {
      await confirm({
        title: translate('agent.noConvos.title'),
        message: translate('agent.noConvos.message'),
        okLabel: translate('common.ok'),
      });
      return;
    }
    const locale = currentLocale();
    const items: PickItem<string>[] = past.map((entry) => ({
      label: `${providerLabel(entry.provider)} · ${entry.name}`,
      sub: entry.uuid.slice(0, 8),
      meta: conversationTime(entry.modified, locale),
      value: `${entry.provider}:${entry.uuid}`,
    }));
    const picked = await pick({ title: translate('agent.resumeTitle'), items });
    if (picked === null || bag.disposed) return;
    const { provider, uuid } = splitResumeValue(picked);
    void startTab(provider, { sessionUuid: uuid, resume: true });
  }

  let router: RouterModal | null = null;

  /** Opens the router dialog once routing is on (asking to turn it on when it is off). */
  async function openRouter(): Promise<void> {
    const on = await ensureRoutingEnabled(confirm);
    if (bag.disposed) return;
    void markRouterButton(action('router'));
    if (!on) return;
    router?.close();
    router = (options.openRouter ?? openRouterModal)({
      project: projectPath,
      target,
      launch: (provider, start) => void startTab(provider, start),
    });
  }

  async function attach(): Promise<void> {
    const chosen = await backend.openFileDialog({ multiple: true, title: translate('agent.attachFiles') });
    if (chosen === null || bag.disposed) return;
    for (const path of Array.isArray(chosen) ? chosen : [chosen]) await typeIntoActive(path);
  }

  async function restore(): Promise<void> {
    let saved: SessionInfo[] = [];
    try {
      saved = sessionList(await backend.listSessions(projectPath));
    } catch (e) {
      console.error('list_sessions', e);
    }
    let codexIds: string[] = [];
    if (saved.some((entry) => entry.provider === 'codex')) {
      try {
        codexIds = sessionList(await backend.listPastConversations(projectPath, target))
          .filter((entry) => entry.provider === 'codex')
          .map((entry) => entry.uuid);
      } catch (e) {
        console.error('list_past_conversations', e);
      }
    }
    notRestored = [...saved];
    try {
      for (const [index, entry] of saved.entries()) {
        if (bag.disposed) return;
        if (index > 0) await wait(250);
        if (bag.disposed) return;
        let start: StartOptions;
        if (entry.provider === 'claude') {
          let exists = true;
          try {
            exists = (await backend.claudeSessionExists(projectPath, entry.uuid, target)) !== false;
          } catch {
            // Unknown counts as there: the saved conversation is resumed.
            exists = true;
          }
          if (bag.disposed) return;
          start = exists ? { sessionUuid: entry.uuid, resume: true } : {};
        } else if (entry.provider === 'codex') {
          const uuid = codexIds.shift();
          start = uuid === undefined ? { resume: true } : { sessionUuid: uuid, resume: true };
        } else {
          start = { resume: true };
        }
        // From here the tab itself stands for its saved entry.
        notRestored = notRestored.slice(1);
        await startTab(entry.provider, start);
      }
    } finally {
      notRestored = [];
    }
  }

  bag.listen(root, 'click', (event) => {
    const element = event.target instanceof Element ? event.target : null;
    if (!element) return;
    const closeMark = element.closest('[data-close]');
    if (closeMark) {
      close(closeMark.getAttribute('data-close') ?? '');
      return;
    }
    const tabElement = element.closest('.agent-tab');
    if (tabElement) {
      activate(tabElement.getAttribute('data-id') ?? '');
      return;
    }
    const launcher = element.closest<HTMLElement>('[data-provider]');
    if (launcher) {
      void startTab(launcher.dataset.provider ?? '');
      return;
    }
    const button = element.closest<HTMLElement>('[data-action]');
    if (!button || (button as HTMLButtonElement).disabled) return;
    if (button.dataset.action === 'router') openRouter().catch((e: unknown) => console.error('router', e));
    else if (button.dataset.action === 'resume') void resumeFromList();
    else if (button.dataset.action === 'memory')
      // A hit of a Claude conversation comes back as a new tab resuming it.
      options.openMemoryModal?.(projectPath, (uuid) => void startTab('claude', { sessionUuid: uuid, resume: true }), target);
    else if (button.dataset.action === 'attach') attach().catch((e: unknown) => console.error('attach', e));
  });

  // Last, so that it runs first: the sessions end before the markup goes, every one of them
  // even when ending another throws. The saved list is left as it is, so the tabs come back
  // when the project is opened again.
  bag.add(disposable(() => runEvery(tabs.splice(0).map((tab) => () => endTab(tab)))));
  bag.add(disposable(() => router?.close()));

  labelButtons();
  drawTabs();
  const restored = restore().catch((e: unknown) => console.error('restore', e));

  return {
    restored,
    fit() {
      tabs.find((t) => t.id === activeId)?.term?.fit();
    },
    activeId: () => activeId,
    insertPath: (path) => typeIntoActive(path),
    insertText(text, submit) {
      const tab = tabs.find((t) => t.id === activeId);
      if (!tab?.term) return;
      if (submit) backend.ptyQueuePrompt(tab.id, text, true).catch(() => {});
      else tab.term.insertText(text);
    },
    focusAgent: (id) => activate(id),
    newSession(provider, prompt, submit) {
      void startTab(provider, { firstPrompt: prompt, firstSubmit: submit });
    },
    openRouter() {
      openRouter().catch((e: unknown) => console.error('router', e));
      return true;
    },
    resumeSession(provider, uuid) {
      void startTab(provider, { sessionUuid: uuid, resume: true });
    },
    closeSession: (id) => close(id),
    mountView(id, container, focus = false) {
      const tab = tabs.find((t) => t.id === id);
      if (!tab) return false;
      tab.mounted = true;
      // Appending it again where it already is would take the keyboard focus out of it.
      if (tab.host.parentElement !== container) container.appendChild(tab.host);
      tab.host.style.display = 'block';
      tab.term?.fit();
      if (focus) tab.term?.focus();
      return true;
    },
    unmountView(id) {
      const tab = tabs.find((t) => t.id === id);
      if (!tab) return;
      tab.mounted = false;
      stack.appendChild(tab.host);
      tab.host.style.display = tab.id === activeId ? 'block' : 'none';
      tab.term?.fit();
    },
    closeActiveSession: () => (activeId === null ? false : close(activeId)),
    sessionCount: () => tabs.length,
    rerenderLabels() {
      labelButtons();
      drawTabs();
      for (const tab of tabs) {
        if (tab.failed) drawError(tab);
        tab.installPanel?.rerender();
      }
    },
    dispose: () => bag.dispose(),
  };
}
