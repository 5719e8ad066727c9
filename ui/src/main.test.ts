import { afterEach, describe, expect, it, vi } from 'vitest';

const backEnd = vi.hoisted(() => ({
  getSettings: vi.fn<() => Promise<Record<string, unknown>>>(),
  saveSettings: vi.fn<(value: Record<string, unknown>) => Promise<unknown>>(),
  appVersion: vi.fn<() => Promise<string>>(),
}));

vi.mock('./shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('./shared/api.ts')>();
  return { ...original, api: backEnd };
});

function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

afterEach(() => {
  document.body.innerHTML = '';
  localStorage.clear();
  vi.resetModules();
});

describe('page boot', () => {
  it('applies the saved theme and language, then shows name and version', async () => {
    localStorage.setItem('tbk.theme', 'light');
    document.body.innerHTML = '<div id="app"></div>';
    backEnd.getSettings.mockResolvedValue({ locale: 'es' });
    backEnd.appVersion.mockResolvedValue('0.3.0');

    await import('./main.ts');
    await settle();

    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(document.documentElement.getAttribute('lang')).toBe('es');
    expect(document.getElementById('app-title')!.textContent).toBe('Tallow Brook IDE');
    expect(document.getElementById('app-version')!.textContent).toBe('v0.3.0');
    expect((document.getElementById('lang-select') as HTMLSelectElement).value).toBe('es');
    expect(document.querySelector('label[for="lang-select"]')!.textContent).toBe('Idioma');
    expect(backEnd.saveSettings).not.toHaveBeenCalled();
  });

  it('starts in English and dark when nothing is saved or the settings cannot be read', async () => {
    document.body.innerHTML = '<div id="app"></div>';
    backEnd.getSettings.mockRejectedValue('no back end');
    backEnd.appVersion.mockResolvedValue('0.3.0');

    await import('./main.ts');
    await settle();

    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(document.documentElement.getAttribute('lang')).toBe('en');
    expect(document.querySelector('label[for="lang-select"]')!.textContent).toBe('Language');
  });
});
