// Prompt shortcuts as they are stored: one global list and one list per project in the
// page's local storage, at most ten each. Shared because the launch dialogs read the same
// lists as the shortcut bar of the workspace view.

import type { Target } from './api.ts';

/** One shortcut: the phrase, an optional short label, and whether it is sent at once. */
export interface PromptShortcut {
  label?: string;
  text: string;
  submit: boolean;
}

/** The key of the global list. */
export const GLOBAL_SHORTCUTS_KEY = 'ide.shortcuts';
/** The most shortcuts a list keeps. */
export const MAX_SHORTCUTS = 10;

/** The project key the shortcut lists are filed under: kind, distribution (or "local") and path. */
export function shortcutsProjectKey(path: string, target: Target): string {
  return `${target.kind}:${target.kind === 'wsl' ? target.distro : 'local'}:${path}`;
}

/** The key of a project's list: the prefix and the base64 of the key's UTF-8 bytes. */
export function projectShortcutsKey(projectKey: string): string {
  let binary = '';
  for (const byte of new TextEncoder().encode(projectKey)) binary += String.fromCharCode(byte);
  return `ide.shortcuts.project.${btoa(binary)}`;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** Reads a stored list; anything unreadable gives an empty list, bad entries are skipped
 *  before the first ten are kept. */
export function loadShortcutList(key: string): PromptShortcut[] {
  let parsed: unknown;
  try {
    const raw = localStorage.getItem(key);
    if (raw === null) return [];
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed
    .filter((item): item is Record<string, unknown> => isObject(item) && typeof item.text === 'string' && item.text.trim() !== '')
    .slice(0, MAX_SHORTCUTS)
    .map((item) => {
      const shortcut: PromptShortcut = { text: item.text as string, submit: Boolean(item.submit) };
      if (typeof item.label === 'string' && item.label.trim() !== '') shortcut.label = item.label.trim();
      return shortcut;
    });
}

/** Stores a list; a full or refused storage only loses the write. */
export function saveShortcutList(key: string, list: readonly PromptShortcut[]): void {
  try {
    localStorage.setItem(key, JSON.stringify(list));
  } catch {
    // Presentation state only: nothing else depends on the write.
  }
}

/** The project's shortcuts followed by the global ones. */
export function shortcutsForProject(projectKey: string): PromptShortcut[] {
  return [...loadShortcutList(projectShortcutsKey(projectKey)), ...loadShortcutList(GLOBAL_SHORTCUTS_KEY)];
}

/** What a shortcut's button shows: its label, else its phrase. */
export function shortcutCaption(shortcut: PromptShortcut): string {
  return shortcut.label ?? shortcut.text;
}

const same = (a: PromptShortcut, b: PromptShortcut): boolean =>
  a.text === b.text && (a.label ?? '') === (b.label ?? '') && a.submit === b.submit;

/** The global list to store after an edit that started from `opened`: the edit as it is when
 *  nobody else changed the stored list meanwhile; otherwise the edit followed by the entries
 *  that were added elsewhere, so neither side's additions are lost. */
export function mergeGlobalEdit(
  opened: readonly PromptShortcut[],
  edited: readonly PromptShortcut[],
  storedNow: readonly PromptShortcut[],
): PromptShortcut[] {
  const unchanged = storedNow.length === opened.length && storedNow.every((item, i) => same(item, opened[i]!));
  if (unchanged) return [...edited];
  const addedElsewhere = storedNow.filter(
    (item) => !opened.some((o) => same(o, item)) && !edited.some((e) => same(e, item)),
  );
  return [...edited, ...addedElsewhere].slice(0, MAX_SHORTCUTS);
}

/** Puts a shortcut's phrase at the caret of a prompt field (a space before it unless the text
 *  before already ends in white space), leaves the caret after it and tells the field's
 *  listeners, as typing would. */
export function insertShortcutPhrase(field: HTMLTextAreaElement, phrase: string): void {
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  const before = field.value.slice(0, start);
  const inserted = (before === '' || /\s$/.test(before) ? '' : ' ') + phrase;
  field.value = before + inserted + field.value.slice(end);
  const caret = start + inserted.length;
  field.setSelectionRange(caret, caret);
  field.focus();
  field.dispatchEvent(new Event('input', { bubbles: true }));
}
