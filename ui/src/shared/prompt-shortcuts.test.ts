import { afterEach, describe, expect, it } from 'vitest';

import {
  GLOBAL_SHORTCUTS_KEY,
  insertShortcutPhrase,
  loadShortcutList,
  mergeGlobalEdit,
  projectShortcutsKey,
  saveShortcutList,
  shortcutCaption,
  shortcutsForProject,
  type PromptShortcut,
} from './prompt-shortcuts.ts';

afterEach(() => localStorage.clear());

const many = (n: number) => Array.from({ length: n }, (_, i) => ({ text: `t${i + 1}` }));

describe('reading a stored list', () => {
  it.each([
    ['a missing key', null, []],
    ['text that is not JSON', '{oops', []],
    ['JSON that is not an array', '{"text":"x"}', []],
    ['entries without text, with blank text or not objects', '[null, 3, [], {"label":"a"}, {"text":"  "}, {"text":5}, {"text":"ok"}]', [{ text: 'ok', submit: false }]],
    [
      'labels trimmed, blank labels dropped, text unchanged, submit by truthiness',
      '[{"text":"  spaced  ","label":"  L  ","submit":1},{"text":"b","label":"   ","submit":0},{"text":"c","label":7,"submit":"yes"}]',
      [
        { text: '  spaced  ', label: 'L', submit: true },
        { text: 'b', submit: false },
        { text: 'c', submit: true },
      ],
    ],
  ])('%s', (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem('k', stored);
    expect(loadShortcutList('k')).toEqual(expected);
  });

  it('keeps the first ten valid entries, skipping bad ones before counting', () => {
    localStorage.setItem('k', JSON.stringify([{ text: '' }, { text: ' ' }, ...many(12)]));
    expect(loadShortcutList('k').map((s) => s.text)).toEqual(many(10).map((s) => s.text));
  });

  it('writes what it reads back', () => {
    const list: PromptShortcut[] = [{ text: 'a', label: 'A', submit: true }, { text: 'b', submit: false }];
    saveShortcutList('k', list);
    expect(loadShortcutList('k')).toEqual(list);
  });
});

describe('project keys', () => {
  it.each([
    ['local:local:C:\\work\\app', 'ide.shortcuts.project.bG9jYWw6bG9jYWw6Qzpcd29ya1xhcHA='],
    ['wsl:Ubuntu:/home/é', 'ide.shortcuts.project.d3NsOlVidW50dTovaG9tZS/DqQ=='],
    ['local:local:C:\\Données\\日本', 'ide.shortcuts.project.bG9jYWw6bG9jYWw6QzpcRG9ubsOpZXNc5pel5pys'],
  ])('%s is stored under %s', (key, storage) => {
    expect(projectShortcutsKey(key)).toBe(storage);
  });

  it('keys that differ only in letter case are different lists', () => {
    expect(projectShortcutsKey('local:local:C:\\App')).not.toBe(projectShortcutsKey('local:local:c:\\app'));
  });

  it('shortcutsForProject lists the project shortcuts first, then the global ones', () => {
    saveShortcutList(projectShortcutsKey('p'), [{ text: 'mine', submit: false }]);
    saveShortcutList(GLOBAL_SHORTCUTS_KEY, [{ text: 'everyone', submit: true }]);
    expect(shortcutsForProject('p').map((s) => s.text)).toEqual(['mine', 'everyone']);
  });

  it('a caption is the label, else the text', () => {
    expect([shortcutCaption({ text: 't', label: 'l', submit: false }), shortcutCaption({ text: 't', submit: false })]).toEqual(['l', 't']);
  });
});

describe('saving the global list after an edit', () => {
  const s = (text: string): PromptShortcut => ({ text, submit: false });
  it.each([
    ['nobody else changed it: the edit as it is', [s('a'), s('b')], [s('b'), s('c')], [s('a'), s('b')], ['b', 'c']],
    ['another bar added one meanwhile: kept after the edit', [s('a')], [s('a'), s('mine')], [s('a'), s('theirs')], ['a', 'mine', 'theirs']],
    ['the user deleted one that is still stored: stays deleted', [s('a'), s('b')], [s('b')], [s('a'), s('b'), s('x')], ['b', 'x']],
    ['never more than ten', [], many(9).map((m) => s(m.text)), [s('y'), s('z')], [...many(9).map((m) => m.text), 'y']],
  ])('%s', (_name, opened, edited, stored, expected) => {
    expect(mergeGlobalEdit(opened, edited, stored).map((x) => x.text)).toEqual(expected);
  });
});

describe('insertShortcutPhrase', () => {
  it.each([
    ['an empty field', '', 0, 0, 'run tests', 9],
    ['after white space', 'please ', 7, 7, 'please run tests', 16],
    ['right after a word', 'please', 6, 6, 'please run tests', 16],
    ['over a selection', 'please do this now', 7, 14, 'please run tests now', 16],
    ['at the start of text', 'now', 0, 0, 'run testsnow', 9],
  ])('%s', (_case, value, start, end, expected, caret) => {
    const field = document.createElement('textarea');
    document.body.append(field);
    field.value = value;
    field.setSelectionRange(start, end);
    let inputs = 0;
    field.addEventListener('input', () => (inputs += 1));
    insertShortcutPhrase(field, 'run tests');
    expect(field.value).toBe(expected);
    expect([field.selectionStart, field.selectionEnd]).toEqual([caret, caret]);
    expect(inputs).toBe(1);
    field.remove();
  });
});
