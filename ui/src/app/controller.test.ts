import { afterEach, describe, expect, it, vi } from 'vitest';
import type { MissionControl, ProjectsShell, WelcomeCallbacks } from '../shared/frame.ts';
import type { ProjectsShellContext } from '../views/projects/projects-shell.ts';
import { createAppController, type AppController } from './controller.ts';

function setup() {
  const root = document.body.appendChild(document.createElement('div'));
  root.id = 'app';
  const log: string[] = [];
  const welcomes: WelcomeCallbacks[] = [];
  const shells: { ctx: ProjectsShellContext; shell: ProjectsShell }[] = [];
  let mcVisible = false;
  let mcCreated = 0;
  const controller = createAppController(root, {
    renderWelcome: (container, callbacks) => {
      welcomes.push(callbacks);
      container.innerHTML = '<div class="welcome"></div>';
      return { dispose: () => log.push('welcome disposed') };
    },
    flows: { open: async () => null, wsl: async () => null, clone: async () => null },
    createWorkspaceView: () => {
      throw new Error('not used here');
    },
    createProjectsShell: (host, ctx) => {
      host.innerHTML = '<div class="app-shell"></div>';
      const shell = new Proxy({} as ProjectsShell, {
        get: (_target, name: string) =>
          (...args: unknown[]) => {
            log.push(`shell.${name}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
            return true;
          },
      });
      shells.push({ ctx, shell });
      return shell;
    },
    createMissionControl: (container) => {
      mcCreated += 1;
      expect(container).toBe(document.body);
      const mc: MissionControl = {
        setVisible: (visible) => {
          if (visible === mcVisible) return;
          mcVisible = visible;
          window.dispatchEvent(new CustomEvent('mc:visibility', { detail: visible }));
        },
        isVisible: () => mcVisible,
        showSection: () => {},
        rerender: () => log.push('mc.rerender'),
        dispose: () => {},
      };
      return mc;
    },
  });
  return { root, controller, log, welcomes, shells, mcCreated: () => mcCreated };
}

const send = (name: string, detail: unknown) => window.dispatchEvent(new CustomEvent(name, { detail }));

let current: { controller: AppController } | undefined;
afterEach(() => {
  current?.controller.dispose();
  current = undefined;
  document.body.innerHTML = '';
});

describe('application controller', () => {
  it('ignores Mission Control requests while the welcome screen is shown; opening a project creates the shell', () => {
    const env = (current = setup());
    env.controller.showWelcome();
    for (const [name, detail] of [
      ['mc:close-agent', { project: '/p', id: 'a1' }],
      ['mc:close-project', { project: '/p' }],
      ['mc:focus-agent', { project: '/p', id: 'a1' }],
      ['mc:new-agent', { project: '/p', provider: 'claude', prompt: 'hi', submit: true }],
      ['mc:open-router', { project: '/p' }],
      ['mc:reorder-projects', { order: ['/p'] }],
    ] as const) {
      send(name, detail);
    }
    expect(env.shells).toHaveLength(0);
    expect(env.root.querySelector('.welcome')).not.toBeNull();

    send('mc:open-project', { path: '/p', target: { kind: 'wsl', distro: 'U' } });
    expect(env.shells).toHaveLength(1);
    expect(env.log).toEqual(['welcome disposed', 'shell.openProject("/p", {"kind":"wsl","distro":"U"})']);
    expect(env.root.querySelector('.welcome')).toBeNull();
  });

  it('routes Mission Control requests to the shell once there is one', () => {
    const env = (current = setup());
    env.controller.ensureProjectsShell();
    send('mc:close-agent', { project: '/p', id: 'a1' });
    send('mc:focus-agent', { project: '/p', id: 'a2' });
    send('mc:new-agent', { project: '/p', provider: 'codex', prompt: 'go', submit: false });
    send('mc:open-router', { project: '/p' });
    send('mc:close-project', { project: '/p' });
    send('mc:reorder-projects', { order: ['/b', '/a'] });
    expect(env.log).toEqual([
      'shell.closeAgent("/p", "a1")',
      'shell.focusAgent("/p", "a2")',
      'shell.newAgent("/p", "codex", "go", false)',
      'shell.openRouter("/p")',
      'shell.closeProjectByPath("/p")',
      'shell.reorderProjects(["/b","/a"])',
    ]);
  });

  it('the welcome screen opens the chosen project or enters an empty shell; the last close comes back to it', () => {
    const env = (current = setup());
    env.controller.showWelcome();
    env.welcomes[0]!.onOpenWorkspace('/w', { kind: 'local' });
    expect(env.log.at(-1)).toBe('shell.openProject("/w", {"kind":"local"})');
    env.shells[0]!.ctx.onEmpty();
    expect(env.controller.shell()).toBeNull();
    expect(env.log).toContain('shell.dispose()');
    expect(env.root.querySelector('.welcome')).not.toBeNull();
    env.welcomes[1]!.onSkip();
    expect(env.shells).toHaveLength(2);
    expect(env.controller.shell()).not.toBeNull();
  });

  it('hides the IDE face while Mission Control is shown; the toggle creates it once', () => {
    const env = (current = setup());
    env.controller.toggleMissionControl();
    expect(env.root.hidden).toBe(true);
    env.controller.toggleMissionControl();
    expect(env.root.hidden).toBe(false);
    expect(env.mcCreated()).toBe(1);
  });

  it.each([
    [3, true],
    [4, false],
  ])('mouse button %i: the press never navigates, the release sets Mission Control visible: %s', (button, visible) => {
    const env = (current = setup());
    if (!visible) env.controller.getMissionControl().setVisible(true);
    const press = new MouseEvent('mousedown', { button, bubbles: true, cancelable: true });
    const release = new MouseEvent('mouseup', { button, bubbles: true, cancelable: true });
    document.body.dispatchEvent(press);
    document.body.dispatchEvent(release);
    expect(press.defaultPrevented).toBe(true);
    expect(release.defaultPrevented).toBe(true);
    expect(env.controller.getMissionControl().isVisible()).toBe(visible);
    const left = new MouseEvent('mouseup', { button: 0, bubbles: true, cancelable: true });
    document.body.dispatchEvent(left);
    expect(left.defaultPrevented).toBe(false);
  });

  it('remembers the last focus; relabels Mission Control and the shell, or renders the welcome screen again', () => {
    const env = (current = setup());
    send('focus:project', { project: '/f', agentId: 'a1' });
    expect(env.controller.lastFocus()).toEqual({ project: '/f', agentId: 'a1' });
    env.controller.showWelcome();
    env.controller.getMissionControl();
    env.controller.relabel();
    expect(env.welcomes).toHaveLength(2);
    expect(env.log).toEqual(['mc.rerender', 'welcome disposed']);
    env.controller.ensureProjectsShell();
    env.controller.relabel();
    expect(env.log.slice(-2)).toEqual(['mc.rerender', 'shell.rerenderLabels()']);
    expect(env.welcomes).toHaveLength(2);
  });

  it('dispose removes the bus and mouse listeners', () => {
    const env = setup();
    const remove = vi.spyOn(window, 'removeEventListener');
    env.controller.dispose();
    expect(remove.mock.calls.map((call) => call[0]).sort()).toEqual(
      [
        'focus:project',
        'mc:close-agent',
        'mc:close-project',
        'mc:focus-agent',
        'mc:new-agent',
        'mc:open-project',
        'mc:open-router',
        'mc:reorder-projects',
        'mc:visibility',
        'mousedown',
        'mouseup',
      ].sort(),
    );
  });
});
