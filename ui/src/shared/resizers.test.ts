import { afterEach, describe, expect, it } from 'vitest';
import { trackGlobalListeners } from '../testing/component-check.ts';
import { attachColumnSplitter, attachRowResizer, columnUpperBound, draggedColumnWidth, draggedRowHeight } from './resizers.ts';

afterEach(() => {
  document.body.innerHTML = '';
  document.body.style.cursor = '';
  localStorage.clear();
});

describe('bounds', () => {
  it.each([
    // body, file shown, other hidden, other width, fixed -> upper bound
    [1400, true, false, 460, 0, 1400 - 460 - 160 - 12],
    [1400, true, true, 460, 0, 1400 - 160 - 12],
    [1400, false, false, 460, 0, 1400 - 120 - 12],
    [1400, false, true, 460, 0, 1400 - 12],
    [1400, true, false, 460, 320, 1400 - 460 - 160 - 320 - 12],
    [600, true, false, 460, 0, 120],
  ])('body %i, file shown %s, other hidden %s, other %i, fixed %i: at most %i', (bodyWidth, fileShown, otherHidden, otherWidth, fixedWidth, upper) => {
    expect(columnUpperBound({ bodyWidth, fileShown, otherHidden, otherWidth, fixedWidth })).toBe(upper);
  });

  it.each([
    [260, 40, 'left', 1000, 300],
    [260, 40, 'right', 1000, 220],
    [260, -500, 'left', 1000, 120],
    [260, 5000, 'left', 700, 700],
  ] as const)('start %i moved %i on the %s side within %i: %i', (start, dx, side, upper, width) => {
    expect(draggedColumnWidth(start, dx, side, upper)).toBe(width);
  });

  it.each([
    [240, -100, 800, 340],
    [240, 100, 800, 140],
    [240, 1000, 800, 80],
    [240, -1000, 800, 800 - 126],
    [240, -1000, 150, 80],
  ])('row of %i moved %i in a container of %i: %i', (start, dy, container, height) => {
    expect(draggedRowHeight(start, dy, container)).toBe(height);
  });
});

// happy-dom lays nothing out: each element reports the width or height set on it.
function sized(tag: string, width: number, height = 600, className = ''): HTMLElement {
  const element = document.createElement(tag);
  element.className = className;
  element.style.width = `${width}px`;
  element.style.height = `${height}px`;
  element.getBoundingClientRect = () =>
    ({ width: parseFloat(element.style.width), height: parseFloat(element.style.height) }) as DOMRect;
  return element;
}

function row(bodyWidth: number, options: { heartbeat?: 'shown' | 'hidden'; fileHidden?: boolean } = {}) {
  const body = sized('div', bodyWidth);
  const heartbeat = sized('aside', 320, 600, options.heartbeat === 'hidden' ? 'collapsed' : '');
  const tree = sized('aside', 260);
  const left = sized('div', 6, 600, 'gutter');
  const file = sized('main', 0, 600, options.fileHidden ? 'collapsed' : '');
  const right = sized('div', 6, 600, 'gutter');
  const column = sized('div', 460);
  if (options.heartbeat) body.append(heartbeat);
  body.append(tree, left, file, right, column);
  document.body.append(body);
  return { body, tree, left, file, right, column };
}

function drag(gutter: HTMLElement, from: [number, number], to: [number, number]): void {
  gutter.dispatchEvent(new MouseEvent('mousedown', { button: 0, clientX: from[0], clientY: from[1], bubbles: true }));
  document.dispatchEvent(new MouseEvent('mousemove', { clientX: to[0], clientY: to[1], bubbles: true }));
  document.dispatchEvent(new MouseEvent('mouseup', { clientX: to[0], clientY: to[1], bubbles: true }));
}

describe('column splitter', () => {
  it('never leaves a shown file panel under 160 px nor the tree under 120 px, and keeps the width once', () => {
    const parts = row(1400);
    let after = 0;
    const splitter = attachColumnSplitter({
      gutter: parts.left,
      panel: parts.tree,
      side: 'left',
      body: parts.body,
      other: parts.column,
      filePanel: parts.file,
      storageKey: 'ide.layout.treeW',
      after: () => (after += 1),
    });
    drag(parts.left, [300, 10], [5000, 10]);
    const tree = parseFloat(parts.tree.style.width);
    expect(1400 - tree - 460 - 12).toBe(160);
    expect([localStorage.getItem('ide.layout.treeW'), after]).toEqual([String(tree), 1]);

    drag(parts.left, [300, 10], [-5000, 10]);
    expect([parts.tree.style.width, localStorage.getItem('ide.layout.treeW'), after]).toEqual(['120px', '120', 2]);
    splitter.dispose();
  });

  it('keeps room for the recurring-task list while it is shown, not while it is hidden', () => {
    for (const [heartbeat, fixed] of [['shown', 320], ['hidden', 0]] as const) {
      document.body.innerHTML = '';
      const parts = row(1400, { heartbeat });
      const splitter = attachColumnSplitter({
        gutter: parts.left, panel: parts.tree, side: 'left', body: parts.body,
        other: parts.column, filePanel: parts.file, storageKey: 'k',
      });
      drag(parts.left, [0, 0], [5000, 0]);
      expect(parseFloat(parts.tree.style.width)).toBe(1400 - 460 - 160 - 12 - fixed);
      splitter.dispose();
    }
  });

  it('moves the right column the other way and keeps the tree its minimum when the file panel is hidden', () => {
    const parts = row(1400, { fileHidden: true });
    const splitter = attachColumnSplitter({
      gutter: parts.right, panel: parts.column, side: 'right', body: parts.body,
      other: parts.tree, filePanel: parts.file, storageKey: 'ide.layout.agentW',
    });
    drag(parts.right, [900, 0], [800, 0]);
    expect(parts.column.style.width).toBe('560px');
    drag(parts.right, [900, 0], [-5000, 0]);
    expect(parts.column.style.width).toBe(`${1400 - 120 - 12}px`);
    expect(localStorage.getItem('ide.layout.agentW')).toBe(String(1400 - 120 - 12));
    splitter.dispose();
  });

  it('takes the page cursor and selection during a drag only, and disposing mid-drag lets go', () => {
    const globals = trackGlobalListeners();
    const parts = row(1400);
    const splitter = attachColumnSplitter({
      gutter: parts.left, panel: parts.tree, side: 'left', body: parts.body,
      other: parts.column, filePanel: parts.file, storageKey: 'k',
    });
    parts.left.dispatchEvent(new MouseEvent('mousedown', { button: 0, clientX: 0, bubbles: true }));
    expect([document.body.style.cursor, document.body.style.userSelect]).toEqual(['col-resize', 'none']);
    splitter.dispose();
    expect([document.body.style.cursor, document.body.style.userSelect]).toEqual(['', '']);
    expect(globals.outstanding()).toEqual({});
    expect(localStorage.getItem('k')).toBeNull();
  });
});

describe('row resizer', () => {
  it('dragging up makes the panel below taller, within its container, and keeps the height', () => {
    const container = sized('div', 400, 800);
    const gutter = sized('div', 400, 6);
    const panel = sized('div', 400, 240);
    container.append(gutter, panel);
    document.body.append(container);
    let after = 0;
    const resizer = attachRowResizer({ gutter, panel, container, storageKey: 'ide.layout.termH', after: () => (after += 1) });
    drag(gutter, [0, 500], [0, 400]);
    expect([panel.style.height, localStorage.getItem('ide.layout.termH'), after]).toEqual(['340px', '340', 1]);
    drag(gutter, [0, 500], [0, -2000]);
    expect(panel.style.height).toBe(`${800 - 126}px`);
    drag(gutter, [0, 500], [0, 2000]);
    expect([panel.style.height, localStorage.getItem('ide.layout.termH'), after]).toEqual(['80px', '80', 3]);
    resizer.dispose();
  });
});
