// The strip above everything: switches between Mission Control and the IDE, shows the number
// of prompts waiting for a decision and the kill switch, opens the usage dialog and the agent
// settings, toggles the theme, shows the version, and holds the page's global hotkeys.

import { api, on, type AppSettings } from '../../shared/api.ts';
import { onBus, type Focus } from '../../shared/bus.ts';
import type { MissionControl, ProjectsShell } from '../../shared/frame.ts';
import { onLocaleChange, translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, disposable, type Component } from '../../shared/lifetime.ts';
import { currentTheme, toggleTheme } from '../../shared/theme.ts';
import { isNewTerminalChord, matchesHotkey, parseHotkey, type Hotkey } from './hotkeys.ts';
import './topbar.css';

/** The back-end calls of the bar; tests pass fakes. */
export interface TopBarBackend {
  appVersion(): Promise<string>;
  mcListQueue(): Promise<unknown>;
  getSettings(): Promise<AppSettings>;
  /** Subscribes to the "mc:queue" event; the result stops it. */
  onQueue(handler: (state: unknown) => void): () => void;
}

/** What the bar drives: the controller's faces and the projects shell. */
export interface TopBarContext {
  getMissionControl(): MissionControl;
  toggleMissionControl(): void;
  lastFocus(): Focus | null;
  shell(): ProjectsShell | null;
  openUsageModal(project: string | null): void;
  openSettingsModal(): void;
  backend?: TopBarBackend;
}

const defaultBackend: TopBarBackend = {
  appVersion: () => api.appVersion(),
  mcListQueue: () => api.mcListQueue(),
  getSettings: () => api.getSettings(),
  onQueue: (handler) => on('mc:queue', handler),
};

/** The mounted bar. */
export interface TopBar extends Component {
  readonly bar: HTMLElement;
  readonly killMark: HTMLElement;
}

/** The started bar; `ready` settles once the version, the queue and the hotkeys were loaded. */
export interface StartedTopBar extends TopBar {
  readonly ready: Promise<void>;
  /** The hotkeys in force (for tests and diagnostics). */
  hotkeys(): { missionControl: Hotkey; closeAgent: Hotkey };
}

type NavView = 'wall' | 'ide' | 'settings';

function markup(): string {
  return (
    `<div class="mc-topbar-nav">` +
    `<button type="button" class="mc-nav-btn" data-view="wall">${icon('grid', 15)}` +
    `<span class="nav-label"></span><span class="mc-badge" id="topbar-qbadge" hidden></span></button>` +
    `<button type="button" class="mc-nav-btn nav-ide active" data-view="ide">${icon('code', 15)}<span>IDE</span></button>` +
    `<button type="button" class="mc-nav-btn" data-view="settings">${icon('settings', 15)}<span class="nav-label"></span></button>` +
    `</div>` +
    `<div class="mc-topbar-right">` +
    `<span class="mc-kill-ind" id="mc-kill-ind" hidden>${icon('ban', 12)}<span>kill-switch</span></span>` +
    `<button type="button" class="mc-nav-btn nav-usage" id="nav-usage">${icon('gauge', 15)}</button>` +
    `<button type="button" class="mc-nav-btn nav-agent-settings" data-act="agent-settings">${icon('user', 15)}</button>` +
    `<button type="button" class="mc-nav-btn nav-theme" id="nav-theme"></button>` +
    `<span class="mc-topbar-hint">Ctrl+M</span>` +
    `<span class="mc-topbar-version" id="topbar-version"></span>` +
    `</div>`
  );
}

/** Builds the bar before the element with id "app" and wires its buttons. */
export function mountTopBar(ctx: TopBarContext): TopBar {
  const bag = new DisposableBag();
  const bar = document.createElement('header');
  bar.className = 'mc-topbar';
  bar.innerHTML = markup();
  const app = document.getElementById('app');
  if (app?.parentNode) app.parentNode.insertBefore(bar, app);
  else document.body.prepend(bar);
  bag.add({ dispose: () => bar.remove() });

  const find = <T extends HTMLElement>(selector: string): T => bar.querySelector(selector) as T;
  const navButton = (view: NavView) => find<HTMLButtonElement>(`.mc-nav-btn[data-view="${view}"]`);
  const killMark = find<HTMLElement>('#mc-kill-ind');
  const usageButton = find<HTMLButtonElement>('#nav-usage');
  const themeButton = find<HTMLButtonElement>('#nav-theme');

  function drawThemeIcon(): void {
    themeButton.innerHTML = icon(currentTheme() === 'light' ? 'sun' : 'moon', 15).replace('<svg', '<svg id="theme-icon"');
  }

  function rerenderLabels(): void {
    (navButton('wall').querySelector('.nav-label') as HTMLElement).textContent = translate('mc.tabs.wall');
    (navButton('settings').querySelector('.nav-label') as HTMLElement).textContent = translate('mc.tabs.settings');
    navButton('ide').title = translate('topbar.ideTitle');
    themeButton.title = translate('topbar.themeTitle');
  }

  function markActive(view: string): void {
    for (const button of Array.from(bar.querySelectorAll<HTMLElement>('.mc-nav-btn[data-view]'))) {
      button.classList.toggle('active', button.dataset.view === view);
    }
  }

  bag.listen(navButton('wall'), 'click', () => {
    const shell = ctx.shell();
    const focus = ctx.lastFocus();
    const project = shell?.activeProjectPath() ?? focus?.project ?? null;
    const agentId = shell?.activeAgentId() ?? focus?.agentId ?? null;
    const mc = ctx.getMissionControl();
    if (project) mc.showSection('wall', agentId ? { project, agentId } : { project });
    else mc.showSection('wall');
  });
  bag.listen(navButton('settings'), 'click', () => ctx.getMissionControl().showSection('settings'));
  bag.listen(navButton('ide'), 'click', () => {
    const shell = ctx.shell();
    const focus = ctx.lastFocus();
    if (shell && focus) {
      const agentFound = focus.agentId !== undefined && shell.focusAgent(focus.project, focus.agentId);
      if (!agentFound) shell.focusProject(focus.project);
    }
    ctx.getMissionControl().setVisible(false);
  });
  bag.listen(usageButton, 'click', () => {
    ctx.openUsageModal(ctx.shell()?.activeProjectPath() ?? ctx.lastFocus()?.project ?? null);
  });
  bag.listen(find<HTMLButtonElement>('[data-act="agent-settings"]'), 'click', () => ctx.openSettingsModal());
  bag.listen(themeButton, 'click', () => {
    toggleTheme();
    drawThemeIcon();
  });

  bag.add(disposable(onBus('mc:section', (section) => markActive(section))));
  bag.add(
    disposable(
      onBus('mc:visibility', (visible) => {
        if (visible === false) markActive('ide');
      }),
    ),
  );
  bag.add(disposable(onLocaleChange(rerenderLabels)));

  // Set once: it keeps the language it was mounted in.
  usageButton.title = translate('usage.title');
  drawThemeIcon();
  rerenderLabels();
  return { bar, killMark, rerenderLabels, dispose: () => bag.dispose() };
}

/** Number of waiting decisions and the kill switch of a decision-queue state. */
export function readQueueState(state: unknown): { count: number; killSwitch: boolean } {
  const record = (state ?? {}) as { items?: unknown; kill_switch?: unknown };
  return {
    count: Array.isArray(record.items) ? record.items.length : 0,
    killSwitch: record.kill_switch === true,
  };
}

/** Mounts the bar, loads the version, the queue badge and the saved hotkeys, and installs the
 *  page's keyboard shortcuts. Every failed call leaves the previous display or the defaults. */
export function startTopBar(ctx: TopBarContext): StartedTopBar {
  const backend = ctx.backend ?? defaultBackend;
  const mounted = mountTopBar(ctx);
  const bag = new DisposableBag();
  const badge = mounted.bar.querySelector('#topbar-qbadge') as HTMLElement;
  const version = mounted.bar.querySelector('#topbar-version') as HTMLElement;
  let missionHotkey = parseHotkey('ctrl+m');
  let closeAgentHotkey = parseHotkey('ctrl+w');

  function applyQueue(state: unknown): void {
    const { count, killSwitch } = readQueueState(state);
    mounted.killMark.hidden = !killSwitch;
    badge.textContent = count > 0 ? String(count) : '';
    badge.hidden = count === 0;
  }

  // Capture phase: these run before the focused element (a terminal, the editor) sees the key.
  const onKeyDown = (event: KeyboardEvent): void => {
    if (matchesHotkey(event, missionHotkey)) {
      event.preventDefault();
      ctx.toggleMissionControl();
      return;
    }
    if (isNewTerminalChord(event)) {
      event.preventDefault();
      const mc = ctx.getMissionControl();
      if (mc.isVisible()) mc.setVisible(false);
      ctx.shell()?.newTerminalInActive();
      return;
    }
    // Only inside an agent terminal: in the editor the key keeps its usual meaning.
    const target = event.target instanceof Element ? event.target : null;
    if (matchesHotkey(event, closeAgentHotkey) && target?.closest('.agent-termhost')) {
      event.preventDefault();
      ctx.shell()?.closeActiveAgentInActive();
    }
  };
  window.addEventListener('keydown', onKeyDown, true);
  bag.add(disposable(() => window.removeEventListener('keydown', onKeyDown, true)));

  bag.add(disposable(backend.onQueue(applyQueue)));
  // A hotkey announced on the bus is newer than the settings read below, which may answer later.
  let missionAnnounced = false;
  let closeAnnounced = false;
  bag.add(
    disposable(
      onBus('mc:hotkey-changed', (text) => {
        missionAnnounced = true;
        missionHotkey = parseHotkey(String(text));
      }),
    ),
  );
  bag.add(
    disposable(
      onBus('mc:close-tab-hotkey-changed', (text) => {
        closeAnnounced = true;
        closeAgentHotkey = parseHotkey(String(text));
      }),
    ),
  );

  const loadVersion = backend.appVersion().then(
    (value) => {
      if (!bag.disposed) version.textContent = translate('app.version', { version: String(value) });
    },
    () => {},
  );
  const loadQueue = backend.mcListQueue().then(
    (state) => {
      if (!bag.disposed) applyQueue(state);
    },
    () => {},
  );
  const loadHotkeys = backend.getSettings().then(
    (settings) => {
      const mc = (settings?.mc ?? {}) as { hotkey?: unknown; close_tab_hotkey?: unknown };
      if (!missionAnnounced && typeof mc.hotkey === 'string' && mc.hotkey !== '') missionHotkey = parseHotkey(mc.hotkey);
      if (!closeAnnounced && typeof mc.close_tab_hotkey === 'string' && mc.close_tab_hotkey !== '')
        closeAgentHotkey = parseHotkey(mc.close_tab_hotkey);
    },
    () => {},
  );

  return {
    bar: mounted.bar,
    killMark: mounted.killMark,
    ready: Promise.all([loadVersion, loadQueue, loadHotkeys]).then(() => undefined),
    hotkeys: () => ({ missionControl: missionHotkey, closeAgent: closeAgentHotkey }),
    rerenderLabels: mounted.rerenderLabels,
    dispose: () => {
      bag.dispose();
      mounted.dispose();
    },
  };
}
