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
    const failures: unknown[] = [];
    for (const item of this.#items.reverse()) {
      try {
        item.dispose();
      } catch (e) {
        failures.push(e);
      }
    }
    this.#items = [];
    if (failures.length > 0) throw new AggregateError(failures, 'dispose failed');
  }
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
