// Modal dialogs and the context menu. Each dialog function returns a promise of the
// user's answer and removes its markup before settling, so a caller that awaits it finds
// the page as it was. Every text inserted here is escaped.

import { escapeHtml } from './api.ts';
import { translate } from './i18n.ts';

interface Modal {
  overlay: HTMLDivElement;
  dialog: HTMLDivElement;
}

function openModal(innerHtml: string, dialogClass = 'modal'): Modal {
  const overlay = document.createElement('div');
  overlay.className = 'modal-overlay';
  overlay.innerHTML = `<div class="${dialogClass}">${innerHtml}</div>`;
  document.body.appendChild(overlay);
  return { overlay, dialog: overlay.firstElementChild as HTMLDivElement };
}

// Settles once: the markup goes first, then the promise, so a second click or key that
// arrives in the same turn finds nothing left to act on.
function settleOnce<T>(overlay: HTMLElement, resolve: (value: T) => void): (value: T) => void {
  let settled = false;
  return (value) => {
    if (settled) return;
    settled = true;
    overlay.remove();
    resolve(value);
  };
}

// A press on the dark area around the dialog counts as cancel; one inside it does not.
function onOverlayPress(overlay: HTMLElement, handle: () => void): void {
  overlay.addEventListener('mousedown', (event) => {
    if (event.target === overlay) handle();
  });
}

function actionsHtml(okLabel: string, okClass: string, withCancel = true): string {
  const cancel = withCancel
    ? `<button type="button" class="btn btn-secondary" data-act="cancel">${escapeHtml(translate('common.cancel'))}</button>`
    : '';
  return `<div class="modal-actions">${cancel}<button type="button" class="${okClass}" data-act="ok">${escapeHtml(okLabel)}</button></div>`;
}

function button(root: HTMLElement, act: string): HTMLButtonElement {
  return root.querySelector(`[data-act="${act}"]`) as HTMLButtonElement;
}

/** Options of `promptText`. */
export interface PromptTextOptions {
  title: string;
  value?: string;
  placeholder?: string;
  okLabel?: string;
}

/** Asks for one line of text. Resolves with the trimmed text, or null when it is empty or
 *  the user cancelled (Escape, the cancel button, a press outside the dialog). */
export function promptText(options: PromptTextOptions): Promise<string | null> {
  return new Promise((resolve) => {
    const okLabel = options.okLabel ?? translate('common.ok');
    const { overlay, dialog } = openModal(
      `<div class="modal-title">${escapeHtml(options.title)}</div>` +
        `<input type="text" class="modal-input" spellcheck="false"` +
        ` value="${escapeHtml(options.value ?? '')}" placeholder="${escapeHtml(options.placeholder ?? '')}">` +
        actionsHtml(okLabel, 'btn btn-primary'),
    );
    const input = dialog.querySelector('input.modal-input') as HTMLInputElement;
    const settle = settleOnce<string | null>(overlay, resolve);
    const confirm = (): void => {
      const text = input.value.trim();
      settle(text === '' ? null : text);
    };
    button(dialog, 'ok').addEventListener('click', confirm);
    button(dialog, 'cancel').addEventListener('click', () => settle(null));
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        confirm();
      } else if (event.key === 'Escape') {
        event.preventDefault();
        settle(null);
      }
    });
    onOverlayPress(overlay, () => settle(null));
    input.focus();
    input.select();
  });
}

/** Options of `confirmDialog`. */
export interface ConfirmOptions {
  title: string;
  message?: string;
  okLabel?: string;
  danger?: boolean;
}

/** Asks for a confirmation: true on ok, false on cancel or a press outside the dialog.
 *  Keys do nothing, so a stray Enter cannot confirm a destructive action. */
export function confirmDialog(options: ConfirmOptions): Promise<boolean> {
  return new Promise((resolve) => {
    const okLabel = options.okLabel ?? translate('common.ok');
    const message = options.message ? `<div class="modal-msg">${escapeHtml(options.message)}</div>` : '';
    const { overlay, dialog } = openModal(
      `<div class="modal-title">${escapeHtml(options.title)}</div>${message}` +
        actionsHtml(okLabel, options.danger ? 'btn btn-danger' : 'btn btn-primary'),
    );
    const settle = settleOnce<boolean>(overlay, resolve);
    button(dialog, 'ok').addEventListener('click', () => settle(true));
    button(dialog, 'cancel').addEventListener('click', () => settle(false));
    onOverlayPress(overlay, () => settle(false));
  });
}

/** One row of `pickFromList`. */
export interface PickItem<T> {
  label: string;
  sub?: string;
  meta?: string;
  value: T;
}

/** Options of `pickFromList`. */
export interface PickOptions<T> {
  title: string;
  items: readonly PickItem<T>[];
}

/** Lets the user pick one row; resolves with its value, or null on close or a press outside. */
export function pickFromList<T>(options: PickOptions<T>): Promise<T | null> {
  return new Promise((resolve) => {
    const rows = options.items
      .map((item, index) => {
        const sub = item.sub ? `<div class="pick-sub">${escapeHtml(item.sub)}</div>` : '';
        const meta = item.meta ? `<div class="pick-meta">${escapeHtml(item.meta)}</div>` : '';
        return (
          `<div class="pick-item" data-index="${index}">` +
          `<div class="pick-main"><div class="pick-label">${escapeHtml(item.label)}</div>${sub}</div>${meta}</div>`
        );
      })
      .join('');
    const { overlay, dialog } = openModal(
      `<div class="modal-title">${escapeHtml(options.title)}</div>` +
        `<div class="pick-list">${rows}</div>` +
        `<div class="modal-actions"><button type="button" class="btn btn-secondary" data-act="cancel">` +
        `${escapeHtml(translate('common.close'))}</button></div>`,
      'modal modal-list',
    );
    const settle = settleOnce<T | null>(overlay, resolve);
    dialog.querySelector('.pick-list')?.addEventListener('click', (event) => {
      const row = (event.target as Element).closest('.pick-item') as HTMLElement | null;
      if (!row) return;
      const item = options.items[Number(row.dataset.index)];
      if (item) settle(item.value);
    });
    button(dialog, 'cancel').addEventListener('click', () => settle(null));
    onOverlayPress(overlay, () => settle(null));
  });
}

/** One entry of a context menu: an action or a separator. */
export type ContextMenuItem = { separator: true } | { label: string; danger?: boolean; action: () => void };

/** Space kept between a shifted menu and the window's edge. */
const MENU_MARGIN = 6;

/** Where a menu of `width` x `height` opened at (x, y) goes so it stays inside the window. */
export function clampMenuPosition(
  x: number,
  y: number,
  width: number,
  height: number,
  viewportWidth: number,
  viewportHeight: number,
): { left: number; top: number } {
  const left = x + width > viewportWidth ? viewportWidth - width - MENU_MARGIN : x;
  const top = y + height > viewportHeight ? viewportHeight - height - MENU_MARGIN : y;
  return { left, top };
}

let closeOpenMenu: (() => void) | null = null;

/** Closes the open context menu, if any. */
export function closeContextMenu(): void {
  closeOpenMenu?.();
}

/** Shows a context menu at (x, y) in window coordinates, replacing any open one. A click on
 *  an item closes the menu and runs its action; a press anywhere outside closes it. */
export function showContextMenu(x: number, y: number, items: readonly ContextMenuItem[]): void {
  closeContextMenu();
  for (const stray of Array.from(document.querySelectorAll('.ctx-menu'))) stray.remove();
  const menu = document.createElement('div');
  menu.className = 'ctx-menu';
  menu.innerHTML = items
    .map((item, index) =>
      'separator' in item
        ? '<div class="ctx-sep"></div>'
        : `<div class="ctx-item${item.danger ? ' danger' : ''}" data-index="${index}">${escapeHtml(item.label)}</div>`,
    )
    .join('');
  menu.style.left = `${x}px`;
  menu.style.top = `${y}px`;
  document.body.appendChild(menu);

  const box = menu.getBoundingClientRect();
  const { left, top } = clampMenuPosition(x, y, box.width, box.height, window.innerWidth, window.innerHeight);
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;

  let outsideInstalled = false;
  let pending: ReturnType<typeof setTimeout> | undefined;
  const handleOutsidePress = (event: MouseEvent): void => {
    if (!menu.contains(event.target as Node)) close();
  };
  function close(): void {
    if (closeOpenMenu !== close) return;
    closeOpenMenu = null;
    clearTimeout(pending);
    if (outsideInstalled) document.removeEventListener('mousedown', handleOutsidePress, true);
    menu.remove();
  }
  closeOpenMenu = close;

  menu.addEventListener('click', (event) => {
    const element = (event.target as Element).closest('.ctx-item') as HTMLElement | null;
    if (!element) return;
    const item = items[Number(element.dataset.index)];
    close();
    if (item && !('separator' in item)) item.action();
  });
  // Installed on the next turn: the press that opened the menu must not close it.
  pending = setTimeout(() => {
    if (closeOpenMenu !== close) return;
    outsideInstalled = true;
    document.addEventListener('mousedown', handleOutsidePress, true);
  }, 0);
}
