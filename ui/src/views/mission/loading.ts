// Mission Control's data from the back end: the lists loaded each time the page is shown, the
// routing data refreshed while it is shown, and the single lists the views reload after a
// change. Events that arrive while the lists load are kept so that the answers do not undo them.

import { localTarget, type Target } from '../../shared/api.ts';
import { emit } from '../../shared/bus.ts';
import { readAgent, readList, readPolicies, readQueue, wallProjects, type AgentSnapshot, type QueueState, type QuotaGauge, type Refuge, type RoutingDecision } from './model.ts';
import type { MissionContext } from './types.ts';

/** Runs `call` so that a throw, even before its promise exists, becomes a rejection. */
const attempt = <T>(call: () => Promise<T>): Promise<T> => Promise.resolve().then(call);

/** What the loader draws through; the frame gives it. */
export interface LoaderViews {
  /** A new queue state: badges, footer, status bar and the queue tab follow. */
  applyQueue(queue: QueueState): void;
  /** Redraws the current tab with the frame. */
  draw(): void;
  drawStatus(): void;
  redrawWall(): void;
  isDisposed(): boolean;
}

/** The loader's operations. */
export interface Loader {
  /** The loading of each show: every list, then the workers, the time zone and the schedules. */
  load(): Promise<void>;
  /** Gauges, routing decisions and the refuges of the current agents' projects. */
  loadRouting(): Promise<void>;
  reloadQueue(): Promise<void>;
  reloadPolicies(): Promise<void>;
  reloadSettings(): Promise<void>;
  reloadWorkers(): Promise<void>;
  reloadSchedules(): Promise<void>;
  /** Throws when the list cannot be read; the caller logs it. */
  reloadOpenProjects(): Promise<void>;
  /** An agent event (null: the agent went), kept when a load is running. */
  noteAgent(id: string, agent: AgentSnapshot | null): void;
  /** An "mc:queue" event: newer than a queue answer still on its way. */
  noteQueueEvent(): void;
}

/** Builds the loader over the page's state. */
export function createLoader(ctx: MissionContext, views: LoaderViews): Loader {
  const { state, api } = ctx;
  let loadGeneration = 0;
  let pendingDuringLoad: Map<string, AgentSnapshot | null> | null = null;
  let queueEventDuringLoad = false;

  async function reloadQueue(): Promise<void> {
    try {
      views.applyQueue(readQueue(await api.mcListQueue()));
    } catch (error) {
      console.error('mc_list_queue', error);
    }
  }

  async function reloadPolicies(): Promise<void> {
    try {
      state.policies = readPolicies(await api.mcListPolicies());
    } catch (error) {
      console.error('mc_list_policies', error);
    }
  }

  async function reloadSettings(): Promise<void> {
    try {
      state.settings = (await api.getSettings()) as Record<string, unknown>;
    } catch (error) {
      console.error('get_settings', error);
    }
  }

  async function reloadWorkers(): Promise<void> {
    try {
      state.workers = readList(await api.orchListWorkers(null)).filter(
        (worker): worker is { id: string } => typeof (worker as { id?: unknown }).id === 'string',
      );
    } catch (error) {
      console.error('orch_list_workers', error);
    }
  }

  async function reloadSchedules(): Promise<void> {
    try {
      state.schedules = readList(await api.hbListSchedules());
    } catch {
      state.schedules = [];
    }
  }

  async function reloadOpenProjects(): Promise<void> {
    const answer = (await api.listOpenProjects()) as { items?: unknown };
    const items = readList(answer?.items).filter((item): item is { path: string; target?: Target } => typeof (item as { path?: unknown }).path === 'string');
    state.open = items.map((item) => item.path);
    state.targets = new Map(items.map((item) => [item.path, item.target ?? localTarget]));
  }

  async function load(): Promise<void> {
    const generation = ++loadGeneration;
    // Events that arrive while the lists load are applied to the lists that replace the map,
    // so a tile reported during the load is not lost.
    const during = new Map<string, AgentSnapshot | null>();
    pendingDuringLoad = during;
    queueEventDuringLoad = false;
    const [agents, queue, policies, settings, open] = await Promise.allSettled([
      attempt(() => api.mcListAgents()),
      attempt(() => api.mcListQueue()),
      attempt(() => api.mcListPolicies()),
      attempt(() => api.getSettings()),
      attempt(reloadOpenProjects),
    ]);
    if (views.isDisposed() || generation !== loadGeneration) return;
    pendingDuringLoad = null;
    if (agents.status === 'fulfilled') {
      state.agents = new Map(
        readList(agents.value).flatMap((value) => {
          const agent = readAgent(value);
          return agent ? [[agent.id, agent] as const] : [];
        }),
      );
      for (const [id, agent] of during) {
        if (agent) state.agents.set(id, agent);
        else state.agents.delete(id);
      }
    } else console.error('mc_list_agents', agents.reason);
    // A queue event newer than the answer wins over it.
    if (queueEventDuringLoad) queueEventDuringLoad = false;
    else if (queue.status === 'fulfilled') state.queue = readQueue(queue.value);
    else console.error('mc_list_queue', queue.reason);
    if (policies.status === 'fulfilled') state.policies = readPolicies(policies.value);
    else console.error('mc_list_policies', policies.reason);
    if (settings.status === 'fulfilled') state.settings = settings.value as Record<string, unknown>;
    else console.error('get_settings', settings.reason);
    if (open.status === 'rejected') console.error('list_open_projects', open.reason);
    emit('mc:queue-count', state.queue.items.length);
    views.draw();
    await reloadWorkers();
    try {
      const offsetMin = -new Date().getTimezoneOffset();
      let name: string | null = null;
      try {
        name = Intl.DateTimeFormat().resolvedOptions().timeZone || null;
      } catch {
        name = null;
      }
      await api.hbSetTimezone(offsetMin, name);
      state.schedules = readList(await api.hbListSchedules());
    } catch {
      state.schedules = [];
    }
    if (views.isDisposed() || generation !== loadGeneration) return;
    views.draw();
  }

  // The routing subsystem's commands may be missing: every failure here only hides what it
  // would have shown (no gauges, no badges, no refuge chips).
  async function loadRouting(): Promise<void> {
    const [gauges, decisions] = await Promise.allSettled([attempt(() => api.routingQuotaGauges()), attempt(() => api.routingDecisions())]);
    state.gauges = gauges.status === 'fulfilled' ? (readList(gauges.value) as QuotaGauge[]) : [];
    state.decisions =
      decisions.status === 'fulfilled' && decisions.value && typeof decisions.value === 'object'
        ? (decisions.value as Record<string, RoutingDecision>)
        : {};
    const projects = wallProjects([], [...state.agents.values()]);
    const answers = await Promise.allSettled(projects.map((project) => attempt(() => api.routingRefuges(project))));
    state.refuges = new Map(
      projects.map((project, index) => {
        const answer = answers[index];
        return [project, answer?.status === 'fulfilled' ? (readList(answer.value) as Refuge[]) : []];
      }),
    );
    if (views.isDisposed() || !ctx.isVisible()) return;
    views.drawStatus();
    views.redrawWall();
  }

  return {
    load,
    loadRouting,
    reloadQueue,
    reloadPolicies,
    reloadSettings,
    reloadWorkers,
    reloadSchedules,
    reloadOpenProjects,
    noteAgent(id, agent) {
      pendingDuringLoad?.set(id, agent);
    },
    noteQueueEvent() {
      if (pendingDuringLoad) queueEventDuringLoad = true;
    },
  };
}
