import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import { setLocale } from '../../shared/i18n.ts';
import {
  GLOBAL_SHORTCUTS_KEY,
  loadShortcutList,
  projectShortcutsKey,
  saveShortcutList,
  type PromptShortcut,
} from '../../shared/prompt-shortcuts.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import { createShortcutBar, openShortcutWizard } from './shortcut-bar.ts';

const PROJECT = 'local:local:C:\\work\\app';
const sc = (text: string, extra: Partial<PromptShortcut> = {}): PromptShortcut => ({ text, submit: false, ...extra });

function store(project: PromptShortcut[], global: PromptShortcut[]): void {
  saveShortcutList(projectShortcutsKey(PROJECT), project);
  saveShortcutList(GLOBAL_SHORTCUTS_KEY, global);
}

function bar() {
  const host = document.body.appendChild(document.createElement('div'));
  const runs: [string, boolean][] = [];
  const component = createShortcutBar(host, { projectKey: PROJECT, projectLabel: 'app', onRun: (t, s) => runs.push([t, s]) });
  const buttons = () =>
    [...host.querySelectorAll('.sc-btn')].map(
      (b) => `${b.querySelector('.sc-num')!.textContent} ${b.querySelector('.sc-lbl')!.textContent}${b.classList.contains('sc-send') ? ' send' : ''}`,
    );
  return { host, runs, component, buttons };
}

// Drives an open wizard the way a user does.
function wizard() {
  const overlay = () => document.querySelector('.modal-overlay') as HTMLElement;
  const row = (i: number) => overlay().querySelector(`.sc-wrow[data-i="${i}"]`) as HTMLElement;
  return {
    overlay,
    rows: () =>
      [...overlay().querySelectorAll('.sc-wrow')].map((r) => {
        const text = (r.querySelector('.sc-in-text') as HTMLTextAreaElement).value;
        const global = (r.querySelector('.sc-in-global') as HTMLInputElement).checked;
        return `${global ? 'G' : 'P'}:${text}`;
      }),
    type(i: number, field: 'text' | 'label', value: string) {
      const input = row(i).querySelector(field === 'text' ? '.sc-in-text' : '.sc-in-label') as HTMLInputElement;
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    },
    check(i: number, box: 'global' | 'send', checked = true) {
      const input = row(i).querySelector(box === 'global' ? '.sc-in-global' : '.sc-in-send') as HTMLInputElement;
      input.checked = checked;
      input.dispatchEvent(new Event('change', { bubbles: true }));
    },
    arrow: (i: number, dir: 'up' | 'down') => row(i).querySelector(`[data-move="${dir}"]`) as HTMLButtonElement,
    click: (selector: string) => (overlay().querySelector(selector) as HTMLElement).click(),
    del: (i: number) => (row(i).querySelector('.sc-del') as HTMLElement).click(),
  };
}

beforeEach(async () => {
  await setLocale('en');
});

afterEach(() => {
  document.body.innerHTML = '';
  localStorage.clear();
});

describe('shortcut bar', () => {
  it('with nothing stored shows the empty text', () => {
    const b = bar();
    expect(b.host.querySelector('.sc-empty')!.textContent).toBe('No shortcut — open settings to add one.');
    expect(b.buttons()).toEqual([]);
  });

  it('shows project shortcuts first with P badges, then global ones with G badges, and runs a clicked one', () => {
    store([sc('first', { label: 'One' }), sc('second', { submit: true })], [sc('everywhere', { label: '   ' })]);
    const b = bar();
    expect(b.buttons()).toEqual(['P1 One', 'P2 second send', 'G1 everywhere']);
    expect(b.host.querySelector('.sc-scope-global .sc-num')!.getAttribute('title')).toBe('Global');
    (b.host.querySelectorAll('.sc-btn')[1] as HTMLElement).click();
    (b.host.querySelectorAll('.sc-btn')[2] as HTMLElement).click();
    expect(b.runs).toEqual([
      ['second', true],
      ['everywhere', false],
    ]);
  });

  it('a label or phrase with markup is shown as text', () => {
    store([sc('<b>bold</b>', { label: '<img src=x onerror=alert(1)>' })], []);
    const b = bar();
    expect(b.host.querySelector('img')).toBeNull();
    expect(b.host.querySelector('.sc-lbl')!.textContent).toBe('<img src=x onerror=alert(1)>');
  });

  it('relabels in the current language and leaves nothing behind on dispose', async () => {
    const globals = trackGlobalListeners();
    store([sc('a')], []);
    const b = bar();
    await setLocale('fr');
    b.component.rerenderLabels();
    expect(b.host.querySelector('.sc-title')!.textContent).toBe('Raccourcis');
    expect(b.host.querySelector('.sc-manage')!.getAttribute('title')).toBe('Gérer les raccourcis');
    expect(b.host.querySelector('.sc-num')!.getAttribute('title')).toBe('Projet');
    await setLocale('en');
    b.component.dispose();
    expectLeftNothing(b.host, globals);
  });

  it('saving the wizard stores both lists and redraws; cancelling changes nothing', async () => {
    store([sc('a'), sc('b')], []);
    const b = bar();
    (b.host.querySelector('.sc-manage') as HTMLElement).click();
    const w = wizard();
    w.click('[data-act="cancel"]');
    await Promise.resolve();
    expect(loadShortcutList(projectShortcutsKey(PROJECT)).map((s) => s.text)).toEqual(['a', 'b']);

    (b.host.querySelector('.sc-manage') as HTMLElement).click();
    w.check(0, 'global');
    w.click('[data-act="ok"]');
    await Promise.resolve();
    await Promise.resolve();
    expect(loadShortcutList(projectShortcutsKey(PROJECT)).map((s) => s.text)).toEqual(['b']);
    expect(loadShortcutList(GLOBAL_SHORTCUTS_KEY).map((s) => s.text)).toEqual(['a']);
    expect(b.buttons()).toEqual(['P1 b', 'G1 a']);
  });

  it("one project's bar does not overwrite global shortcuts added from another project's bar", async () => {
    store([], [sc('shared')]);
    const first = bar();
    // Another project's bar adds a global shortcut after this bar was drawn.
    saveShortcutList(GLOBAL_SHORTCUTS_KEY, [sc('shared'), sc('from other')]);
    (first.host.querySelector('.sc-manage') as HTMLElement).click();
    const w = wizard();
    expect(w.rows()).toEqual(['G:shared', 'G:from other']);
    w.click('.sc-add');
    w.type(2, 'text', 'mine');
    w.check(2, 'global');
    // Meanwhile yet another global shortcut is stored from elsewhere.
    saveShortcutList(GLOBAL_SHORTCUTS_KEY, [sc('shared'), sc('from other'), sc('late')]);
    w.click('[data-act="ok"]');
    await Promise.resolve();
    await Promise.resolve();
    expect(loadShortcutList(GLOBAL_SHORTCUTS_KEY).map((s) => s.text)).toEqual(['shared', 'from other', 'mine', 'late']);
  });
});

// Each step redraws every row; under a loaded machine happy-dom needs more than the default time.
describe('shortcut wizard', { timeout: 20000 }, () => {
  it('with no shortcut opens one empty project row whose phrase has the focus', async () => {
    const result = openShortcutWizard([], [], 'app');
    const w = wizard();
    expect(w.rows()).toEqual(['P:']);
    expect(document.activeElement).toBe(w.overlay().querySelector('.sc-in-text'));
    expect(w.overlay().querySelector('.sc-scope-note')!.textContent).toBe(
      'Checked: global shortcut, available in every project. Unchecked: only for app.',
    );
    w.overlay().dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    expect(await result).toBeNull();
    expect(document.querySelector('.modal-overlay')).toBeNull();
  });

  it('saves trimmed phrases and labels per scope, drops blank phrases and keeps at most ten', async () => {
    const project = Array.from({ length: 10 }, (_, i) => sc(`p${i + 1}`));
    const result = openShortcutWizard([sc(' g ', { label: ' L ' })], project, 'app');
    const w = wizard();
    w.click('.sc-add');
    // The new row lands after the global one; give it a phrase so it counts as the 11th project row.
    w.type(11, 'text', '  p11  ');
    w.click('.sc-add');
    w.type(12, 'text', '   ');
    w.check(0, 'send');
    w.type(1, 'label', '   ');
    w.click('[data-act="ok"]');
    const lists = (await result)!;
    expect(lists.project).toHaveLength(10);
    expect(lists.project[0]).toEqual({ text: 'p1', submit: true });
    expect(lists.project.map((s) => s.text)).not.toContain('p11');
    expect(lists.global).toEqual([{ text: 'g', label: 'L', submit: false }]);
  });

  it('moves a row over rows of the other scope to the nearest row of its own scope', async () => {
    const result = openShortcutWizard([sc('g1'), sc('g2')], [sc('p1'), sc('p2')], 'app');
    const w = wizard();
    expect(w.rows()).toEqual(['P:p1', 'P:p2', 'G:g1', 'G:g2']);
    // Arrows with no row of the same scope in their direction are disabled.
    expect([w.arrow(0, 'up').disabled, w.arrow(1, 'down').disabled, w.arrow(2, 'up').disabled, w.arrow(3, 'down').disabled]).toEqual([
      true,
      true,
      true,
      true,
    ]);
    w.check(1, 'global');
    expect(w.rows()).toEqual(['P:p1', 'G:p2', 'G:g1', 'G:g2']);
    w.arrow(3, 'up').click();
    expect(w.rows()).toEqual(['P:p1', 'G:p2', 'G:g2', 'G:g1']);
    expect(document.activeElement).toBe(w.arrow(2, 'up'));
    // Back to the project scope: g2 is now the first global row and cannot go up.
    w.check(1, 'global', false);
    expect(w.arrow(2, 'up').disabled).toBe(true);
    expect(w.rows()).toEqual(['P:p1', 'P:p2', 'G:g2', 'G:g1']);
    w.arrow(0, 'down').click();
    expect(w.rows()).toEqual(['P:p2', 'P:p1', 'G:g2', 'G:g1']);
    w.del(0);
    expect(w.rows()).toEqual(['P:p1', 'G:g2', 'G:g1']);
    w.click('[data-act="ok"]');
    expect(await result).toEqual({ project: [sc('p1')], global: [sc('g2'), sc('g1')] });
  });

  it('a global row moved up over project rows lands just before the previous global row', async () => {
    const result = openShortcutWizard([sc('g1')], [sc('p1')], 'app');
    const w = wizard();
    w.click('.sc-add');
    w.type(2, 'text', 'g2');
    w.check(2, 'global');
    // Swap the scopes of the first two rows to get the order global, project, global.
    w.check(0, 'global');
    w.check(1, 'global', false);
    expect(w.rows()).toEqual(['G:p1', 'P:g1', 'G:g2']);
    w.arrow(2, 'up').click();
    expect(w.rows()).toEqual(['G:g2', 'P:g1', 'G:p1']);
    w.click('[data-act="cancel"]');
    expect(await result).toBeNull();
  });
});
