import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Target } from '../../shared/api.ts';
import type { ConfirmOptions } from '../../shared/dialogs.ts';
import type { Project, WelcomeCallbacks, WorkspaceView } from '../../shared/frame.ts';
import { setLocale } from '../../shared/i18n.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import { createProjectsShell, type ProjectsShellContext, type ShellBackend } from './projects-shell.ts';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

const local: Target = { kind: 'local' };
const ubuntu: Target = { kind: 'wsl', distro: 'Ubuntu' };

function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

type FakeView = WorkspaceView & { log: string[]; sessions: number; onHome: () => void };

function setup(overrides: Partial<ProjectsShellContext> = {}) {
  const host = document.body.appendChild(document.createElement('div'));
  const views: FakeView[] = [];
  const saves: { items: Project[]; active: number }[] = [];
  const events: string[] = [];
  const welcome: WelcomeCallbacks[] = [];
  const backend: ShellBackend & { recents: unknown } = {
    recents: [],
    listRecentWorkspaces: vi.fn(async () => backend.recents),
    addRecentWorkspace: vi.fn(async () => []),
    saveOpenProjects: vi.fn(async (open) => {
      saves.push(structuredClone(open));
      return null;
    }),
    unwatchWorkspace: vi.fn(async () => null),
  };
  const onEmpty = vi.fn();
  const confirm = vi.fn(async (_options: ConfirmOptions) => true);
  const ctx: ProjectsShellContext = {
    onEmpty,
    backend,
    confirm,
    flows: { open: async () => null, wsl: async () => null, clone: async () => null },
    renderWelcome: (container, callbacks) => {
      welcome.push(callbacks);
      container.innerHTML = '<div class="welcome">welcome</div>';
    },
    createWorkspaceView: (pane, path, target, { onHome }) => {
      pane.innerHTML = `<div class="fake-view">${path}</div>`;
      const view: FakeView = {
        path,
        target,
        el: pane,
        log: [],
        sessions: 0,
        onHome,
        activate: () => view.log.push('activate'),
        deactivate: () => view.log.push('deactivate'),
        dispose: () => {
          view.log.push('dispose');
          pane.innerHTML = '';
        },
        rerenderLabels: () => view.log.push('relabel'),
        activeAgentId: () => null,
        sessionCount: () => view.sessions,
        focusAgent: (id) => id === 'known',
        newSession: () => true,
        openRouter: () => true,
        resumeSession: () => true,
        closeSession: () => true,
        mountAgentView: () => true,
        unmountAgentView: () => {},
        newTerminal: () => view.log.push('newTerminal'),
        closeActiveSession: () => true,
        toggleTerminal: () => view.log.push('toggleTerminal'),
      };
      views.push(view);
      return view;
    },
    ...overrides,
  };
  const record = (name: string) => (event: Event) =>
    events.push(`${name}${(event as CustomEvent).detail ? ' ' + JSON.stringify((event as CustomEvent).detail) : ''}`);
  const onFocus = record('focus:project');
  const onChanged = record('mc:projects-changed');
  window.addEventListener('focus:project', onFocus);
  window.addEventListener('mc:projects-changed', onChanged);
  const shell = createProjectsShell(host, ctx);
  const cleanup = () => {
    window.removeEventListener('focus:project', onFocus);
    window.removeEventListener('mc:projects-changed', onChanged);
  };
  const railPaths = () => Array.from(host.querySelectorAll<HTMLElement>('.rail-item')).map((item) => item.dataset.path);
  const activeRail = () => host.querySelector<HTMLElement>('.rail-item.active')?.dataset.path ?? null;
  const shownPanes = () =>
    Array.from(host.querySelectorAll<HTMLElement>('.project-pane')).filter((pane) => !pane.hidden);
  return { host, shell, views, saves, events, backend, onEmpty, confirm, welcome, cleanup, railPaths, activeRail, shownPanes };
}

let env: ReturnType<typeof setup> | undefined;

beforeEach(async () => {
  await setLocale('en');
});

afterEach(() => {
  env?.cleanup();
  env?.shell.dispose();
  env?.host.remove();
  env = undefined;
  document.body.innerHTML = '';
});

describe('opening and activating', () => {
  it('opens new projects at the end and activates them; the same path and target activates the open one', async () => {
    env = setup();
    const { shell, views, railPaths, activeRail } = env;
    shell.openProject('C:\\work\\app');
    shell.openProject('/home/dev/api', ubuntu);
    expect(railPaths()).toEqual(['C:\\work\\app', '/home/dev/api']);
    expect(activeRail()).toBe('/home/dev/api');

    // Case and a trailing separator do not make another project.
    shell.openProject('c:\\WORK\\app\\');
    expect(views).toHaveLength(2);
    expect(activeRail()).toBe('C:\\work\\app');
    expect(views[1]!.log).toEqual(['activate', 'deactivate']);

    // The same path in another distribution is another project.
    shell.openProject('/home/dev/api', { kind: 'wsl', distro: 'Debian' });
    expect(views).toHaveLength(3);
    expect(activeRail()).toBe('/home/dev/api');
    expect(env.shownPanes()).toEqual([views[2]!.el]);
  });

  it('announces the activated project on the bus and moves the focus ring', async () => {
    env = setup();
    env.shell.openProject('/a');
    env.shell.openProject('/b');
    expect(env.events.filter((e) => e.startsWith('focus:project'))).toEqual([
      'focus:project {"project":"/a"}',
      'focus:project {"project":"/b"}',
    ]);
    expect(env.host.querySelector<HTMLElement>('.rail-item.focus')!.dataset.path).toBe('/b');
    window.dispatchEvent(new CustomEvent('focus:project', { detail: { project: '/A/' } }));
    expect(env.host.querySelector<HTMLElement>('.rail-item.focus')!.dataset.path).toBe('/a');
    expect(env.activeRail()).toBe('/b');
  });

  it('restores the saved items and activates the saved index, clamped into the list', async () => {
    for (const [active, expected] of [
      [0, '/a'],
      [1, '/b'],
      [7, '/c'],
      [-2, '/a'],
    ] as const) {
      env = setup();
      env.shell.restore(
        [
          { path: '/a', target: local },
          { path: '/b', target: local },
          { path: '/c', target: local },
        ],
        active,
      );
      await settle();
      expect(env.railPaths()).toEqual(['/a', '/b', '/c']);
      expect(env.activeRail()).toBe(expected);
      expect(env.saves.at(-1)).toEqual({
        items: [
          { path: '/a', target: local },
          { path: '/b', target: local },
          { path: '/c', target: local },
        ],
        active: ['/a', '/b', '/c'].indexOf(expected),
      });
      env.cleanup();
      env.shell.dispose();
      env.host.remove();
    }
    env = undefined;
  });

  it('shows the rail item with its badge, title, WSL mark and close mark', () => {
    env = setup();
    env.shell.openProject('C:\\work\\my-app');
    env.shell.openProject('/srv/<b>', ubuntu);
    const [first, second] = Array.from(env.host.querySelectorAll<HTMLElement>('.rail-item'));
    expect(first!.querySelector('.rail-badge')!.textContent).toBe('MY-');
    expect(first!.title).toBe('my-app — C:\\work\\my-app');
    expect(first!.querySelector('.rail-wsl')).toBeNull();
    expect(second!.querySelector('.rail-badge')!.textContent).toBe('<B>');
    expect(second!.querySelector('b')).toBeNull();
    expect(second!.title).toBe('<b> — /srv/<b> (WSL: Ubuntu)');
    expect(second!.querySelector('.rail-wsl')!.textContent).toBe('WSL');
    expect(second!.getAttribute('draggable')).toBe('true');
    expect(second!.querySelector<HTMLElement>('.rail-close')!.title).toBe('Close project');
  });
});

describe('closing', () => {
  async function threeOpen(active: number) {
    env = setup();
    env.shell.restore(
      ['/a', '/b', '/c'].map((path) => ({ path, target: local })),
      active,
    );
    await settle();
    return env;
  }

  it.each([
    ['the active middle one', 1, '/b', ['/a', '/c'], '/c', 1],
    ['the active last one', 2, '/c', ['/a', '/b'], '/b', 1],
    ['one before the active one', 2, '/a', ['/b', '/c'], '/c', 1],
    ['one after the active one', 0, '/c', ['/a', '/b'], '/a', 0],
  ])('closing %s', async (_name, active, closed, rail, nowActive, savedActive) => {
    const { shell, railPaths, activeRail, saves } = await threeOpen(active);
    expect(shell.closeProjectByPath(closed)).toBe(true);
    await settle();
    expect(railPaths()).toEqual(rail);
    expect(activeRail()).toBe(nowActive);
    expect(shell.activeProjectPath()).toBe(nowActive);
    expect(saves.at(-1)).toEqual({ items: rail.map((path) => ({ path, target: local })), active: savedActive });
  });

  it('closing the only project saves an empty list, stops the folder watch and calls onEmpty', async () => {
    env = setup();
    env.shell.openProject('/only');
    expect(env.shell.closeProjectByPath('/ONLY/')).toBe(true);
    await settle();
    expect(env.views[0]!.log).toContain('dispose');
    expect(env.saves.at(-1)).toEqual({ items: [], active: 0 });
    expect(env.backend.unwatchWorkspace).toHaveBeenCalledTimes(1);
    expect(env.onEmpty).toHaveBeenCalledTimes(1);
    expect(env.shell.closeProjectByPath('/only')).toBe(false);
  });

  it.each([
    ['one of two', ['/a', '/b'], ['/b'], '/b'],
    ['the only one', ['/a'], [], null],
  ])('closing %s whose view throws while disposing still closes it', async (_name, open, rail, nowActive) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    env = setup();
    env.shell.restore(
      open.map((path) => ({ path, target: local })),
      0,
    );
    await settle();
    env.views[0]!.dispose = () => {
      throw new Error('view would not go');
    };
    expect(env.shell.closeProjectByPath('/a')).toBe(true);
    await settle();
    expect(env.railPaths()).toEqual(rail);
    expect(env.host.querySelectorAll('.project-pane')).toHaveLength(rail.length);
    expect(env.shell.activeProjectPath()).toBe(nowActive);
    expect(env.saves.at(-1)).toEqual({ items: rail.map((path) => ({ path, target: local })), active: 0 });
    expect(env.onEmpty).toHaveBeenCalledTimes(rail.length === 0 ? 1 : 0);
    expect(env.backend.unwatchWorkspace).toHaveBeenCalledTimes(rail.length === 0 ? 1 : 0);
    expect(errors).toHaveBeenCalledWith('closeProject', expect.objectContaining({ message: 'view would not go' }));
  });

  it('the close mark asks first; cancelling keeps the project, confirming closes it', async () => {
    env = setup();
    env.shell.openProject('/a');
    env.shell.openProject('/b');
    env.views[1]!.sessions = 2;
    env.confirm.mockResolvedValueOnce(false);
    env.host.querySelector<HTMLElement>('.rail-item[data-path="/b"] .rail-close')!.click();
    await settle();
    expect(env.railPaths()).toEqual(['/a', '/b']);
    expect(env.confirm).toHaveBeenLastCalledWith({
      title: 'Close the b project?',
      message: 'The project will be closed and its 2 agents stopped. Any work in progress is interrupted.',
      okLabel: 'Close project',
      danger: true,
    });
    // The click on the mark did not activate the item either.
    expect(env.activeRail()).toBe('/b');

    env.host.querySelector<HTMLElement>('.rail-item[data-path="/a"] .rail-close')!.click();
    await settle();
    expect(env.confirm.mock.calls.at(-1)![0].message).toBe('The project will be closed, along with its terminal and editor.');
    expect(env.railPaths()).toEqual(['/b']);
  });

  it('a click elsewhere on a rail item activates it', () => {
    env = setup();
    env.shell.openProject('/a');
    env.shell.openProject('/b');
    env.host.querySelector<HTMLElement>('.rail-item[data-path="/a"] .rail-badge')!.click();
    expect(env.activeRail()).toBe('/a');
  });
});

describe('saving', () => {
  it('runs saves one after another in the order asked, a failed one included', async () => {
    env = setup();
    const answers = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    const started: number[] = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    env.backend.saveOpenProjects = vi.fn((open) => {
      started.push(open.items.length);
      return answers[started.length - 1]!.promise;
    });
    env.shell.openProject('/a');
    env.shell.openProject('/b');
    env.shell.openProject('/c');
    await settle();
    expect(started).toEqual([1]);
    answers[0]!.reject('disk full');
    await settle();
    expect(started).toEqual([1, 2]);
    expect(errors).toHaveBeenCalledWith('saveOpenProjects', 'disk full');
    answers[1]!.resolve(null);
    await settle();
    expect(started).toEqual([1, 2, 3]);
    answers[2]!.resolve(null);
    await settle();
    // Only the saves that succeeded were announced.
    expect(env.events.filter((e) => e === 'mc:projects-changed')).toHaveLength(2);
  });
});

describe('reordering', () => {
  function drag(host: HTMLElement, from: string, onto: string | null) {
    const item = (path: string) => host.querySelector<HTMLElement>(`.rail-item[data-path="${path}"]`)!;
    const fire = (target: Element, type: string) => target.dispatchEvent(new Event(type, { bubbles: true, cancelable: true }));
    fire(item(from), 'dragstart');
    expect(item(from).classList.contains('dragging')).toBe(true);
    const target = onto ? item(onto) : host.querySelector('#rail-list')!;
    fire(target, 'dragover');
    if (onto && onto !== from) expect(item(onto).classList.contains('drop-target')).toBe(true);
    fire(target, 'drop');
    fire(host.querySelector('#rail-list')!, 'dragend');
  }

  it.each([
    ['A onto C', '/A', '/C', ['/B', '/A', '/C']],
    ['C onto A', '/C', '/A', ['/C', '/A', '/B']],
    ['A onto the empty list area (the last project)', '/A', null, ['/B', '/A', '/C']],
  ])('dragging %s', async (_name, from, onto, order) => {
    env = setup();
    env.shell.restore(
      ['/A', '/B', '/C'].map((path) => ({ path, target: local })),
      1,
    );
    await settle();
    env.events.length = 0;
    drag(env.host, from, onto);
    await settle();
    expect(env.railPaths()).toEqual(order);
    expect(env.host.querySelectorAll('.dragging, .drop-target')).toHaveLength(0);
    // B was active and stays active at its new place.
    expect(env.activeRail()).toBe('/B');
    expect(env.saves.at(-1)).toEqual({ items: order.map((path) => ({ path, target: local })), active: order.indexOf('/B') });
    // Announced at once by the drop, and again once the save went through.
    expect(env.events).toEqual(['mc:projects-changed', 'mc:projects-changed']);
  });

  it('reorderProjects puts unlisted projects last and keeps the active one active', async () => {
    env = setup();
    env.shell.restore(
      ['/a', '/b', '/c', '/d'].map((path) => ({ path, target: local })),
      0,
    );
    env.shell.reorderProjects(['/c', '/A/']);
    await settle();
    expect(env.railPaths()).toEqual(['/c', '/a', '/b', '/d']);
    expect(env.saves.at(-1)!.active).toBe(1);
  });
});

describe('add menu', () => {
  const openMenu = async (host: HTMLElement) => {
    host.querySelector<HTMLElement>('#rail-add')!.click();
    await settle();
    return document.querySelector<HTMLElement>('.rail-menu');
  };

  it('lists at most 8 recents that are not open, under the three flows', async () => {
    env = setup();
    env.shell.openProject('/p0');
    env.backend.recents = Array.from({ length: 12 }, (_, i) => ({ path: `/p${i}`, name: `p${i}`, target: local }));
    const menu = await openMenu(env.host);
    expect(Array.from(menu!.querySelectorAll<HTMLElement>('.rail-menu-item:not(.rail-menu-recent)')).map((i) => i.dataset.act)).toEqual([
      'open',
      'wsl',
      'clone',
    ]);
    expect(Array.from(menu!.querySelectorAll('.rail-menu-recent-name')).map((n) => n.textContent)).toEqual(
      ['p1', 'p2', 'p3', 'p4', 'p5', 'p6', 'p7', 'p8'],
    );
    expect(menu!.querySelector('.rail-menu-head')!.textContent).toBe('Recent projects');
  });

  it('without recents (or when they cannot be read) shows only the flows', async () => {
    env = setup();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    env.backend.listRecentWorkspaces = vi.fn(async () => Promise.reject('gone'));
    const menu = await openMenu(env.host);
    expect(menu!.querySelectorAll('.rail-menu-item')).toHaveLength(3);
    expect(menu!.querySelector('.rail-menu-sep')).toBeNull();
    expect(errors).toHaveBeenCalledWith('listRecentWorkspaces', 'gone');
  });

  it('a recent is added again, then opened; the menu closes', async () => {
    env = setup();
    env.backend.recents = [{ path: '/home/x', name: 'x', target: ubuntu }];
    const menu = await openMenu(env.host);
    menu!.querySelector<HTMLElement>('.rail-menu-recent')!.click();
    expect(document.querySelector('.rail-menu')).toBeNull();
    await settle();
    expect(env.backend.addRecentWorkspace).toHaveBeenCalledWith('/home/x', ubuntu);
    expect(env.views.map((v) => [v.path, v.target])).toEqual([['/home/x', ubuntu]]);
  });

  it('a flow opens the project it returns; a cancelled flow opens nothing', async () => {
    const cloned = { path: '/clones/repo', target: local };
    const flows = { open: vi.fn(async () => null), wsl: vi.fn(async () => null), clone: vi.fn(async () => cloned) };
    env = setup({ flows });
    (await openMenu(env.host))!.querySelector<HTMLElement>('[data-act="open"]')!.click();
    await settle();
    expect(flows.open).toHaveBeenCalledTimes(1);
    expect(env.views).toHaveLength(0);
    (await openMenu(env.host))!.querySelector<HTMLElement>('[data-act="clone"]')!.click();
    await settle();
    expect(env.railPaths()).toEqual(['/clones/repo']);
  });

  it('a second click on the add button or a click elsewhere closes it; the opening click does not', async () => {
    env = setup();
    await openMenu(env.host);
    await settle();
    expect(document.querySelector('.rail-menu')).not.toBeNull();
    env.host.querySelector<HTMLElement>('#rail-add')!.click();
    expect(document.querySelector('.rail-menu')).toBeNull();
    await openMenu(env.host);
    await settle();
    document.body.click();
    expect(document.querySelector('.rail-menu')).toBeNull();
  });
});

describe('home pane', () => {
  it('the view asks for home: the welcome screen shows inside the shell; skip returns to the project', async () => {
    env = setup();
    env.shell.openProject('/a');
    env.shell.openProject('/b');
    env.shell.openProject('/c');
    env.shell.focusProject('/b');
    env.views[1]!.onHome();
    expect(env.activeRail()).toBeNull();
    expect(env.shell.hasActiveProject()).toBe(false);
    expect(env.shownPanes().map((p) => p.classList.contains('home-pane'))).toEqual([true]);
    expect(env.views[1]!.log.at(-1)).toBe('deactivate');
    env.welcome.at(-1)!.onSkip();
    expect(env.activeRail()).toBe('/b');
    expect(env.shownPanes()).toEqual([env.views[1]!.el]);

    // From home, opening a project from the welcome screen opens it and leaves home.
    env.views[1]!.onHome();
    env.welcome.at(-1)!.onOpenWorkspace('/d', local);
    expect(env.activeRail()).toBe('/d');
    expect(env.host.querySelector('.home-pane')!.hasAttribute('hidden')).toBe(true);
  });
});

describe('operations and lifetime', () => {
  it('answers false for projects that are not open and passes requests to the right view', () => {
    env = setup();
    const { shell } = env;
    expect(shell.focusAgent('/a', 'known')).toBe(false);
    expect(shell.closeActiveAgentInActive()).toBe(false);
    expect(shell.newAgent('/a', 'claude', '', false)).toBe(false);
    shell.openProject('/a');
    shell.openProject('/b');
    expect(shell.focusAgent('/a', 'known')).toBe(true);
    expect(shell.activeProjectPath()).toBe('/a');
    expect(shell.focusAgent('/b', 'unknown')).toBe(false);
    expect(env.events.at(-1)).toBe('focus:project {"project":"/b","agentId":"unknown"}');
    shell.newTerminalInActive();
    shell.toggleTerminalInActive();
    expect(env.views[1]!.log.slice(-2)).toEqual(['newTerminal', 'toggleTerminal']);
    expect(env.views[0]!.log).not.toContain('newTerminal');
  });

  it('relabels the add button, rail and views in the new language', async () => {
    env = setup();
    env.shell.openProject('/a');
    await setLocale('fr');
    env.shell.rerenderLabels();
    expect(env.host.querySelector<HTMLElement>('#rail-add')!.title).toBe('Nouveau projet');
    expect(env.host.querySelector<HTMLElement>('.rail-close')!.title).toBe('Fermer le projet');
    expect(env.views[0]!.log).toContain('relabel');
  });

  it('dispose disposes every view and its own parts even when a view throws, and reports it after', () => {
    const globals = trackGlobalListeners();
    const local = setup();
    for (const path of ['/a', '/b', '/c']) local.shell.openProject(path);
    local.views[1]!.dispose = () => {
      local.views[1]!.log.push('dispose');
      throw new Error('b would not go');
    };
    local.cleanup();
    expect(() => local.shell.dispose()).toThrow(AggregateError);
    expect(local.views.map((view) => view.log.includes('dispose'))).toEqual([true, true, true]);
    expectLeftNothing(local.host, globals);
    local.host.remove();
  });

  it('dispose removes its markup, the open menu and every listener', async () => {
    const globals = trackGlobalListeners();
    const local = setup();
    local.shell.openProject('/a');
    local.backend.recents = [{ path: '/r', name: 'r', target: { kind: 'local' } }];
    local.host.querySelector<HTMLElement>('#rail-add')!.click();
    await settle();
    await settle();
    local.cleanup();
    local.shell.dispose();
    expect(document.querySelector('.rail-menu')).toBeNull();
    expect(local.views[0]!.log).toContain('dispose');
    expectLeftNothing(local.host, globals);
    local.host.remove();
  });
});
