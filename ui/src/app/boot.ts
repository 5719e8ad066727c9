// The page's boot, run once: the language, the end of terminals left from an earlier page
// load, the top bar, the open projects (or the welcome screen), then Mission Control. A failed
// step is logged with its name and its fallback taken; boot never stops.

import { localTarget, type Target } from '../shared/api.ts';
import type { Project } from '../shared/frame.ts';
import type { AppController } from './controller.ts';

/** What boot runs; main passes the real functions, tests pass recorders. */
export interface BootSteps {
  initLocale(): Promise<void>;
  onLocaleChange(handler: () => void): () => void;
  ptyKillAll(): Promise<unknown>;
  startTopBar(): void;
  listOpenProjects(): Promise<unknown>;
  controller: Pick<AppController, 'ensureProjectsShell' | 'showWelcome' | 'getMissionControl' | 'relabel'>;
}

function isTarget(value: unknown): value is Target {
  if (typeof value !== 'object' || value === null) return false;
  const target = value as { kind?: unknown; distro?: unknown };
  return target.kind === 'local' || (target.kind === 'wsl' && typeof target.distro === 'string');
}

/** The items and active index of a `list_open_projects` answer; malformed items are skipped. */
export function readOpenProjects(value: unknown): { items: Project[]; active: number } {
  const record = (typeof value === 'object' && value !== null ? value : {}) as { items?: unknown; active?: unknown };
  const items = (Array.isArray(record.items) ? record.items : [])
    .filter((item): item is { path: string; target?: unknown } => typeof item?.path === 'string')
    // A missing target is local; one that is present but unreadable could open the wrong folder.
    .filter((item) => item.target === undefined || item.target === null || isTarget(item.target))
    .map((item) => ({ path: item.path, target: isTarget(item.target) ? item.target : localTarget }));
  const active = typeof record.active === 'number' && Number.isFinite(record.active) ? record.active : 0;
  return { items, active };
}

async function step(name: string, run: () => unknown): Promise<boolean> {
  try {
    await run();
    return true;
  } catch (e) {
    console.error(name, e);
    return false;
  }
}

/** Runs the boot sequence. */
export async function boot(steps: BootSteps): Promise<void> {
  const { controller } = steps;
  await step('initLocale', () => steps.initLocale());
  await step('onLocaleChange', () => steps.onLocaleChange(() => controller.relabel()));
  await step('ptyKillAll', () => steps.ptyKillAll());
  await step('startTopBar', () => steps.startTopBar());
  const restored = await step('listOpenProjects', async () => {
    const { items, active } = readOpenProjects(await steps.listOpenProjects());
    if (items.length > 0) controller.ensureProjectsShell().restore(items, active);
    else controller.showWelcome();
  });
  if (!restored) await step('showWelcome', () => controller.showWelcome());
  await step('showMissionControl', () => controller.getMissionControl().setVisible(true));
}
