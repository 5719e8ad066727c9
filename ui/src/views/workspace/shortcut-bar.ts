// The prompt-shortcut bar under the agent pane, and the wizard where the user writes,
// labels, scopes, orders and deletes the shortcuts.

import { escapeHtml } from '../../shared/api.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, disposable, type Component } from '../../shared/lifetime.ts';
import {
  GLOBAL_SHORTCUTS_KEY,
  MAX_SHORTCUTS,
  loadShortcutList,
  mergeGlobalEdit,
  projectShortcutsKey,
  saveShortcutList,
  shortcutCaption,
  type PromptShortcut,
} from '../../shared/prompt-shortcuts.ts';
import './shortcut-bar.css';

/** Options of the bar. */
export interface ShortcutBarOptions {
  projectKey: string;
  projectLabel: string;
  onRun: (text: string, submit: boolean) => void;
}

/** The two lists the wizard edits. */
export interface ShortcutLists {
  global: PromptShortcut[];
  project: PromptShortcut[];
}

const attr = (text: string): string => escapeHtml(text);

/** Draws the shortcut bar in `host`. */
export function createShortcutBar(host: HTMLElement, options: ShortcutBarOptions): Component {
  const bag = new DisposableBag();
  const projectKey = projectShortcutsKey(options.projectKey);
  let project = loadShortcutList(projectKey);
  let global = loadShortcutList(GLOBAL_SHORTCUTS_KEY);

  const root = host.appendChild(document.createElement('div'));
  root.className = 'sc-bar';
  bag.add(disposable(() => root.remove()));

  const combined = (): { shortcut: PromptShortcut; scope: 'project' | 'global'; index: number }[] => [
    ...project.map((shortcut, index) => ({ shortcut, scope: 'project' as const, index })),
    ...global.map((shortcut, index) => ({ shortcut, scope: 'global' as const, index })),
  ];

  function draw(): void {
    const entries = combined();
    const buttons = entries
      .map(({ shortcut, scope, index }, i) => {
        const caption = shortcutCaption(shortcut);
        const scopeName = translate(scope === 'project' ? 'shortcuts.scope.project' : 'shortcuts.scope.global');
        const letter = translate(scope === 'project' ? 'shortcuts.scope.projectShort' : 'shortcuts.scope.globalShort');
        const classes = `sc-btn sc-scope-${scope}${shortcut.submit ? ' sc-send' : ''}`;
        return (
          `<button type="button" class="${classes}" data-i="${i}" title="${attr(caption)}">` +
          `<span class="sc-num" title="${attr(scopeName)}">${escapeHtml(letter)}${index + 1}</span>` +
          `<span class="sc-lbl">${escapeHtml(caption)}</span></button>`
        );
      })
      .join('');
    root.innerHTML =
      `<div class="sc-head">${icon('sparkles', 13)}<span class="sc-title">${escapeHtml(translate('shortcuts.title'))}</span></div>` +
      `<div class="sc-row" id="sc-row">${
        entries.length === 0 ? `<span class="sc-empty">${escapeHtml(translate('shortcuts.empty'))}</span>` : buttons
      }</div>` +
      `<button type="button" class="hbtn sc-manage" id="sc-manage" title="${attr(translate('shortcuts.manage'))}">` +
      `${icon('settings', 13)}</button>`;
  }

  async function manage(): Promise<void> {
    // Fresh from storage: another project's bar may have changed the global list.
    project = loadShortcutList(projectKey);
    global = loadShortcutList(GLOBAL_SHORTCUTS_KEY);
    const opened = global;
    const result = await openShortcutWizard(global, project, options.projectLabel);
    if (!result || bag.disposed) return;
    project = result.project;
    global = mergeGlobalEdit(opened, result.global, loadShortcutList(GLOBAL_SHORTCUTS_KEY));
    saveShortcutList(GLOBAL_SHORTCUTS_KEY, global);
    saveShortcutList(projectKey, project);
    draw();
  }

  bag.listen(root, 'click', (event) => {
    const element = event.target instanceof Element ? event.target : null;
    if (!element) return;
    if (element.closest('.sc-manage')) {
      void manage();
      return;
    }
    const button = element.closest('.sc-btn');
    if (!button) return;
    const entry = combined()[Number(button.getAttribute('data-i'))];
    if (entry) options.onRun(entry.shortcut.text, entry.shortcut.submit);
  });

  draw();
  return { rerenderLabels: draw, dispose: () => bag.dispose() };
}

interface Row {
  text: string;
  label: string;
  global: boolean;
  submit: boolean;
}

function toShortcut(row: Row): PromptShortcut | null {
  const text = row.text.trim();
  if (text === '') return null;
  const shortcut: PromptShortcut = { text, submit: row.submit };
  const label = row.label.trim();
  if (label !== '') shortcut.label = label;
  return shortcut;
}

/** The index of the nearest row of the same scope from `index` in `step`'s direction. */
function neighbour(rows: readonly Row[], index: number, step: -1 | 1): number | null {
  for (let j = index + step; j >= 0 && j < rows.length; j += step) if (rows[j]!.global === rows[index]!.global) return j;
  return null;
}

/** Opens the wizard on the two lists; resolves with the edited lists, or null on cancel. */
export function openShortcutWizard(
  global: readonly PromptShortcut[],
  project: readonly PromptShortcut[],
  projectLabel: string,
): Promise<ShortcutLists | null> {
  return new Promise((resolve) => {
    const fromShortcut = (isGlobal: boolean) => (s: PromptShortcut): Row => ({
      text: s.text,
      label: s.label ?? '',
      global: isGlobal,
      submit: s.submit,
    });
    const rows: Row[] = [...project.map(fromShortcut(false)), ...global.map(fromShortcut(true))];
    if (rows.length === 0) rows.push({ text: '', label: '', global: false, submit: false });

    const overlay = document.createElement('div');
    overlay.className = 'modal-overlay';
    overlay.innerHTML =
      `<div class="modal sc-wizard"><div class="modal-title">${escapeHtml(translate('shortcuts.wizard.title'))}</div>` +
      `<div class="modal-msg">${escapeHtml(translate('shortcuts.wizard.help'))}</div>` +
      `<div class="sc-scope-note">${escapeHtml(translate('shortcuts.scope.note', { project: projectLabel }))}</div>` +
      '<div class="sc-rows" id="sc-rows"></div>' +
      `<button type="button" class="btn btn-secondary sc-add" id="sc-add">${icon('file-plus', 14)} ` +
      `${escapeHtml(translate('shortcuts.wizard.add'))}</button>` +
      `<div class="modal-actions"><button type="button" class="btn btn-secondary" data-act="cancel">` +
      `${escapeHtml(translate('common.cancel'))}</button><button type="button" class="btn btn-primary" data-act="ok">` +
      `${escapeHtml(translate('common.save'))}</button></div></div>`;
    document.body.appendChild(overlay);
    const rowsHost = overlay.querySelector('.sc-rows') as HTMLElement;

    function rowHtml(row: Row, i: number): string {
      const up = neighbour(rows, i, -1) === null ? ' disabled' : '';
      const down = neighbour(rows, i, 1) === null ? ' disabled' : '';
      const moveUp = attr(translate('shortcuts.wizard.moveUp'));
      const moveDown = attr(translate('shortcuts.wizard.moveDown'));
      return (
        `<div class="sc-wrow" data-i="${i}"><span class="sc-num">${i + 1}</span><div class="sc-fields">` +
        `<textarea class="sc-in-text" rows="2" placeholder="${attr(translate('shortcuts.wizard.textPh'))}">` +
        `${escapeHtml(row.text)}</textarea>` +
        `<input type="text" class="sc-in-label" value="${attr(row.label)}" placeholder="${attr(translate('shortcuts.wizard.labelPh'))}">` +
        `<div class="sc-toggles"><label class="sc-global-toggle" title="${attr(translate('shortcuts.scope.globalHelp'))}">` +
        `<input type="checkbox" class="sc-in-global"${row.global ? ' checked' : ''}> ${escapeHtml(translate('shortcuts.scope.global'))}</label>` +
        `<label class="sc-send-toggle" title="${attr(translate('shortcuts.wizard.sendHelp'))}">` +
        `<input type="checkbox" class="sc-in-send"${row.submit ? ' checked' : ''}> ${escapeHtml(translate('shortcuts.wizard.send'))}</label></div></div>` +
        `<div class="sc-order" role="group" aria-label="${attr(translate('shortcuts.wizard.reorder'))}">` +
        `<button type="button" class="hbtn sc-move" data-move="up" title="${moveUp}" aria-label="${moveUp}"${up}>${icon('chevron-up', 13)}</button>` +
        `<button type="button" class="hbtn sc-move" data-move="down" title="${moveDown}" aria-label="${moveDown}"${down}>${icon('chevron-down', 13)}</button></div>` +
        `<button type="button" class="hbtn sc-del" title="${attr(translate('common.delete'))}">${icon('trash', 13)}</button></div>`
      );
    }

    function drawRows(): void {
      rowsHost.innerHTML = rows.map(rowHtml).join('');
    }

    function rowIndex(element: Element): number {
      return Number(element.closest('.sc-wrow')?.getAttribute('data-i') ?? -1);
    }

    let settled = false;
    function settle(value: ShortcutLists | null): void {
      if (settled) return;
      settled = true;
      overlay.remove();
      resolve(value);
    }

    rowsHost.addEventListener('input', (event) => {
      const element = event.target as HTMLInputElement;
      const row = rows[rowIndex(element)];
      if (!row) return;
      if (element.classList.contains('sc-in-text')) row.text = element.value;
      else if (element.classList.contains('sc-in-label')) row.label = element.value;
    });
    rowsHost.addEventListener('change', (event) => {
      const element = event.target as HTMLInputElement;
      const i = rowIndex(element);
      const row = rows[i];
      if (!row) return;
      if (element.classList.contains('sc-in-send')) row.submit = element.checked;
      else if (element.classList.contains('sc-in-global')) {
        row.global = element.checked;
        // The arrows depend on the scopes around each row.
        drawRows();
        (rowsHost.querySelector(`[data-i="${i}"] .sc-in-global`) as HTMLElement | null)?.focus();
      }
    });
    overlay.addEventListener('click', (event) => {
      const element = event.target instanceof Element ? event.target : null;
      if (!element) return;
      const move = element.closest('.sc-move');
      if (move) {
        const i = rowIndex(move);
        const direction = move.getAttribute('data-move') === 'up' ? -1 : 1;
        const j = neighbour(rows, i, direction);
        if (j === null) return;
        [rows[i], rows[j]] = [rows[j]!, rows[i]!];
        drawRows();
        (rowsHost.querySelector(`[data-i="${j}"] [data-move="${move.getAttribute('data-move')}"]`) as HTMLElement | null)?.focus();
        return;
      }
      if (element.closest('.sc-del')) {
        rows.splice(rowIndex(element), 1);
        drawRows();
        return;
      }
      if (element.closest('.sc-add')) {
        rows.push({ text: '', label: '', global: false, submit: false });
        drawRows();
        (rowsHost.querySelector(`[data-i="${rows.length - 1}"] .sc-in-text`) as HTMLElement | null)?.focus();
        return;
      }
      const act = element.closest('[data-act]')?.getAttribute('data-act');
      if (act === 'cancel') settle(null);
      else if (act === 'ok') {
        const listOf = (isGlobal: boolean): PromptShortcut[] =>
          rows
            .filter((row) => row.global === isGlobal)
            .map(toShortcut)
            .filter((s): s is PromptShortcut => s !== null)
            .slice(0, MAX_SHORTCUTS);
        settle({ project: listOf(false), global: listOf(true) });
      }
    });
    overlay.addEventListener('mousedown', (event) => {
      if (event.target === overlay) settle(null);
    });

    drawRows();
    (rowsHost.querySelector('.sc-in-text') as HTMLElement | null)?.focus();
  });
}
