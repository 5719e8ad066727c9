import { afterEach, describe, expect, it, vi } from 'vitest';

const backEnd = vi.hoisted(() => ({
  getSettings: vi.fn<() => Promise<Record<string, unknown>>>(),
  saveSettings: vi.fn<(value: Record<string, unknown>) => Promise<unknown>>(),
  appVersion: vi.fn<() => Promise<string>>(),
  ptyKillAll: vi.fn<() => Promise<unknown>>(),
  listOpenProjects: vi.fn<() => Promise<unknown>>(),
  saveOpenProjects: vi.fn<(open: unknown) => Promise<unknown>>(),
  mcListQueue: vi.fn<() => Promise<unknown>>(),
  watchWorkspace: vi.fn<() => Promise<unknown>>(),
}));

vi.mock('./shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('./shared/api.ts')>();
  return { ...original, api: backEnd, on: () => Object.assign(() => {}, { dispose: () => {} }) };
});

function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

let page: typeof import('./main.ts') | undefined;

async function loadPage(): Promise<void> {
  page = await import('./main.ts');
  await page.booted;
  await settle();
}

afterEach(() => {
  page?.disposePage();
  page = undefined;
  document.body.innerHTML = '';
  localStorage.clear();
  vi.resetModules();
});

function answerWith(open: unknown, settings: Record<string, unknown> = {}) {
  backEnd.getSettings.mockResolvedValue(settings);
  backEnd.appVersion.mockResolvedValue('0.3.0');
  backEnd.ptyKillAll.mockResolvedValue(null);
  backEnd.listOpenProjects.mockResolvedValue(open);
  backEnd.saveOpenProjects.mockResolvedValue(null);
  backEnd.mcListQueue.mockResolvedValue({ items: [], kill_switch: false });
  backEnd.watchWorkspace.mockResolvedValue(null);
}

describe('page boot', { timeout: 30000 }, () => {
  it('applies the saved theme and language, mounts the top bar and shows Mission Control over the IDE face', async () => {
    localStorage.setItem('tbk.theme', 'light');
    document.body.innerHTML = '<div id="app"></div>';
    answerWith({ items: [], active: 0 }, { locale: 'es' });

    await loadPage();

    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(document.documentElement.getAttribute('lang')).toBe('es');
    expect(document.body.firstElementChild!.className).toBe('mc-topbar');
    expect(document.getElementById('topbar-version')!.textContent).toBe('v0.3.0');
    expect(document.querySelector('[data-view="settings"] .nav-label')!.textContent).toBe('Configuración');
    expect(document.querySelector<HTMLElement>('.mc-page')!.hidden).toBe(false);
    expect(document.getElementById('app')!.hidden).toBe(true);
    expect(document.querySelector('[data-view="wall"]')!.classList.contains('active')).toBe(true);
    expect(backEnd.ptyKillAll).toHaveBeenCalledTimes(1);
    expect(backEnd.saveSettings).not.toHaveBeenCalled();
  });

  it('restores the saved open projects; Ctrl+M goes from Mission Control to the IDE and back', async () => {
    document.body.innerHTML = '<div id="app"></div>';
    answerWith({
      items: [
        { path: '/work/alpha', target: { kind: 'local' } },
        { path: '/work/beta', target: { kind: 'local' } },
      ],
      active: 0,
    });

    await loadPage();

    expect(Array.from(document.querySelectorAll<HTMLElement>('.rail-item')).map((item) => item.dataset.path)).toEqual([
      '/work/alpha',
      '/work/beta',
    ]);
    expect(document.querySelector<HTMLElement>('.rail-item.active')!.dataset.path).toBe('/work/alpha');
    const ctrlM = () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'm', ctrlKey: true, cancelable: true }));
    ctrlM();
    expect(document.getElementById('app')!.hidden).toBe(false);
    expect(document.querySelector<HTMLElement>('.mc-page')!.hidden).toBe(true);
    expect(document.querySelector('.nav-ide')!.classList.contains('active')).toBe(true);
    ctrlM();
    expect(document.getElementById('app')!.hidden).toBe(true);
  });

  it('starts in English and dark when nothing is saved or the settings cannot be read', async () => {
    document.body.innerHTML = '<div id="app"></div>';
    answerWith({ items: [], active: 0 });
    backEnd.getSettings.mockRejectedValue('no back end');

    await loadPage();

    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(document.documentElement.getAttribute('lang')).toBe('en');
    expect(document.querySelector('[data-view="settings"] .nav-label')!.textContent).toBe('Settings');
  });
});
