// Checks every component test ends with: after dispose, the host is empty and nothing
// the component subscribed to still holds one of its listeners.

import { expect, vi } from 'vitest';
import { localeSubscriberCount } from '../shared/i18n.ts';
import type { EventHub } from '../shared/transport.ts';

/** Counts listeners added to and removed from the window and the document while a
 *  component lives, so a test can prove that disposal removed every one it added. */
export function trackGlobalListeners() {
  const live = new Map<string, number>();
  const keyOf = (target: string, type: string): string => `${target}:${type}`;
  const targets: [string, EventTarget][] = [
    ['window', window],
    ['document', document],
  ];
  for (const [name, target] of targets) {
    const add = target.addEventListener.bind(target);
    const remove = target.removeEventListener.bind(target);
    vi.spyOn(target, 'addEventListener').mockImplementation(
      (type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions) => {
        live.set(keyOf(name, type), (live.get(keyOf(name, type)) ?? 0) + 1);
        add(type, listener, options);
      },
    );
    vi.spyOn(target, 'removeEventListener').mockImplementation(
      (type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | EventListenerOptions) => {
        live.set(keyOf(name, type), (live.get(keyOf(name, type)) ?? 0) - 1);
        remove(type, listener, options);
      },
    );
  }
  return {
    /** Listener kinds still attached, with their counts. */
    outstanding(): Record<string, number> {
      return Object.fromEntries([...live].filter(([, count]) => count !== 0));
    },
  };
}

/** Asserts the state a disposed component must leave behind. */
export function expectLeftNothing(
  host: HTMLElement,
  globals: ReturnType<typeof trackGlobalListeners>,
  events?: EventHub,
): void {
  expect(host.childNodes).toHaveLength(0);
  expect(globals.outstanding()).toEqual({});
  expect(localeSubscriberCount()).toBe(0);
  if (events) expect(events.count()).toBe(0);
}
