// The page's internal bus: views that hold no reference to each other talk through events
// dispatched on the window, the payload in the event's detail.

import type { Target } from './api.ts';

/** The project (and agent) the user is looking at. */
export interface Focus {
  project: string;
  agentId?: string;
}

/** Every bus event with the type of its detail. */
export interface BusEvents {
  'focus:project': Focus;
  'mc:visibility': boolean;
  'mc:section': string;
  'mc:goto-tab': string;
  'mc:queue-count': number;
  'mc:projects-changed': undefined;
  'mc:focus-agent': { id: string; project: string };
  'mc:new-agent': { project: string; provider: string; prompt: string; submit: boolean };
  'mc:open-router': { project: string };
  'mc:open-project': { path: string; target?: Target };
  'mc:close-agent': { project: string; id: string };
  'mc:close-project': { project: string };
  'mc:reorder-projects': { order: string[] };
  'mc:hotkey-changed': string;
  'mc:close-tab-hotkey-changed': string;
  'ide:shots-changed': undefined;
}

export type BusEventName = keyof BusEvents;

/** Dispatches `name` on the window with `detail`. */
export function emit<K extends BusEventName>(name: K, ...detail: BusEvents[K] extends undefined ? [] : [BusEvents[K]]): void {
  window.dispatchEvent(new CustomEvent(name, { detail: detail[0] }));
}

/** Calls `handler` with the detail of every `name` event; the result stops it. */
export function onBus<K extends BusEventName>(name: K, handler: (detail: BusEvents[K]) => void): () => void {
  const listener = (event: Event): void => handler((event as CustomEvent<BusEvents[K]>).detail);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}
