// Relabelling of the MCP servers and vault tabs after a locale change: every element that shows
// a dictionary text carries its key, so a new locale rewrites the texts without touching what
// the user typed.

import { translate } from '../../shared/i18n.ts';

/** Rewrites under `root` the text of every `data-label` element and the placeholder of every
 *  `data-placeholder` field in the current locale. */
export function relabel(root: HTMLElement): void {
  for (const element of root.querySelectorAll<HTMLElement>('[data-label]')) {
    element.textContent = translate(element.dataset.label as string);
  }
  for (const element of root.querySelectorAll<HTMLInputElement>('[data-placeholder]')) {
    element.placeholder = translate(element.dataset.placeholder as string);
  }
}
