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
  /** Stops background work (the loopback event stream). */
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

const NO_BYTES = new Uint8Array(0);

/** Splits a stream of length-prefixed records (4-byte little-endian length, then the record)
 *  arriving in chunks of any size. A record inside one chunk is a view of it; one spanning
 *  chunks is copied together. */
export class RecordReader {
  #chunks: Uint8Array[] = [];
  #buffered = 0;
  #length = -1;

  push(chunk: Uint8Array): void {
    if (chunk.length === 0) return;
    this.#chunks.push(chunk);
    this.#buffered += chunk.length;
  }

  /** The next whole record, or null until more has arrived. */
  next(): Uint8Array | null {
    if (this.#length < 0) {
      if (this.#buffered < 4) return null;
      const b = this.#take(4);
      this.#length = (b[0]! | (b[1]! << 8) | (b[2]! << 16)) + b[3]! * 0x1000000;
    }
    if (this.#buffered < this.#length) return null;
    const record = this.#take(this.#length);
    this.#length = -1;
    return record;
  }

  /** True when nothing is left over: the stream ended between records. */
  get empty(): boolean {
    return this.#buffered === 0 && this.#length < 0;
  }

  #take(count: number): Uint8Array {
    this.#buffered -= count;
    const first = this.#chunks[0];
    if (count === 0 || !first) return NO_BYTES;
    if (first.length >= count) {
      if (first.length === count) this.#chunks.shift();
      else this.#chunks[0] = first.subarray(count);
      return first.subarray(0, count);
    }
    const joined = new Uint8Array(count);
    let filled = 0;
    while (filled < count) {
      const chunk = this.#chunks[0]!;
      const part = Math.min(chunk.length, count - filled);
      joined.set(chunk.subarray(0, part), filled);
      filled += part;
      if (part === chunk.length) this.#chunks.shift();
      else this.#chunks[0] = chunk.subarray(part);
    }
    return joined;
  }
}

/** The subset of `fetch` the loopback transport uses. */
export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

/** Schedules `run` after `ms`; tests pass fake timers through the global clock. */
export type TimerLike = (run: () => void, ms: number) => void;

export interface LoopbackOptions {
  fetch?: FetchLike;
  timer?: TimerLike;
  hub?: EventHub;
}

/** The first record of each batch of the event stream. */
interface BatchHead {
  next?: number;
  missed?: boolean;
  /** The events that follow in this batch. */
  count?: number;
}

/** An event's record; `bytes` names the payload field carried by the record that follows. */
interface StreamedEvent {
  seq?: number;
  name: string;
  payload: unknown;
  bytes?: string;
}

/** First pause after the event stream failed or ended; it doubles up to the maximum and resets
 *  once a batch has arrived. */
export const RETRY_FIRST_MS = 500;
export const RETRY_MAX_MS = 5000;

/** The transport of a page served by the back end's loopback HTTP mode. The session token
 *  travels in a cookie the server set with the page, so requests carry none of their own. */
export function createLoopbackTransport(options: LoopbackOptions = {}): Transport {
  const doFetch: FetchLike = options.fetch ?? ((input, init) => fetch(input, init));
  const timer: TimerLike = options.timer ?? ((run, ms) => void setTimeout(run, ms));
  const hub = options.hub ?? new EventHub();
  let following = false;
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

  // One request that does not end: the server sends the events in batches as they happen, and
  // each event is delivered as soon as it is whole. `after` follows the last one delivered, so a
  // stream that breaks is taken up again where it stopped, delivering nothing twice. A payload
  // field that travels as bytes (terminal output) reaches listeners as a Uint8Array.
  async function follow(): Promise<void> {
    let after = 0;
    let retry = RETRY_FIRST_MS;
    const text = new TextDecoder();
    while (!stopped) {
      try {
        abort = new AbortController();
        const response = await doFetch(`/events?after=${after}`, { method: 'GET', signal: abort.signal });
        if (!response.ok || !response.body) throw new Error(`HTTP ${response.status}`);
        const body = response.body.getReader();
        const records = new RecordReader();
        let left = 0; // events still to come in the current batch
        let event: StreamedEvent | null = null;
        for (;;) {
          const { done, value } = await body.read();
          if (stopped) return;
          if (done) break;
          records.push(value);
          for (let record = records.next(); record !== null; record = records.next()) {
            if (left === 0) {
              const head = JSON.parse(text.decode(record)) as BatchHead;
              if (head.missed) console.warn('[events] some back-end events were dropped before delivery');
              left = head.count ?? 0;
              if (left === 0 && typeof head.next === 'number') after = head.next;
              retry = RETRY_FIRST_MS;
            } else if (event === null) {
              event = JSON.parse(text.decode(record)) as StreamedEvent;
            } else {
              if (typeof event.bytes === 'string' && event.payload && typeof event.payload === 'object')
                (event.payload as Record<string, unknown>)[event.bytes] = record;
              if (typeof event.seq === 'number') after = event.seq;
              left -= 1;
              hub.emit(event.name, event.payload);
              event = null;
            }
          }
        }
        throw new Error('the event stream ended');
      } catch (e) {
        if (stopped) return;
        console.error('[events] event stream failed, reconnecting', e);
        await pause(retry);
        retry = Math.min(retry * 2, RETRY_MAX_MS);
      }
    }
  }

  return {
    call,
    listen(name, handler) {
      const stop = hub.listen(name, handler);
      // The stream starts with the first subscription: a page that listens to nothing
      // keeps no request open.
      if (!following && !stopped) {
        following = true;
        void follow();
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
