// Ownership of everything a component adds to the page: DOM, listeners, subscriptions.
// Depends on nothing.

/** Something that can be undone once: a listener, a subscription, an element. */
export interface Disposable {
  dispose(): void;
}

/** What every view returns: relabel after a locale change, and remove itself. */
export interface Component extends Disposable {
  rerenderLabels(): void;
}

/** Owns disposables and undoes them together, newest first. */
export class DisposableBag implements Disposable {
  #items: Disposable[] = [];
  #disposed = false;

  get disposed(): boolean {
    return this.#disposed;
  }

  /** Owns `item`; added after disposal, it is disposed at once instead of leaking. */
  add<T extends Disposable>(item: T): T {
    if (this.#disposed) item.dispose();
    else this.#items.push(item);
    return item;
  }

  /** Adds a DOM listener that disposal removes. */
  listen<K extends keyof HTMLElementEventMap>(
    target: HTMLElement,
    type: K,
    handler: (e: HTMLElementEventMap[K]) => void,
  ): void {
    target.addEventListener(type, handler);
    this.add({ dispose: () => target.removeEventListener(type, handler) });
  }

  /** Disposes newest first; one failing item does not stop the others. */
  dispose(): void {
    if (this.#disposed) return;
    this.#disposed = true;
    const items = this.#items.reverse();
    this.#items = [];
    runEvery(items.map((item) => () => item.dispose()));
  }
}

/** Runs every step in order; one that throws does not stop the ones after it. The failures are
 *  thrown together, as one AggregateError, once the last step has run. */
export function runEvery(steps: Iterable<() => void>, message = 'dispose failed'): void {
  const failures: unknown[] = [];
  for (const step of steps) {
    try {
      step();
    } catch (e) {
      failures.push(e);
    }
  }
  if (failures.length > 0) throw new AggregateError(failures, message);
}

/** Wraps a plain undo function as a Disposable that runs it at most once. */
export function disposable(undo: () => void): Disposable {
  let done = false;
  return {
    dispose: () => {
      if (done) return;
      done = true;
      undo();
    },
  };
}
