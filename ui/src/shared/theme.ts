// The colour theme: dark or light, kept in local storage, applied to the root element
// and announced on the window as "theme:changed". Applied at module load, before any
// view renders, so the page never flashes in the wrong colours.

import { CODE_COLOURS_DARK, CODE_COLOURS_LIGHT } from './code-colours.ts';

export type Theme = 'dark' | 'light';

/** The local-storage key of the theme. */
export const THEME_STORAGE_KEY = 'tbk.theme';
/** The window event fired on every theme change, with the theme as detail. */
export const THEME_EVENT = 'theme:changed';

/** Exactly "light" gives light; anything else, a missing value included, gives dark. */
export function parseStoredTheme(stored: string | null): Theme {
  return stored === 'light' ? 'light' : 'dark';
}

function readStoredTheme(): Theme {
  try {
    return parseStoredTheme(localStorage.getItem(THEME_STORAGE_KEY));
  } catch {
    return 'dark';
  }
}

let theme: Theme = readStoredTheme();

function applyTheme(value: Theme): void {
  document.documentElement.setAttribute('data-theme', value);
  let style = document.getElementById('hljs-theme');
  if (!style) {
    style = document.createElement('style');
    style.id = 'hljs-theme';
    document.head.appendChild(style);
  }
  style.textContent = value === 'light' ? CODE_COLOURS_LIGHT : CODE_COLOURS_DARK;
}

applyTheme(theme);

/** The current theme. */
export function currentTheme(): Theme {
  return theme;
}

/** Makes `value` current, stores it, applies it and fires "theme:changed". */
export function setTheme(value: Theme): void {
  theme = value;
  try {
    localStorage.setItem(THEME_STORAGE_KEY, value);
  } catch (e) {
    console.error('[theme] storing the theme failed', e);
  }
  applyTheme(value);
  window.dispatchEvent(new CustomEvent<Theme>(THEME_EVENT, { detail: value }));
}

/** Switches to the other theme and returns it. */
export function toggleTheme(): Theme {
  const next: Theme = theme === 'dark' ? 'light' : 'dark';
  setTheme(next);
  return next;
}

/** Calls `handler` with the new theme on every change; the result stops it. */
export function onThemeChange(handler: (theme: Theme) => void): () => void {
  const listener = (event: Event): void => handler((event as CustomEvent<Theme>).detail);
  window.addEventListener(THEME_EVENT, listener);
  return () => window.removeEventListener(THEME_EVENT, listener);
}

/** Re-reads the stored theme and applies it without storing or announcing; for boot and tests. */
export function applyStoredTheme(): Theme {
  theme = readStoredTheme();
  applyTheme(theme);
  return theme;
}
