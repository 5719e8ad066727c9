import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import type { Focus } from '../../shared/bus.ts';
import type { MissionControl, ProjectsShell } from '../../shared/frame.ts';
import { setLocale } from '../../shared/i18n.ts';
import { currentTheme, setTheme } from '../../shared/theme.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import { startTopBar, type TopBarBackend, type TopBarContext } from './topbar.ts';

function fakeMission() {
  let visible = false;
  const calls: string[] = [];
  const mc: MissionControl = {
    setVisible: (next) => {
      calls.push(`setVisible ${next}`);
      visible = next;
    },
    isVisible: () => visible,
    showSection: (section, focus) => {
      calls.push(`showSection ${section}${focus ? ' ' + JSON.stringify(focus) : ''}`);
      visible = true;
    },
    rerender: () => {},
    dispose: () => {},
  };
  return { mc, calls };
}

function fakeShell(active: { path: string | null; agent: string | null }) {
  const calls: string[] = [];
  const shell = {
    activeProjectPath: () => active.path,
    activeAgentId: () => active.agent,
    focusAgent: (path: string, id: string) => {
      calls.push(`focusAgent ${path} ${id}`);
      return id === 'a-known';
    },
    focusProject: (path: string) => {
      calls.push(`focusProject ${path}`);
      return true;
    },
    newTerminalInActive: () => calls.push('newTerminalInActive'),
    closeActiveAgentInActive: () => {
      calls.push('closeActiveAgentInActive');
      return true;
    },
  } as unknown as ProjectsShell;
  return { shell, calls };
}

function setup(options: { settings?: unknown; queue?: unknown; shell?: ProjectsShell | null; focus?: Focus | null } = {}) {
  document.body.innerHTML = '<div id="app"></div>';
  const { mc, calls } = fakeMission();
  let queueHandler: ((state: unknown) => void) | null = null;
  const backend: TopBarBackend = {
    appVersion: async () => '4.5.0',
    mcListQueue: async () => options.queue ?? { items: [], kill_switch: false },
    getSettings: async () => (options.settings ?? {}) as Record<string, unknown>,
    onQueue: (handler) => {
      queueHandler = handler;
      return () => {
        queueHandler = null;
      };
    },
  };
  const ctx: TopBarContext & { toggles: number; usage: (string | null)[]; settingsOpened: number } = {
    toggles: 0,
    usage: [],
    settingsOpened: 0,
    getMissionControl: () => mc,
    toggleMissionControl: () => {
      ctx.toggles += 1;
    },
    lastFocus: () => options.focus ?? null,
    shell: () => options.shell ?? null,
    openUsageModal: (project) => ctx.usage.push(project),
    openSettingsModal: () => {
      ctx.settingsOpened += 1;
    },
    backend,
  };
  const bar = startTopBar(ctx);
  const pushQueue = (state: unknown) => queueHandler?.(state);
  const button = (selector: string) => document.querySelector<HTMLElement>(selector)!;
  const key = (init: KeyboardEventInit, target: EventTarget = document.body) => {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event;
  };
  return { bar, ctx, mc, calls, pushQueue, button, key };
}

let env: ReturnType<typeof setup> | undefined;

beforeEach(async () => {
  await setLocale('en');
  setTheme('dark');
});

afterEach(() => {
  env?.bar.dispose();
  env = undefined;
  document.body.innerHTML = '';
});

describe('top bar markup and labels', () => {
  it('sits before the app root with its buttons, version and labels, and relabels on a language switch', async () => {
    env = setup();
    await env.bar.ready;
    expect(document.body.firstElementChild).toBe(env.bar.bar);
    expect(env.bar.bar.nextElementSibling!.id).toBe('app');
    const views = Array.from(document.querySelectorAll<HTMLElement>('.mc-topbar-nav .mc-nav-btn')).map((b) => b.dataset.view);
    expect(views).toEqual(['wall', 'ide', 'settings']);
    expect(env.button('.nav-ide').classList.contains('active')).toBe(true);
    expect(env.button('#topbar-version').textContent).toBe('v4.5.0');
    expect(env.button('[data-view="wall"] .nav-label').textContent).toBe('Dashboard');
    expect(env.button('#nav-usage').title).toBe('Usage');

    await setLocale('es');
    expect(env.button('[data-view="settings"] .nav-label').textContent).toBe('Configuración');
    expect(env.button('.nav-ide').title).toBe('Espacio de trabajo (Ctrl+M)');
    expect(env.button('#nav-theme').title).toBe('Alternar tema claro / oscuro');
    // The usage title keeps the language it was mounted in.
    expect(env.button('#nav-usage').title).toBe('Usage');
  });

  it('marks the button of the section Mission Control shows, and the IDE button when it hides', () => {
    env = setup();
    window.dispatchEvent(new CustomEvent('mc:section', { detail: 'settings' }));
    expect(document.querySelectorAll('.mc-nav-btn.active')).toHaveLength(1);
    expect(env.button('[data-view="settings"]').classList.contains('active')).toBe(true);
    window.dispatchEvent(new CustomEvent('mc:visibility', { detail: true }));
    expect(env.button('[data-view="settings"]').classList.contains('active')).toBe(true);
    window.dispatchEvent(new CustomEvent('mc:visibility', { detail: false }));
    expect(env.button('.nav-ide').classList.contains('active')).toBe(true);
  });

  it('the theme button toggles the theme and redraws its icon', () => {
    env = setup();
    const moon = env.button('#theme-icon').innerHTML;
    env.button('#nav-theme').click();
    expect(currentTheme()).toBe('light');
    expect(localStorage.getItem('tbk.theme')).toBe('light');
    expect(env.button('#theme-icon').innerHTML).not.toBe(moon);
    env.button('#nav-theme').click();
    expect(env.button('#theme-icon').innerHTML).toBe(moon);
  });
});

describe('queue badge and kill switch', () => {
  it.each([
    [{ items: [1, 2, 3], kill_switch: true }, '3', false, false],
    [{ items: [], kill_switch: false }, '', true, true],
    [{ items: [1], kill_switch: false }, '1', false, true],
    [{ kill_switch: true }, '', true, false],
  ])('state %j', async (state, text, badgeHidden, killHidden) => {
    env = setup();
    await env.bar.ready;
    env.pushQueue(state);
    expect(env.button('#topbar-qbadge').textContent).toBe(text);
    expect(env.button('#topbar-qbadge').hidden).toBe(badgeHidden);
    expect(env.button('#mc-kill-ind').hidden).toBe(killHidden);
  });

  it('applies the queue read at start, and later events replace it', async () => {
    env = setup({ queue: { items: [1, 2], kill_switch: true } });
    await env.bar.ready;
    expect(env.button('#topbar-qbadge').textContent).toBe('2');
    expect(env.button('#mc-kill-ind').hidden).toBe(false);
    env.pushQueue({ items: [], kill_switch: false });
    expect(env.button('#topbar-qbadge').hidden).toBe(true);
    expect(env.button('#mc-kill-ind').hidden).toBe(true);
  });

  it('a failing version or queue call leaves the defaults', async () => {
    document.body.innerHTML = '<div id="app"></div>';
    const { mc } = fakeMission();
    const bar = startTopBar({
      getMissionControl: () => mc,
      toggleMissionControl: () => {},
      lastFocus: () => null,
      shell: () => null,
      openUsageModal: () => {},
      openSettingsModal: () => {},
      backend: {
        appVersion: () => Promise.reject('no'),
        mcListQueue: () => Promise.reject('no'),
        getSettings: () => Promise.reject('no'),
        onQueue: () => () => {},
      },
    });
    await bar.ready;
    expect(document.querySelector('#topbar-version')!.textContent).toBe('');
    expect(document.querySelector<HTMLElement>('#topbar-qbadge')!.hidden).toBe(true);
    expect(bar.hotkeys().missionControl).toEqual({ ctrl: true, meta: false, shift: false, alt: false, key: 'm' });
    bar.dispose();
  });
});

describe('hotkeys', () => {
  it('a saved ctrl+shift+k replaces Ctrl+M; an extra modifier never toggles', async () => {
    env = setup({ settings: { mc: { hotkey: 'ctrl+shift+k', close_tab_hotkey: 'ctrl+q' } } });
    await env.bar.ready;
    expect(env.key({ key: 'm', ctrlKey: true }).defaultPrevented).toBe(false);
    expect(env.ctx.toggles).toBe(0);
    expect(env.key({ key: 'K', ctrlKey: true, shiftKey: true }).defaultPrevented).toBe(true);
    expect(env.ctx.toggles).toBe(1);
    expect(env.key({ key: 'k', ctrlKey: true, shiftKey: true, altKey: true }).defaultPrevented).toBe(false);
    expect(env.ctx.toggles).toBe(1);
  });

  it('follows hotkeys announced on the bus, even when the saved settings answer later', async () => {
    env = setup({ settings: { mc: { hotkey: 'ctrl+shift+k' } } });
    window.dispatchEvent(new CustomEvent('mc:hotkey-changed', { detail: 'alt+j' }));
    await env.bar.ready;
    env.key({ key: 'j', altKey: true });
    env.key({ key: 'k', ctrlKey: true, shiftKey: true });
    expect(env.ctx.toggles).toBe(1);
    expect(env.bar.hotkeys().missionControl.key).toBe('j');
  });

  it('runs in the capture phase, before a focused element that stops the key', async () => {
    env = setup();
    await env.bar.ready;
    const editor = document.body.appendChild(document.createElement('textarea'));
    editor.addEventListener('keydown', (event) => event.stopPropagation());
    env.key({ key: 'm', ctrlKey: true }, editor);
    expect(env.ctx.toggles).toBe(1);
  });

  it('Ctrl+Shift+5 hides a shown Mission Control and opens a terminal in the active project', async () => {
    const { shell, calls } = fakeShell({ path: '/p', agent: null });
    env = setup({ shell });
    await env.bar.ready;
    env.mc.setVisible(true);
    const event = env.key({ key: '%', code: 'Digit5', ctrlKey: true, shiftKey: true });
    expect(event.defaultPrevented).toBe(true);
    expect(env.mc.isVisible()).toBe(false);
    expect(calls).toEqual(['newTerminalInActive']);
  });

  it('the close-agent hotkey acts only inside an agent terminal', async () => {
    const { shell, calls } = fakeShell({ path: '/p', agent: 'a1' });
    env = setup({ shell });
    await env.bar.ready;
    const editor = document.body.appendChild(document.createElement('textarea'));
    expect(env.key({ key: 'w', ctrlKey: true }, editor).defaultPrevented).toBe(false);
    expect(calls).toEqual([]);
    const termhost = document.body.appendChild(document.createElement('div'));
    termhost.className = 'agent-termhost';
    const inner = termhost.appendChild(document.createElement('textarea'));
    expect(env.key({ key: 'w', ctrlKey: true }, inner).defaultPrevented).toBe(true);
    expect(calls).toEqual(['closeActiveAgentInActive']);
  });
});

describe('buttons', () => {
  it.each([
    ['the active project and agent', { path: '/p', agent: 'a1' }, { project: '/f', agentId: 'a9' }, 'showSection wall {"project":"/p","agentId":"a1"}'],
    ['the last focus when no project is active', { path: null, agent: null }, { project: '/f', agentId: 'a9' }, 'showSection wall {"project":"/f","agentId":"a9"}'],
    ['the active project and the focused agent', { path: '/p', agent: null }, { project: '/f', agentId: 'a9' }, 'showSection wall {"project":"/p","agentId":"a9"}'],
    ['nothing', { path: null, agent: null }, null, 'showSection wall'],
  ])('Dashboard shows the wall focused on %s', (_name, active, focus, expected) => {
    env = setup({ shell: fakeShell(active).shell, focus });
    env.button('[data-view="wall"]').click();
    expect(env.calls).toEqual([expected]);
  });

  it.each([
    ['an agent the shell finds', { project: '/f', agentId: 'a-known' }, ['focusAgent /f a-known']],
    ['an agent the shell does not find', { project: '/f', agentId: 'a-gone' }, ['focusAgent /f a-gone', 'focusProject /f']],
    ['a project', { project: '/f' }, ['focusProject /f']],
  ])('IDE focuses %s, then hides Mission Control', (_name, focus, shellCalls) => {
    const { shell, calls } = fakeShell({ path: null, agent: null });
    env = setup({ shell, focus });
    env.button('.nav-ide').click();
    expect(calls).toEqual(shellCalls);
    expect(env.calls).toEqual(['setVisible false']);
  });

  it('Settings shows its section; usage gets the active project or the last focus; agent settings open the modal', () => {
    env = setup({ shell: fakeShell({ path: null, agent: null }).shell, focus: { project: '/f' } });
    env.button('[data-view="settings"]').click();
    expect(env.calls).toEqual(['showSection settings']);
    env.button('#nav-usage').click();
    expect(env.ctx.usage).toEqual(['/f']);
    env.button('[data-act="agent-settings"]').click();
    expect(env.ctx.settingsOpened).toBe(1);
  });
});

describe('lifetime', () => {
  it('dispose removes the bar and every listener it added', async () => {
    const globals = trackGlobalListeners();
    const host = document.body.appendChild(document.createElement('div'));
    host.id = 'app';
    const { mc } = fakeMission();
    let queueListeners = 0;
    const bar = startTopBar({
      getMissionControl: () => mc,
      toggleMissionControl: () => {},
      lastFocus: () => null,
      shell: () => null,
      openUsageModal: () => {},
      openSettingsModal: () => {},
      backend: {
        appVersion: async () => '1',
        mcListQueue: async () => ({}),
        getSettings: async () => ({}),
        onQueue: () => {
          queueListeners += 1;
          return () => {
            queueListeners -= 1;
          };
        },
      },
    });
    await bar.ready;
    bar.dispose();
    expect(document.querySelector('.mc-topbar')).toBeNull();
    expect(queueListeners).toBe(0);
    expectLeftNothing(host, globals);
  });
});
