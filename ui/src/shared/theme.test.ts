import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

async function loadTheme(stored: string | null) {
  localStorage.clear();
  if (stored !== null) localStorage.setItem('tbk.theme', stored);
  document.documentElement.removeAttribute('data-theme');
  document.getElementById('hljs-theme')?.remove();
  vi.resetModules();
  return import('./theme.ts');
}

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  localStorage.clear();
});

describe('theme', () => {
  it.each([
    [null, 'dark'],
    ['light', 'light'],
    ['Light', 'dark'],
    ['dark', 'dark'],
    ['', 'dark'],
  ])('stored %j starts %s and is applied at load', async (stored, expected) => {
    const theme = await loadTheme(stored);
    expect(theme.currentTheme()).toBe(expected);
    expect(document.documentElement.getAttribute('data-theme')).toBe(expected);
    const codeStyle = document.getElementById('hljs-theme');
    expect(codeStyle?.tagName).toBe('STYLE');
    expect(codeStyle?.textContent).toContain(expected === 'light' ? '#24292e' : '#0d1117');
  });

  it('toggling twice returns to the first theme, stores each, fires one event each', async () => {
    const theme = await loadTheme(null);
    const seen: string[] = [];
    const stop = theme.onThemeChange((value) => seen.push(value));

    expect(theme.toggleTheme()).toBe('light');
    expect(localStorage.getItem('tbk.theme')).toBe('light');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(theme.toggleTheme()).toBe('dark');
    expect(localStorage.getItem('tbk.theme')).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(seen).toEqual(['light', 'dark']);
    expect(document.querySelectorAll('#hljs-theme')).toHaveLength(1);

    stop();
    theme.setTheme('light');
    expect(seen).toEqual(['light', 'dark']);
  });

  it('announces "theme:changed" on the window with the theme as detail', async () => {
    const theme = await loadTheme(null);
    const details: unknown[] = [];
    const listener = (event: Event): void => void details.push((event as CustomEvent).detail);
    window.addEventListener('theme:changed', listener);
    theme.setTheme('light');
    window.removeEventListener('theme:changed', listener);
    expect(details).toEqual(['light']);
  });
});
