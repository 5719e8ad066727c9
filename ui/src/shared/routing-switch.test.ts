import { beforeEach, describe, expect, it, vi } from 'vitest';

const backend = vi.hoisted(() => ({
  api: {
    getSettings: vi.fn(async (): Promise<unknown> => ({})),
    saveSettings: vi.fn(async (_settings: unknown): Promise<unknown> => null),
  },
}));

vi.mock('./api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('./api.ts')>();
  return { ...original, api: backend.api };
});

import { setLocale } from './i18n.ts';
import { forgetRoutingEnabled, isRoutingEnabled, markRouterButton } from './routing-switch.ts';

const { api } = backend;

beforeEach(async () => {
  await setLocale('en');
  forgetRoutingEnabled();
  api.getSettings.mockReset();
});

describe('routing switch', () => {
  it('reads the settings at most once every 3000 ms', async () => {
    let now = 1_000_000;
    const clock = () => now;
    api.getSettings.mockResolvedValueOnce({ routing: { enabled: false } }).mockResolvedValue({ routing: { enabled: true } });
    expect(await isRoutingEnabled(clock)).toBe(false);
    now += 2999;
    expect(await isRoutingEnabled(clock)).toBe(false);
    expect(api.getSettings).toHaveBeenCalledTimes(1);
    now += 1;
    expect(await isRoutingEnabled(clock)).toBe(true);
    expect(api.getSettings).toHaveBeenCalledTimes(2);
  });

  it.each([
    [{}, true],
    [{ routing: {} }, true],
    [{ routing: { enabled: false } }, false],
    [{ routing: { enabled: true } }, true],
  ])('settings %j read as %s', async (settings, on) => {
    api.getSettings.mockResolvedValue(settings);
    expect(await isRoutingEnabled()).toBe(on);
  });

  it('counts a failed read as on without keeping it', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    api.getSettings.mockRejectedValueOnce(new Error('down')).mockResolvedValue({ routing: { enabled: false } });
    expect(await isRoutingEnabled()).toBe(true);
    expect(await isRoutingEnabled()).toBe(false);
  });

  it('dims a button while routing is off, with the off title, and leaves it clickable', async () => {
    const button = document.createElement('button');
    api.getSettings.mockResolvedValue({ routing: { enabled: false } });
    await markRouterButton(button);
    expect([button.classList.contains('router-off'), button.title, button.disabled]).toEqual([true, 'AI Router is off', false]);
    forgetRoutingEnabled();
    api.getSettings.mockResolvedValue({ routing: { enabled: true } });
    await markRouterButton(button);
    expect([button.classList.contains('router-off'), button.title]).toEqual([false, 'Describe the task; the router picks the CLI and the model']);
  });
});
