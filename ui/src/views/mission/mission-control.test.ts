import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const settings = vi.hoisted(() => ({
  getSettings: vi.fn(async () => ({ locale: 'en', mc: {} }) as Record<string, unknown>),
  saveSettings: vi.fn(async (_value: Record<string, unknown>) => null),
}));
vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: settings };
});

import { currentLocale, setLocale } from '../../shared/i18n.ts';
import { createMissionControl } from './mission-control.ts';

function recordBus() {
  const seen: string[] = [];
  const names = ['mc:visibility', 'mc:section'];
  const listener = (event: Event) => seen.push(`${event.type} ${JSON.stringify((event as CustomEvent).detail)}`);
  for (const name of names) window.addEventListener(name, listener);
  return { seen, stop: () => names.forEach((name) => window.removeEventListener(name, listener)) };
}

let bus: ReturnType<typeof recordBus>;

beforeEach(async () => {
  await setLocale('en');
  bus = recordBus();
});

afterEach(() => {
  bus.stop();
  document.body.innerHTML = '';
});

describe('Mission Control, first form', () => {
  it('starts hidden; every change of visibility is announced once, with the section shown', () => {
    const mc = createMissionControl(document.body, () => null);
    expect(mc.el.hidden).toBe(true);
    expect(mc.isVisible()).toBe(false);
    mc.setVisible(true);
    mc.setVisible(true);
    mc.setVisible(false);
    mc.setVisible(false);
    expect(bus.seen).toEqual(['mc:visibility true', 'mc:section "wall"', 'mc:visibility false']);
    expect(mc.el.hidden).toBe(true);
    mc.dispose();
    expect(document.querySelector('.mc-page')).toBeNull();
  });

  it('showSection shows the page in that section and says it comes later, in the current language', async () => {
    const mc = createMissionControl(document.body, () => null);
    mc.showSection('settings');
    expect(mc.isVisible()).toBe(true);
    expect(bus.seen).toEqual(['mc:visibility true', 'mc:section "settings"']);
    expect(document.querySelector('.mc-placeholder-title')!.textContent).toBe('Mission Control · Settings');
    await setLocale('fr');
    mc.rerender();
    expect(document.querySelector('.mc-placeholder-title')!.textContent).toBe('Mission Control · Paramètres');
    expect(document.querySelector('.mc-placeholder-text')!.textContent).toContain('prochaine version');
    mc.showSection('wall', { project: '/p' });
    expect(document.querySelector('#mc-lang-select')).toBeNull();
    expect(bus.seen.at(-1)).toBe('mc:section "wall"');
    mc.dispose();
  });

  it('its settings section holds the language picker, which switches and saves the language', async () => {
    const mc = createMissionControl(document.body, () => null);
    mc.showSection('settings');
    const select = document.querySelector<HTMLSelectElement>('#mc-lang-select')!;
    expect(Array.from(select.options).map((o) => [o.value, o.textContent])).toEqual([
      ['en', 'English'],
      ['fr', 'Français'],
      ['es', 'Español'],
    ]);
    expect(select.value).toBe('en');
    expect(document.querySelector('.settings-lang .field-label')!.textContent).toBe('Language');
    select.value = 'es';
    select.dispatchEvent(new Event('change'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(currentLocale()).toBe('es');
    expect(settings.saveSettings).toHaveBeenLastCalledWith({ locale: 'es', mc: {} });
    mc.dispose();
  });
});
