import { describe, expect, it, vi } from 'vitest';
import { DisposableBag, disposable } from './lifetime.ts';

describe('DisposableBag', () => {
  it('disposes newest first, once, and keeps going past a failing item', () => {
    const order: string[] = [];
    const bag = new DisposableBag();
    bag.add({ dispose: () => order.push('first') });
    bag.add({
      dispose: () => {
        order.push('failing');
        throw new Error('boom');
      },
    });
    bag.add({ dispose: () => order.push('last') });

    expect(() => bag.dispose()).toThrow(AggregateError);
    expect(order).toEqual(['last', 'failing', 'first']);
    expect(bag.disposed).toBe(true);
    bag.dispose();
    expect(order).toHaveLength(3);
  });

  it('disposes an item added after disposal at once', () => {
    const bag = new DisposableBag();
    bag.dispose();
    const item = { dispose: vi.fn() };
    expect(bag.add(item)).toBe(item);
    expect(item.dispose).toHaveBeenCalledTimes(1);
  });

  it('removes the DOM listeners it added', () => {
    const bag = new DisposableBag();
    const target = document.createElement('button');
    const handler = vi.fn();
    bag.listen(target, 'click', handler);
    target.click();
    bag.dispose();
    target.click();
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it('wraps an undo function that runs at most once', () => {
    const undo = vi.fn();
    const item = disposable(undo);
    item.dispose();
    item.dispose();
    expect(undo).toHaveBeenCalledTimes(1);
  });
});
