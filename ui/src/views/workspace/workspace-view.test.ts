import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import type { Target } from '../../shared/api.ts';
import type { ImagesPanelOptions } from '../../shared/captures.ts';
import { setLocale } from '../../shared/i18n.ts';
import { EventHub } from '../../shared/transport.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import { LAYOUT_KEYS } from './layout.ts';
import type { ShortcutBarOptions } from './shortcut-bar.ts';
import type { AgentPane, FilePanelOptions } from './slots.ts';
import type { TerminalPanel, TerminalPanelOptions } from './terminal-panel.ts';
import { TERM_COLLAPSED_KEY, createWorkspaceView, type WorkspaceParts } from './workspace-view.ts';

interface Options {
  target?: Target;
  path?: string;
  agent?: boolean;
  watch?: () => Promise<unknown>;
  schedules?: () => Promise<unknown>;
  /** Gives the view the recurring-task rows and editor, as the page does. */
  recurring?: boolean;
}

function setup(options: Options = {}) {
  const log: string[] = [];
  const events = new EventHub();
  let tabs = 0;
  let onHide: (() => void) | undefined;
  let insertImage: ((path: string) => void) | undefined;
  let shortcutOptions: ShortcutBarOptions | undefined;
  let filePanelOptions: FilePanelOptions | undefined;
  let openFile: ((path: string) => void) | undefined;
  const component = (name: string) => ({ rerenderLabels: () => log.push(`labels ${name}`), dispose: () => log.push(`dispose ${name}`) });
  const agentPane: AgentPane = {
    ...component('agent'),
    fit: () => log.push('fit agent'),
    activeId: () => 'a1',
    insertPath: (path) => log.push(`insertPath ${path}`),
    insertText: (text, submit) => log.push(`insertText ${text} ${submit}`),
    focusAgent: (id) => id === 'a1',
    newSession: (provider, prompt, submit) => log.push(`newSession ${provider} ${prompt} ${submit}`),
    openRouter: () => log.push('openRouter'),
    resumeSession: (provider, uuid) => log.push(`resume ${provider} ${uuid}`),
    closeSession: (id) => id === 'a1',
    mountView: (id, _container, focus) => (log.push(`mount ${id} ${focus}`), true),
    unmountView: (id) => log.push(`unmount ${id}`),
    closeActiveSession: () => true,
    sessionCount: () => 2,
  };
  const parts: Partial<WorkspaceParts> = {
    watchWorkspace: async (path, target) => {
      log.push(`watch ${path} ${target.kind}`);
      return options.watch?.();
    },
    listSchedules: async () => {
      log.push('listSchedules');
      if (options.schedules) return options.schedules();
      throw 'Command hb_list_schedules not found';
    },
    listen: (name, listener) => events.listen(name, listener),
    createTerminalPanel: (_host: HTMLElement, path: string, _target, panelOptions: TerminalPanelOptions = {}): TerminalPanel => {
      onHide = panelOptions.onHide;
      log.push(`panel ${path}`);
      return {
        ...component('terminal'),
        newTerminal: () => log.push(`new ${++tabs}`),
        count: () => tabs,
        fit: () => log.push('fit'),
      };
    },
    createShortcutBar: (_host, barOptions) => {
      shortcutOptions = barOptions;
      return component('shortcuts');
    },
    createImagesPanel: (_host, imagesOptions: ImagesPanelOptions) => {
      insertImage = imagesOptions.onInsert;
      return { ...component('images'), refresh: () => log.push('refresh images') };
    },
    createFileTree: (_host, root, treeOptions) => {
      openFile = treeOptions.onOpenFile;
      log.push(`tree ${root} ${treeOptions.target.kind}`);
      return {
        ...component('tree'),
        refresh: () => log.push('tree refresh'),
        notifyChanged: (folders) => log.push(`changed ${JSON.stringify(folders)}`),
        newFile: () => log.push('tree newFile'),
        newFolder: () => log.push('tree newFolder'),
      };
    },
    createFilePanel: (_panel, panelOptions) => {
      filePanelOptions = panelOptions;
      return {
        ...component('files'),
        open: (path) => {
          log.push(`open ${path}`);
          panelOptions.showPanel();
        },
        layout: () => log.push('layout editor'),
        handleKeyDown: (event) => {
          log.push(`key ${event.ctrlKey ? 'Ctrl+' : ''}${event.key}`);
          return true;
        },
      };
    },
    createAgentPanel: options.agent === false ? null : () => agentPane,
  };
  let afterSave: (() => void) | undefined;
  if (options.recurring) {
    parts.mountSchedulePanel = (_host, project, listOptions) => {
      log.push(`schedules ${project}`);
      listOptions.listSchedules().catch(() => {});
      return {
        refresh: async () => void log.push('schedules refresh'),
        rerenderLabels: () => log.push('labels schedules'),
        dispose: () => log.push('dispose schedules'),
      };
    };
    parts.openScheduleEditor = (project, save, target) => {
      afterSave = save;
      log.push(`editor ${project} ${target.kind}`);
    };
  }
  const host = document.body.appendChild(document.createElement('div'));
  const view = createWorkspaceView(host, options.path ?? '/work/app', options.target ?? { kind: 'local' }, { onHome: () => log.push('home') }, parts);
  const el = (id: string) => host.querySelector(`#${id}`) as HTMLElement;
  const hidden = (id: string) => el(id).classList.contains('collapsed') || el(id).classList.contains('hidden');
  const on = (id: string) => el(id).classList.contains('on');
  /** Which of the layout's elements are hidden. */
  const hiddenOnes = () =>
    ['heartbeat-panel', 'tree-panel', 'gutter-left', 'editor-panel', 'gutter-right', 'right-col', 'agent-section', 'images-panel', 'gutter-images', 'gutter-term', 'terminal-panel'].filter(hidden);
  return {
    host, view, log, events, el, hidden, on, hiddenOnes,
    hideTerminalFromPanel: () => onHide!(),
    insertImage: (path: string) => insertImage!(path),
    shortcutOptions: () => shortcutOptions!,
    filePanelOptions: () => filePanelOptions!,
    openFile: (path: string) => openFile!(path),
    clearLog: () => log.splice(0),
    afterSave: () => afterSave!(),
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(async () => {
  vi.restoreAllMocks();
  document.body.innerHTML = '';
  localStorage.clear();
  await setLocale('en');
});

describe('initial layout', () => {
  it('on a first start: default sizes; captures and terminal hidden, everything else shown', () => {
    const t = setup();
    expect([t.el('tree-panel').style.width, t.el('right-col').style.width]).toEqual(['260px', '460px']);
    expect([t.el('images-panel').style.height, t.el('terminal-panel').style.height]).toEqual(['240px', '240px']);
    expect(t.hiddenOnes()).toEqual(['images-panel', 'gutter-images', 'gutter-term', 'terminal-panel']);
    expect(['toggle-heartbeat', 'toggle-tree', 'toggle-editor', 'toggle-agent', 'toggle-images', 'toggle-term'].map(t.on)).toEqual([
      true, true, true, true, false, false,
    ]);
  });

  it('reads stored sizes clamped and stored flags; the terminal panel starts hidden whatever was stored', () => {
    localStorage.setItem(LAYOUT_KEYS.treeW, '50');
    localStorage.setItem(LAYOUT_KEYS.agentW, '99999');
    localStorage.setItem(LAYOUT_KEYS.imagesH, '10');
    localStorage.setItem(LAYOUT_KEYS.termH, 'tall');
    localStorage.setItem(LAYOUT_KEYS.imagesCollapsed, '0');
    localStorage.setItem(LAYOUT_KEYS.treeCollapsed, '1');
    localStorage.setItem(LAYOUT_KEYS.heartbeatCollapsed, '1');
    localStorage.setItem(TERM_COLLAPSED_KEY, '0');
    const t = setup();
    expect([t.el('tree-panel').style.width, t.el('right-col').style.width]).toEqual(['120px', '3000px']);
    expect([t.el('images-panel').style.height, t.el('terminal-panel').style.height]).toEqual(['80px', '240px']);
    expect(t.hiddenOnes()).toEqual(['heartbeat-panel', 'tree-panel', 'gutter-left', 'gutter-term', 'terminal-panel']);
    expect([t.on('toggle-tree'), t.on('toggle-images'), t.on('toggle-term')]).toEqual([false, true, false]);
  });

  it('with the agent section and the file panel stored hidden, the right column and both gutters start hidden', () => {
    localStorage.setItem(LAYOUT_KEYS.agentCollapsed, '1');
    localStorage.setItem(LAYOUT_KEYS.editorCollapsed, '1');
    const t = setup();
    expect(t.hiddenOnes()).toEqual([
      'editor-panel', 'gutter-right', 'right-col', 'agent-section', 'images-panel', 'gutter-images', 'gutter-term', 'terminal-panel',
    ]);
    expect(t.el('ws-body').classList.contains('editor-collapsed')).toBe(true);
  });

  it('shows name, WSL badge and full path in the top bar; the refresh button says the WSL tree is manual', () => {
    const t = setup({ path: '/home/me/proj/', target: { kind: 'wsl', distro: 'Ubuntu' } });
    expect(t.host.querySelector('.ws-name')?.textContent).toBe('proj');
    const badge = t.host.querySelector('.ws-wsl-badge') as HTMLElement;
    expect([badge.textContent, badge.title]).toEqual(['WSL · Ubuntu', 'WSL workspace — distribution Ubuntu']);
    expect((t.host.querySelector('.ws-path') as HTMLElement).title).toBe('/home/me/proj/');
    expect(t.el('tree-refresh').title).toMatch(/^Refresh \(WSL: manual refresh/);
    expect(t.host.querySelector('.hbtn-note')?.textContent).toBe('WSL');
    expect(t.shortcutOptions()).toMatchObject({ projectKey: 'wsl:Ubuntu:/home/me/proj/', projectLabel: 'proj' });
    expect(setup().shortcutOptions().projectKey).toBe('local:local:/work/app');
  });
});

describe('toggles', () => {
  it('each toggle flips its panel and button and writes its flag', () => {
    const t = setup();
    for (const [button, panel, key] of [
      ['toggle-heartbeat', 'heartbeat-panel', LAYOUT_KEYS.heartbeatCollapsed],
      ['toggle-tree', 'tree-panel', LAYOUT_KEYS.treeCollapsed],
      ['toggle-editor', 'editor-panel', LAYOUT_KEYS.editorCollapsed],
      ['toggle-agent', 'agent-section', LAYOUT_KEYS.agentCollapsed],
      ['toggle-images', 'images-panel', LAYOUT_KEYS.imagesCollapsed],
    ] as const) {
      const before = t.hidden(panel);
      t.el(button).click();
      expect([button, t.hidden(panel), t.on(button), localStorage.getItem(key)]).toEqual([button, !before, before, before ? '0' : '1']);
      t.el(button).click();
      expect([button, t.hidden(panel), localStorage.getItem(key)]).toEqual([button, before, before ? '1' : '0']);
    }
  });

  it('the hide buttons of the recurring tasks and the tree do what their toggles do', () => {
    const t = setup();
    t.el('heartbeat-hide').click();
    t.el('tree-hide').click();
    expect([t.hidden('heartbeat-panel'), t.hidden('tree-panel'), t.hidden('gutter-left')]).toEqual([true, true, true]);
    expect([localStorage.getItem(LAYOUT_KEYS.heartbeatCollapsed), localStorage.getItem(LAYOUT_KEYS.treeCollapsed)]).toEqual(['1', '1']);
  });

  it('hiding the agent section with the terminal hidden hides the whole right column; hiding the file panel then lets the tree take the room', () => {
    const t = setup();
    t.el('toggle-agent').click();
    expect(t.hiddenOnes()).toEqual(['gutter-right', 'right-col', 'agent-section', 'images-panel', 'gutter-images', 'gutter-term', 'terminal-panel']);
    t.el('toggle-editor').click();
    expect(t.el('ws-body').classList.contains('editor-collapsed')).toBe(true);
    expect(t.hidden('gutter-left')).toBe(false);
    // The terminal alone brings the column back, without its gutter above.
    t.view.toggleTerminal();
    expect([t.hidden('right-col'), t.hidden('gutter-term'), t.hidden('terminal-panel')]).toEqual([false, true, false]);
    t.el('toggle-agent').click();
    expect([t.hidden('gutter-term'), t.hidden('gutter-right')]).toEqual([false, true]);
  });

  it('showing the captures while the agent section is hidden shows it too, refreshes and refits', () => {
    localStorage.setItem(LAYOUT_KEYS.agentCollapsed, '1');
    const t = setup();
    t.clearLog();
    t.el('toggle-images').click();
    expect([t.hidden('agent-section'), t.hidden('right-col'), t.hidden('images-panel'), t.hidden('gutter-images')]).toEqual([
      false, false, false, false,
    ]);
    expect([localStorage.getItem(LAYOUT_KEYS.agentCollapsed), localStorage.getItem(LAYOUT_KEYS.imagesCollapsed)]).toEqual(['0', '0']);
    expect(t.log).toEqual(['fit agent', 'refresh images', 'fit agent']);
  });

  it('opening a file shows a hidden file panel and lays the editor out; the panel can hide itself', () => {
    localStorage.setItem(LAYOUT_KEYS.editorCollapsed, '1');
    const t = setup();
    t.clearLog();
    t.openFile('/work/app/a.ts');
    expect([t.hidden('editor-panel'), t.on('toggle-editor'), t.el('ws-body').classList.contains('editor-collapsed')]).toEqual([false, true, false]);
    expect(localStorage.getItem(LAYOUT_KEYS.editorCollapsed)).toBe('0');
    expect(t.log).toEqual(['open /work/app/a.ts', 'layout editor', 'fit agent']);
    t.openFile('/work/app/b.ts');
    expect(t.log.slice(3)).toEqual(['open /work/app/b.ts']);
    t.filePanelOptions().hidePanel();
    expect([t.hidden('editor-panel'), localStorage.getItem(LAYOUT_KEYS.editorCollapsed)]).toEqual([true, '1']);
  });

  it('the tree buttons and the back button reach the tree and the shell', () => {
    const t = setup();
    t.clearLog();
    for (const id of ['tree-newfile', 'tree-newfolder', 'tree-refresh', 'ws-back']) t.el(id).click();
    expect(t.log).toEqual(['tree newFile', 'tree newFolder', 'tree refresh', 'home']);
  });
});

describe('terminal panel in the workspace view', () => {
  it('starts hidden even when it was shown last time; the toggle shows it and opens a first tab only once', () => {
    localStorage.setItem(TERM_COLLAPSED_KEY, '0');
    const t = setup({ agent: false });
    const state = () => `${t.hidden('terminal-panel') ? 'hidden' : 'shown'} ${t.on('toggle-term') ? 'on' : 'off'}`;
    expect(state()).toBe('hidden off');
    t.el('toggle-term').click();
    expect([state(), localStorage.getItem(TERM_COLLAPSED_KEY)]).toEqual(['shown on', '0']);
    t.el('toggle-term').click();
    expect([state(), localStorage.getItem(TERM_COLLAPSED_KEY)]).toEqual(['hidden off', '1']);
    t.view.toggleTerminal();
    expect(t.log.filter((line) => !line.startsWith('labels') && line !== 'listSchedules' && !line.startsWith('tree'))).toEqual([
      'panel /work/app', 'fit', 'new 1', 'fit',
    ]);
  });

  it('newTerminal shows the panel and opens another tab; the panel hide button hides it without ending shells', () => {
    const t = setup({ agent: false });
    t.clearLog();
    t.view.newTerminal();
    t.view.newTerminal();
    t.hideTerminalFromPanel();
    expect([t.hidden('terminal-panel'), t.on('toggle-term')]).toEqual([true, false]);
    expect(t.log).toEqual(['fit', 'new 1', 'new 2']);
  });
});

describe('wiring', () => {
  it('mounts the project’s recurring tasks and opens the editor for a new one, refreshing after its save', async () => {
    const t = setup({ recurring: true, target: { kind: 'wsl', distro: 'Debian' } });
    await settle();
    expect(t.log.filter((line) => line.startsWith('schedules') || line === 'listSchedules')).toEqual(['schedules /work/app', 'listSchedules']);
    t.clearLog();
    t.el('heartbeat-add').click();
    expect(t.log).toEqual(['editor /work/app wsl']);
    t.afterSave();
    t.view.rerenderLabels();
    t.view.dispose();
    expect(t.log).toContain('schedules refresh');
    expect(t.log).toContain('labels schedules');
    expect(t.log).toContain('dispose schedules');
  });

  it('forwards changed folders to the tree, a missing payload as none, and reloads the tasks on their event', async () => {
    const t = setup();
    await settle();
    t.clearLog();
    t.events.emit('fs:changed', ['/work/app/src', 7, '/work/app']);
    t.events.emit('fs:changed', undefined);
    t.events.emit('hb:changed', null);
    await settle();
    expect(t.log).toEqual(['changed ["/work/app/src","/work/app"]', 'changed []', 'listSchedules']);
    expect(t.el('heartbeat-list').textContent).toBe('No recurring task.');
  });

  it('a key-down anywhere in the view reaches the file panel, which decides on a save', () => {
    const t = setup();
    t.clearLog();
    t.el('tree').dispatchEvent(new KeyboardEvent('keydown', { key: 's', ctrlKey: true, bubbles: true }));
    expect(t.log).toEqual(['key Ctrl+s']);
  });

  it('a capture click types its path into the agent; a shortcut runs through the agent', () => {
    const t = setup();
    t.clearLog();
    t.insertImage('/data/shots/shot-1.png');
    t.shortcutOptions().onRun('run the tests', true);
    expect(t.log).toEqual(['insertPath /data/shots/shot-1.png', 'insertText run the tests true']);
  });

  it('forwards the agent operations to the agent pane, showing the agent section where needed', () => {
    localStorage.setItem(LAYOUT_KEYS.agentCollapsed, '1');
    const t = setup();
    t.clearLog();
    expect(t.view.focusAgent('a1')).toBe(true);
    expect(t.hidden('agent-section')).toBe(false);
    t.el('toggle-agent').click();
    expect(t.view.newSession('claude', 'fix it', false)).toBe(true);
    expect(t.hidden('agent-section')).toBe(false);
    const container = document.createElement('div');
    expect([
      t.view.activeAgentId(),
      t.view.sessionCount(),
      t.view.openRouter(),
      t.view.resumeSession('codex', 'u-1'),
      t.view.resumeSession('codex', 5),
      t.view.closeSession('a1'),
      t.view.closeSession('zz'),
      t.view.mountAgentView('a1', container, true),
      t.view.mountAgentView('a1', 'not an element', true),
      t.view.closeActiveSession(),
    ]).toEqual(['a1', 2, true, true, false, true, false, true, false, true]);
    t.view.unmountAgentView('a1');
    expect(t.log.filter((line) => !line.startsWith('fit'))).toEqual([
      'newSession claude fix it false', 'openRouter', 'resume codex u-1', 'mount a1 true', 'unmount a1',
    ]);
  });

  it('without an agent pane the agent operations find nothing', () => {
    const t = setup({ agent: false });
    expect([t.view.activeAgentId(), t.view.sessionCount(), t.view.focusAgent('x'), t.view.newSession('claude', '', false), t.view.openRouter()]).toEqual([
      null, 0, false, false, false,
    ]);
    expect(t.el('agent-panel').childNodes).toHaveLength(0);
  });

  it('activate watches the folder (a failure is logged "watch"), refits and refreshes what is shown', async () => {
    const t = setup({ watch: async () => Promise.reject('no such folder') });
    t.clearLog();
    t.view.activate();
    await settle();
    expect(t.log).toEqual(['watch /work/app local', 'fit agent', 'layout editor']);
    expect(console.error).toHaveBeenCalledWith('watch', 'no such folder');
    t.el('toggle-images').click();
    t.view.toggleTerminal();
    t.clearLog();
    t.view.activate();
    expect(t.log).toEqual(['watch /work/app local', 'fit agent', 'layout editor', 'refresh images', 'fit']);
  });

  it('relabels itself and every child in the current language', async () => {
    const t = setup();
    await settle();
    await setLocale('fr');
    t.clearLog();
    t.view.rerenderLabels();
    expect([
      t.el('toggle-tree').title,
      t.el('heartbeat-title').textContent,
      t.el('heartbeat-add').textContent,
      t.el('heartbeat-list').textContent,
      t.el('tree-newfolder').title,
      t.el('ws-back').title,
    ]).toEqual(['Explorateur', 'Tâches récurrentes...', 'Nouvelle tâche récurrente', 'Aucune tâche récurrente.', 'Nouveau dossier', "Retour à l'accueil"]);
    expect(t.log.sort()).toEqual(['labels agent', 'labels files', 'labels images', 'labels shortcuts', 'labels terminal', 'labels tree']);
  });

  it('dispose ends every child, stops listening and leaves nothing behind', () => {
    const globals = trackGlobalListeners();
    const t = setup();
    t.clearLog();
    t.view.dispose();
    expect(t.log.sort()).toEqual(['dispose agent', 'dispose files', 'dispose images', 'dispose shortcuts', 'dispose terminal', 'dispose tree']);
    expectLeftNothing(t.host, globals, t.events);
  });
});
