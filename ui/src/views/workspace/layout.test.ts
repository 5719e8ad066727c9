import { describe, expect, it } from 'vitest';
import { LAYOUT_KEYS, SIZE_RULES, deriveVisibility, displayName, readLayout, readSize } from './layout.ts';

const storageOf = (values: Record<string, string>) => ({ getItem: (key: string) => values[key] ?? null });

describe('stored layout', () => {
  it('starts with the defaults on empty storage: captures hidden, the rest shown', () => {
    expect(readLayout(storageOf({}))).toEqual({
      treeW: 260,
      agentW: 460,
      imagesH: 240,
      termH: 240,
      treeCollapsed: false,
      editorCollapsed: false,
      agentCollapsed: false,
      heartbeatCollapsed: false,
      imagesCollapsed: true,
    });
  });

  it.each([
    ['50', SIZE_RULES.treeW, 120],
    ['99999', SIZE_RULES.treeW, 3000],
    ['10', SIZE_RULES.imagesH, 80],
    ['99999', SIZE_RULES.termH, 4000],
    ['300.6', SIZE_RULES.agentW, 301],
    [' 512 ', SIZE_RULES.agentW, 512],
    ['-5', SIZE_RULES.agentW, 120],
    ['abc', SIZE_RULES.treeW, 260],
    ['12px', SIZE_RULES.treeW, 260],
    ['', SIZE_RULES.imagesH, 240],
    ['Infinity', SIZE_RULES.termH, 240],
    [null, SIZE_RULES.agentW, 460],
  ])('a stored size %j reads as expected', (stored, rule, expected) => {
    expect(readSize(stored, rule)).toBe(expected);
  });

  it.each([
    // key, stored value, what it means
    ['treeCollapsed', '1', true],
    ['treeCollapsed', 'true', false],
    ['editorCollapsed', '1', true],
    ['agentCollapsed', '0', false],
    ['heartbeatCollapsed', '1', true],
    ['imagesCollapsed', '0', false],
    ['imagesCollapsed', '1', true],
    ['imagesCollapsed', 'no', true],
  ] as const)('%s stored as %j reads as collapsed=%s', (field, stored, collapsed) => {
    expect(readLayout(storageOf({ [LAYOUT_KEYS[field]]: stored }))[field]).toBe(collapsed);
  });

  it('reads the defaults when the storage refuses to be read', () => {
    const refusing = {
      getItem: (): string | null => {
        throw new Error('denied');
      },
    };
    expect(readLayout(refusing)).toEqual(readLayout(storageOf({})));
  });
});

describe('visibility rule', () => {
  it.each([
    // tree, editor, agent, terminal -> right column hidden, left gutter, right gutter, terminal gutter hidden
    [[true, true, true, false], [false, false, false, true]],
    [[true, true, true, true], [false, false, false, false]],
    [[true, true, false, true], [false, false, false, true]],
    [[true, true, false, false], [true, false, true, true]],
    [[false, true, true, false], [false, true, false, true]],
    [[true, false, true, false], [false, false, true, true]],
    [[true, false, false, false], [true, false, true, true]],
  ])('panels %j give %j', ([tree, editor, agent, terminal], expected) => {
    const derived = deriveVisibility({ tree: tree!, editor: editor!, agent: agent!, terminal: terminal! });
    expect([derived.rightColumnHidden, derived.leftGutterHidden, derived.rightGutterHidden, derived.terminalGutterHidden]).toEqual(
      expected,
    );
  });
});

describe('display name', () => {
  it.each([
    ['C:\\work\\app\\', 'app'],
    ['/home/me/proj//', 'proj'],
    ['C:\\work/mixed\\name', 'name'],
    ['plain', 'plain'],
  ])('%s is shown as %s', (path, name) => {
    expect(displayName(path)).toBe(name);
  });
});
