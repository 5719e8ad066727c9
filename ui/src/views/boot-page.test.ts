import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const settings = vi.hoisted(() => ({
  getSettings: vi.fn<() => Promise<Record<string, unknown>>>(),
  saveSettings: vi.fn<(value: Record<string, unknown>) => Promise<unknown>>(),
}));

vi.mock('../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../shared/api.ts')>();
  return { ...original, api: settings };
});

import { currentLocale, setLocale } from '../shared/i18n.ts';
import { currentTheme, setTheme } from '../shared/theme.ts';
import { expectLeftNothing, trackGlobalListeners } from '../testing/component-check.ts';
import { createBootPage } from './boot-page.ts';

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets every already-resolved promise chain run to its end (mocked calls answer at once).
function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

let host: HTMLElement;

beforeEach(async () => {
  settings.getSettings.mockResolvedValue({ locale: 'en', mc: { hotkey: 'ctrl+m' } });
  settings.saveSettings.mockResolvedValue(null);
  await setLocale('en');
  setTheme('dark');
  localStorage.clear();
  host = document.body.appendChild(document.createElement('div'));
});

afterEach(() => {
  host.remove();
});

describe('boot page', () => {
  it('shows the product name and the version once it arrives, then leaves nothing', async () => {
    const globals = trackGlobalListeners();
    const version = deferred<string>();
    const page = createBootPage(host, { appVersion: () => version.promise });

    expect(host.querySelector('#app-title')!.textContent).toBe('Tallow Brook IDE');
    expect(host.querySelector('#app-version')!.textContent).toBe('');
    version.resolve('0.9.2');
    await version.promise;
    await Promise.resolve();
    expect(host.querySelector('#app-version')!.textContent).toBe('v0.9.2');

    page.dispose();
    expectLeftNothing(host, globals);
  });

  it('keeps the version empty when the call fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const globals = trackGlobalListeners();
    const version = deferred<string>();
    const page = createBootPage(host, { appVersion: () => version.promise });
    version.reject('no back end');
    await version.promise.catch(() => {});
    await Promise.resolve();
    expect(host.querySelector('#app-version')!.textContent).toBe('');
    page.dispose();
    expectLeftNothing(host, globals);
  });

  it('the theme button toggles and stores the theme, and redraws its icon', async () => {
    const globals = trackGlobalListeners();
    const page = createBootPage(host, { appVersion: async () => '1.0.0' });
    const button = host.querySelector<HTMLButtonElement>('#theme-toggle')!;
    const iconMarkup = button.innerHTML;
    expect(button.title).toBe('Toggle light / dark theme');

    button.click();
    expect(currentTheme()).toBe('light');
    expect(localStorage.getItem('tbk.theme')).toBe('light');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(button.innerHTML).not.toBe(iconMarkup);
    button.click();
    expect(currentTheme()).toBe('dark');
    expect(button.innerHTML).toBe(iconMarkup);

    page.dispose();
    expectLeftNothing(host, globals);
  });

  it('the language select switches, relabels and saves the locale', async () => {
    const globals = trackGlobalListeners();
    const page = createBootPage(host, { appVersion: async () => '1.0.0' });
    await Promise.resolve();
    const select = host.querySelector<HTMLSelectElement>('#lang-select')!;
    expect(Array.from(select.options).map((option) => [option.value, option.textContent])).toEqual([
      ['en', 'English'],
      ['fr', 'Français'],
      ['es', 'Español'],
    ]);
    expect(select.value).toBe('en');

    select.value = 'fr';
    select.dispatchEvent(new Event('change'));
    await settle();

    expect(currentLocale()).toBe('fr');
    expect(host.querySelector('label')!.textContent).toBe('Langue');
    expect(host.querySelector<HTMLButtonElement>('#theme-toggle')!.title).toBe('Basculer entre thème clair et sombre');
    expect(select.value).toBe('fr');
    expect(settings.saveSettings).toHaveBeenCalledWith({ locale: 'fr', mc: { hotkey: 'ctrl+m' } });

    page.dispose();
    expectLeftNothing(host, globals);
  });

  it('ignores a version that arrives after disposal', async () => {
    const globals = trackGlobalListeners();
    const version = deferred<string>();
    const page = createBootPage(host, { appVersion: () => version.promise });
    page.dispose();
    version.resolve('2.0.0');
    await version.promise;
    await Promise.resolve();
    expectLeftNothing(host, globals);
  });
});
