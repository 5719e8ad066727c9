import { describe, expect, it } from 'vitest';
import { emit, onBus } from './bus.ts';

describe('page bus', () => {
  it('carries the detail to every listener until it stops', () => {
    const seen: unknown[] = [];
    const stop = onBus('mc:reorder-projects', (detail) => seen.push(detail));
    emit('mc:reorder-projects', { order: ['/b', '/a'] });
    emit('mc:projects-changed');
    stop();
    emit('mc:reorder-projects', { order: [] });
    expect(seen).toEqual([{ order: ['/b', '/a'] }]);
  });
});
