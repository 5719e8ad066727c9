import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Project } from '../shared/frame.ts';
import { boot, readOpenProjects, type BootSteps } from './boot.ts';

function recorder(options: { fail?: string[]; open?: unknown } = {}) {
  const order: string[] = [];
  const run = (name: string, value?: unknown) => async () => {
    order.push(name);
    if (options.fail?.includes(name)) throw `${name} failed`;
    return value;
  };
  const restored: { items: Project[]; active: number }[] = [];
  const steps: BootSteps = {
    initLocale: async () => {
      await run('initLocale')();
    },
    onLocaleChange: () => {
      order.push('onLocaleChange');
      return () => {};
    },
    ptyKillAll: run('ptyKillAll'),
    startTopBar: () => {
      order.push('startTopBar');
      if (options.fail?.includes('startTopBar')) throw 'startTopBar failed';
    },
    listOpenProjects: run('listOpenProjects', options.open ?? { items: [], active: 0 }),
    controller: {
      ensureProjectsShell: () =>
        ({
          restore: (items: Project[], active: number) => {
            order.push('restore');
            restored.push({ items, active });
          },
        }) as never,
      showWelcome: () => {
        order.push('showWelcome');
      },
      getMissionControl: () =>
        ({
          setVisible: (visible: boolean) => order.push(`missionControl ${visible}`),
        }) as never,
      relabel: () => order.push('relabel'),
    },
  };
  return { steps, order, restored };
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe('boot', () => {
  it('runs in order: locale, terminals killed, top bar, welcome when nothing is open, Mission Control', async () => {
    const { steps, order } = recorder();
    await boot(steps);
    expect(order).toEqual([
      'initLocale',
      'onLocaleChange',
      'ptyKillAll',
      'startTopBar',
      'listOpenProjects',
      'showWelcome',
      'missionControl true',
    ]);
  });

  it('restores the saved open projects with their active index instead of the welcome screen', async () => {
    const { steps, order, restored } = recorder({
      open: { items: [{ path: '/a', target: { kind: 'local' } }, { path: '/b', target: { kind: 'wsl', distro: 'U' } }], active: 1 },
    });
    await boot(steps);
    expect(order.slice(4)).toEqual(['listOpenProjects', 'restore', 'missionControl true']);
    expect(restored).toEqual([
      {
        items: [
          { path: '/a', target: { kind: 'local' } },
          { path: '/b', target: { kind: 'wsl', distro: 'U' } },
        ],
        active: 1,
      },
    ]);
  });

  it.each([
    [['ptyKillAll'], 'showWelcome'],
    [['initLocale', 'startTopBar'], 'showWelcome'],
    [['listOpenProjects'], 'showWelcome'],
  ])('logs a failing %j with its name, skips it and goes on', async (failing, ideFace) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { steps, order } = recorder({ fail: failing, open: { items: [{ path: '/a' }], active: 0 } });
    await boot(steps);
    for (const name of failing) expect(errors).toHaveBeenCalledWith(name, `${name} failed`);
    expect(errors).toHaveBeenCalledTimes(failing.length);
    expect(order).toContain('ptyKillAll');
    expect(order).toContain('startTopBar');
    expect(order.at(-1)).toBe('missionControl true');
    if (failing.includes('listOpenProjects')) expect(order.at(-2)).toBe(ideFace);
    else expect(order.at(-2)).toBe('restore');
  });

  it('the locale subscription relabels the frame', async () => {
    const { steps, order } = recorder();
    let subscriber: (() => void) | undefined;
    steps.onLocaleChange = (handler) => {
      subscriber = handler;
      return () => {};
    };
    await boot(steps);
    subscriber!();
    expect(order.at(-1)).toBe('relabel');
  });
});

describe('readOpenProjects', () => {
  it.each([
    [null, { items: [], active: 0 }],
    [{ items: 'x', active: 'y' }, { items: [], active: 0 }],
    [
      { items: [{ path: '/a' }, { nopath: 1 }, null, { path: '/w', target: { kind: 'wsl', distro: 'D' } }, { path: '/x', target: { kind: 'wsl' } }], active: 3 },
      {
        items: [
          { path: '/a', target: { kind: 'local' } },
          { path: '/w', target: { kind: 'wsl', distro: 'D' } },
        ],
        active: 3,
      },
    ],
  ])('reads %j', (value, expected) => {
    expect(readOpenProjects(value)).toEqual(expected);
  });
});
