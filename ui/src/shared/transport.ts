// The page's link to the back end's command dispatcher. Two transports exist and one is
// chosen at start: the window's script-message bridge when the page runs inside the
// desktop window, else the loopback HTTP endpoints of the same origin. Nothing outside
// this module knows which one is in use; only api.ts imports it.

import type { Disposable } from './lifetime.ts';

/** Stops a subscription; callable as a function or through `dispose`. */
export type Unlisten = (() => void) & Disposable;

/** Called with an event's payload. */
export type EventHandler = (payload: unknown) => void;

/** Options of the native file and folder picker. */
export interface FileDialogOptions {
  readonly directory?: boolean;
  readonly multiple?: boolean;
  readonly title?: string;
  readonly defaultPath?: string;
}

/** One way of reaching the dispatcher. */
export interface Transport {
  /** Runs a command; resolves with its JSON result or rejects with its error text (a string). */
  call(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Registers `handler` for the back-end event `name`. */
  listen(name: string, handler: EventHandler): Unlisten;
  /** The native picker; resolves with a path, a list of paths, or null when cancelled or absent. */
  openFileDialog(options: FileDialogOptions): Promise<string | string[] | null>;
  /** Stops background work (the loopback event poll). */
  dispose(): void;
}

/** A command's answer on both transports. */
type Reply = { ok: true; value?: unknown } | { ok: false; error: string };

/** Listener lists per event name. Emitting copies the list first, so a listener that
 *  unsubscribes itself or another does not disturb the running delivery. */
export class EventHub {
  #listeners = new Map<string, EventHandler[]>();

  /** Adds `handler` for `name`. */
  listen(name: string, handler: EventHandler): Unlisten {
    const list = this.#listeners.get(name) ?? [];
    list.push(handler);
    this.#listeners.set(name, list);
    let active = true;
    const stop = (): void => {
      if (!active) return;
      active = false;
      const current = this.#listeners.get(name);
      if (!current) return;
      const index = current.indexOf(handler);
      if (index >= 0) current.splice(index, 1);
      if (current.length === 0) this.#listeners.delete(name);
    };
    return Object.assign(stop, { dispose: stop });
  }

  /** Calls every listener of `name`; a throwing one is reported and the others still run. */
  emit(name: string, payload: unknown): void {
    const list = this.#listeners.get(name);
    if (!list) return;
    for (const handler of [...list]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`[events] listener of "${name}" failed`, e);
      }
    }
  }

  /** Number of listeners, of one event or of all; lets tests prove nothing is left behind. */
  count(name?: string): number {
    if (name !== undefined) return this.#listeners.get(name)?.length ?? 0;
    let total = 0;
    for (const list of this.#listeners.values()) total += list.length;
    return total;
  }
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

function unwrap(reply: unknown): unknown {
  if (reply && typeof reply === 'object' && 'ok' in reply) {
    const r = reply as Reply;
    if (r.ok) return r.value ?? null;
    throw typeof r.error === 'string' ? r.error : errorText(r.error);
  }
  throw `malformed reply: ${JSON.stringify(reply)}`;
}

// ---- Window (script-message bridge) ---------------------------------------------------

/** The message handler the desktop window installs. */
export interface WindowMessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

/** The object the back end calls to deliver events into the page. */
export interface WindowEventBridge {
  dispatchEvent(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tbk?: WindowMessageHandler } };
    __TBK__?: WindowEventBridge;
  }
}

// Events of the window transport arrive through this hub. It exists from module load
// so that an event the back end sends before the first subscription is not an error.
const windowHub = new EventHub();
if (typeof window !== 'undefined') {
  window.__TBK__ = { dispatchEvent: (name, payload) => windowHub.emit(name, payload) };
}

/** The transport of the desktop window: commands through `handler`, events through
 *  `window.__TBK__.dispatchEvent` fed into `hub`. */
export function createWindowTransport(handler: WindowMessageHandler, hub: EventHub = windowHub): Transport {
  async function call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    let reply: unknown;
    try {
      reply = await handler.postMessage({ cmd, args });
    } catch (e) {
      throw errorText(e);
    }
    return unwrap(reply);
  }
  return {
    call,
    listen: (name, h) => hub.listen(name, h),
    async openFileDialog(options) {
      const args: Record<string, unknown> = {
        directory: options.directory === true,
        multiple: options.multiple === true,
      };
      if (options.title !== undefined) args.title = options.title;
      if (options.defaultPath !== undefined) args.defaultPath = options.defaultPath;
      const chosen = await call('dialog_open', args);
      if (typeof chosen === 'string') return chosen;
      if (Array.isArray(chosen)) return chosen.map(String);
      return null;
    },
    dispose: () => {},
  };
}

// ---- Loopback HTTP ---------------------------------------------------------------------

/** The subset of `fetch` the loopback transport uses. */
export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

/** Schedules `run` after `ms`; tests pass fake timers through the global clock. */
export type TimerLike = (run: () => void, ms: number) => void;

export interface LoopbackOptions {
  fetch?: FetchLike;
  timer?: TimerLike;
  hub?: EventHub;
}

/** How long the server may hold one event poll open. */
export const EVENT_WAIT_MS = 25000;
/** First pause after a failed poll; it doubles up to the maximum and resets on success. */
export const RETRY_FIRST_MS = 500;
export const RETRY_MAX_MS = 5000;

/** The transport of a page served by the back end's loopback HTTP mode. The session token
 *  travels in a cookie the server set with the page, so requests carry none of their own. */
export function createLoopbackTransport(options: LoopbackOptions = {}): Transport {
  const doFetch: FetchLike = options.fetch ?? ((input, init) => fetch(input, init));
  const timer: TimerLike = options.timer ?? ((run, ms) => void setTimeout(run, ms));
  const hub = options.hub ?? new EventHub();
  let polling = false;
  let stopped = false;
  let abort: AbortController | null = null;

  async function call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    let response: Response;
    try {
      response = await doFetch('/invoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ cmd, args }),
      });
    } catch (e) {
      throw errorText(e);
    }
    let reply: unknown;
    try {
      reply = await response.json();
    } catch {
      throw `HTTP ${response.status}`;
    }
    return unwrap(reply);
  }

  function pause(ms: number): Promise<void> {
    return new Promise((resolve) => timer(resolve, ms));
  }

  // One request at a time: the server answers when events exist or the wait ends, and
  // `next` tells where the following request starts, so nothing is delivered twice.
  async function poll(): Promise<void> {
    let after = 0;
    let retry = RETRY_FIRST_MS;
    while (!stopped) {
      try {
        abort = new AbortController();
        const response = await doFetch(`/events?after=${after}&wait=${EVENT_WAIT_MS}`, {
          method: 'GET',
          signal: abort.signal,
        });
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        const batch = (await response.json()) as {
          events?: { seq: number; name: string; payload: unknown }[];
          next?: number;
          missed?: boolean;
        };
        if (stopped) return;
        if (batch.missed) console.warn('[events] some back-end events were dropped before delivery');
        for (const event of batch.events ?? []) hub.emit(event.name, event.payload);
        if (typeof batch.next === 'number') after = batch.next;
        retry = RETRY_FIRST_MS;
      } catch (e) {
        if (stopped) return;
        console.error('[events] poll failed, retrying', e);
        await pause(retry);
        retry = Math.min(retry * 2, RETRY_MAX_MS);
      }
    }
  }

  return {
    call,
    listen(name, handler) {
      const stop = hub.listen(name, handler);
      // The poll starts with the first subscription: a page that listens to nothing
      // keeps no request open.
      if (!polling && !stopped) {
        polling = true;
        void poll();
      }
      return stop;
    },
    openFileDialog: async () => null,
    dispose() {
      stopped = true;
      abort?.abort();
    },
  };
}

/** The window transport when the desktop window's bridge exists, else loopback HTTP. */
export function selectTransport(win: Window = window): Transport {
  const handler = win.webkit?.messageHandlers?.tbk;
  if (handler) return createWindowTransport(handler);
  return createLoopbackTransport();
}

let chosen: Transport | null = null;

/** The page's transport, chosen on first use and kept for the page's life. */
export function pageTransport(): Transport {
  chosen ??= selectTransport();
  return chosen;
}
