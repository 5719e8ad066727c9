import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import { EventHub } from '../../shared/transport.ts';
import { scheduleView } from '../../testing/schedule-views.ts';
import { mountSchedulePanel, mountScheduleStrip } from './index.ts';

const settle = async (): Promise<void> => {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

afterEach(() => {
  document.body.innerHTML = '';
});

describe('mounted lists', () => {
  function setup() {
    const events = new EventHub();
    const answers: ((value: unknown) => void)[] = [];
    const listSchedules = (): Promise<unknown> => new Promise((resolve) => answers.push(resolve));
    const listen = (name: string, listener: (payload: unknown) => void): (() => void) => events.listen(name, listener);
    const host = document.body.appendChild(document.createElement('div'));
    return { events, answers, listSchedules, listen, host };
  }

  it('draws the strip of its project with a new-task button, and redraws on every change', async () => {
    const t = setup();
    const strip = mountScheduleStrip(t.host, '/work/app', { listSchedules: t.listSchedules, listen: t.listen });
    t.answers.shift()!([scheduleView({ id: 'a' }), scheduleView({ id: 'z', project: '/elsewhere' })]);
    await settle();
    expect([...t.host.querySelectorAll<HTMLElement>('[data-hb-id]')].map((row) => row.dataset.hbId)).toEqual(['a']);
    expect(t.host.querySelector<HTMLElement>('[data-hb-new]')!.dataset.hbNew).toBe('/work/app');
    t.events.emit('hb:changed', null);
    t.answers.shift()!([]);
    await settle();
    expect(t.host.querySelector('[data-hb-id]')).toBeNull();
    strip.dispose();
    t.events.emit('hb:changed', null);
    expect(t.answers).toHaveLength(0);
  });

  it('keeps the newest answer when an older one arrives late', async () => {
    const t = setup();
    const panel = mountSchedulePanel(t.host, '/work/app', { listSchedules: t.listSchedules, listen: t.listen });
    void panel.refresh();
    const [first, second] = t.answers;
    second!([scheduleView({ id: 'new' })]);
    await settle();
    first!([scheduleView({ id: 'old' })]);
    await settle();
    expect([...t.host.querySelectorAll<HTMLElement>('[data-hb-id]')].map((row) => row.dataset.hbId)).toEqual(['new']);
  });

  it('shows the empty line when the list fails', async () => {
    const t = setup();
    mountSchedulePanel(t.host, '/work/app', { listSchedules: () => Promise.reject('boom'), listen: t.listen });
    await settle();
    expect(t.host.textContent).toBe('No recurring task.');
  });
});
