import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import type { Target } from '../../shared/api.ts';
import { setLocale } from '../../shared/i18n.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import {
  canMove,
  childKey,
  createFileTree,
  isInside,
  joinPath,
  parentPath,
  pathKey,
  relativePath,
  reloadDelay,
  separatorOf,
  type FileEntry,
  type FileTreeBackend,
  type FileTreeDialogs,
} from './file-tree.ts';

const ROOT = '/p';

// A small disk: folder path -> entries, read by the fake back end; tests edit it between reads.
function fakeDisk(initial: Record<string, [string, boolean][]>) {
  const folders = new Map<string, FileEntry[]>();
  const set = (folder: string, entries: [string, boolean][]) =>
    folders.set(
      folder,
      entries.map(([name, isDir]) => ({ name, path: `${folder}/${name}`, is_dir: isDir })),
    );
  for (const [folder, entries] of Object.entries(initial)) set(folder, entries);
  const calls: string[] = [];
  const searches: { query: string; resolve: (value: unknown) => void; reject: (e: unknown) => void }[] = [];
  const backend: FileTreeBackend = {
    readDir: async (path: string, _target: Target) => {
      calls.push(`read ${path}`);
      const entries = folders.get(path);
      if (!entries) throw new Error(`no such folder ${path}`);
      return entries.map((entry) => ({ ...entry }));
    },
    searchFiles: (_root, query) =>
      new Promise((resolve, reject) => {
        calls.push(`search ${query}`);
        searches.push({ query, resolve, reject });
      }),
    createFile: async (path) => void calls.push(`createFile ${path}`),
    createDir: async (path) => void calls.push(`createDir ${path}`),
    renamePath: async (from, to) => void calls.push(`rename ${from} -> ${to}`),
    trashPath: async (path) => void calls.push(`trash ${path}`),
    revealInExplorer: async (path) => void calls.push(`reveal ${path}`),
    clipboardSetText: async (text) => void calls.push(`clipboard ${text}`),
  };
  return { folders, set, calls, searches, backend, reads: (path: string) => calls.filter((c) => c === `read ${path}`).length };
}

type Menu = { label?: string; separator?: true; action?: () => void }[];

function fakeDialogs() {
  const menus: Menu[] = [];
  const prompts: string[] = [];
  let answer: string | null = null;
  const dialogs: FileTreeDialogs = {
    promptText: async (options) => {
      prompts.push(options.title);
      return answer;
    },
    confirmDialog: async () => true,
    showContextMenu: (_x, _y, items) => void menus.push(items as Menu),
  };
  return { dialogs, menus, prompts, answerWith: (text: string | null) => (answer = text) };
}

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

function setup(initial: Record<string, [string, boolean][]>) {
  const panel = document.body.appendChild(document.createElement('aside'));
  panel.className = 'panel';
  const host = panel.appendChild(document.createElement('div'));
  const disk = fakeDisk(initial);
  const ui = fakeDialogs();
  const opened: string[] = [];
  const tree = createFileTree(host, ROOT, {
    backend: disk.backend,
    dialogs: ui.dialogs,
    onOpenFile: (path) => opened.push(path),
  });
  const row = (path: string) => host.querySelector(`.tree-root:not(.tree-results) .tree-row[data-path="${path}"]`) as HTMLElement;
  const labels = (list: Element = host.querySelector('.tree-root') as Element) =>
    [...list.querySelectorAll(':scope > li')].map((li) => li.querySelector('.tree-label')?.textContent ?? li.className);
  return { panel, host, disk, ui, opened, tree, row, labels };
}

beforeEach(async () => {
  await setLocale('en');
});

afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe('path rules', () => {
  it.each([
    ['C:\\proj\\src', '\\'],
    ['/home/u/proj', '/'],
    ['name', '/'],
  ])('the separator of %s is %s', (path, separator) => {
    expect(separatorOf(path)).toBe(separator);
  });

  it.each([
    ['C:\\proj\\', 'a.txt', 'C:\\proj\\a.txt'],
    ['/home/u/proj//', 'src', '/home/u/proj/src'],
    ['C:\\proj', 'b', 'C:\\proj\\b'],
  ])('join %s and %s', (folder, name, joined) => {
    expect(joinPath(folder, name)).toBe(joined);
  });

  it.each([
    ['C:\\proj\\src\\a.ts', 'C:\\proj\\src'],
    ['/home/u/proj/src/', '/home/u/proj'],
    ['lonely', 'lonely'],
    ['C:\\proj/mixed\\x', 'C:\\proj/mixed'],
  ])('the parent of %s is %s', (path, parent) => {
    expect(parentPath(path)).toBe(parent);
  });

  it.each([
    ['C:\\Proj\\Src\\', 'c:\\proj\\src'],
    ['/Home/U/', '/home/u'],
  ])('the key of %s is %s', (path, key) => {
    expect(pathKey(path)).toBe(key);
  });

  it.each([
    ['C:\\proj', 'c:\\PROJ\\src', true],
    ['C:\\proj', 'C:\\proj', true],
    ['C:\\proj', 'C:\\project', false],
    ['/p/a', '/p/a/b/c', true],
    ['/p/a', '/p', false],
  ])('%s holds %s: %s', (a, b, inside) => {
    expect(isInside(a, b)).toBe(inside);
  });

  it('child keys tell folders from files and ignore case', () => {
    expect(childKey({ path: 'C:\\P\\Src', is_dir: true })).toBe('d:c:\\p\\src');
    expect(childKey({ path: 'C:\\P\\Src', is_dir: false })).toBe('f:c:\\p\\src');
  });

  it.each([
    ['C:\\proj', 'C:\\proj\\a.txt', 'a.txt'],
    ['C:\\proj\\', 'c:\\PROJ\\src\\b.ts', 'src\\b.ts'],
    ['/p', '/p/x/y', 'x/y'],
    ['C:\\proj', 'D:\\other\\c.txt', 'D:\\other\\c.txt'],
    // A sibling whose name starts with the root's name is outside it.
    ['/p/app', '/p/app2/x', '/p/app2/x'],
    ['C:\\proj', 'C:\\Project\\a.txt', 'C:\\Project\\a.txt'],
    ['/p/app/', '/p/app', ''],
    ['C:\\', 'c:\\x\\y', 'x\\y'],
  ])('relative to %s, %s is %s', (root, path, relative) => {
    expect(relativePath(root, path)).toBe(relative);
  });
});

describe('move rules', () => {
  it.each([
    [{ path: '/p/a/f.txt', is_dir: false }, '/p/a', false, 'its own folder'],
    [{ path: '/p/a/f.txt', is_dir: false }, '/p/b', true, 'another folder'],
    [{ path: '/p/a', is_dir: true }, '/p/a', false, 'a folder onto itself'],
    [{ path: '/p/a', is_dir: true }, '/p/a/sub/deeper', false, 'a folder into its own subfolder'],
    [{ path: '/p/a', is_dir: true }, '/p/ab', true, 'a folder into a sibling sharing its prefix'],
    [{ path: '/p/a/sub', is_dir: true }, '/p', true, 'a folder up to the root'],
    [{ path: '/p/x', is_dir: false }, '/P', false, 'a root file onto the root, in other letter case'],
  ])('%o into %s: %s (%s)', (entry, folder, allowed) => {
    expect(canMove(entry, folder)).toBe(allowed);
  });
});

describe('reload delay', () => {
  it.each([
    [1000, 1000, 400],
    [2700, 1000, 300],
    [3000, 1000, 0],
    [5000, 1000, 0],
  ])('at %i with the first change at %i waits %i ms', (now, first, delay) => {
    expect(reloadDelay(now, first)).toBe(delay);
  });
});

describe('file tree', () => {
  it('lists the root at creation, folders first, and opens folders lazily', async () => {
    const t = setup({ '/p': [['src', true], ['node_modules', true], ['b.txt', false]], '/p/src': [['a.ts', false]] });
    await settle();
    expect(t.labels()).toEqual(['src', 'node_modules', 'b.txt']);
    expect(t.row('/p/node_modules').classList.contains('tree-noisy')).toBe(true);
    expect(t.disk.reads('/p/src')).toBe(0);
    t.row('/p/src').click();
    await settle();
    expect(t.disk.reads('/p/src')).toBe(1);
    expect(t.row('/p/src').querySelector('.tree-tw')!.textContent).toBe('▾');
    t.row('/p/src/a.ts').click();
    expect(t.opened).toEqual(['/p/src/a.ts']);
    expect(t.row('/p/src/a.ts').classList.contains('active')).toBe(true);
  });

  it('shows a folder that cannot be read as an error line, and keeps rows when a reload fails', async () => {
    const t = setup({ '/p': [['gone', true], ['a', true]], '/p/a': [['x', false]] });
    await settle();
    t.row('/p/gone').click();
    await settle();
    expect(t.host.querySelector('.tree-error')!.textContent).toContain('no such folder /p/gone');
    t.row('/p/a').click();
    await settle();
    t.disk.folders.delete('/p/a');
    t.tree.refresh();
    await settle();
    expect(t.row('/p/a/x')).not.toBeNull();
  });

  it('reconciles a reload by key: rows, open folders and their contents stay', async () => {
    vi.useFakeTimers();
    const t = setup({ '/p': [['src', true], ['b.txt', false]], '/p/src': [['a.ts', false]] });
    await settle();
    t.row('/p/src').click();
    await settle();
    const srcItem = t.row('/p/src').parentElement;
    t.disk.set('/p', [['docs', true], ['src', true], ['c.txt', false]]);
    t.tree.notifyChanged(['/p/']);
    await vi.advanceTimersByTimeAsync(400);
    expect(t.labels()).toEqual(['docs', 'src', 'c.txt']);
    expect(t.row('/p/src').parentElement).toBe(srcItem);
    expect(t.row('/p/src/a.ts')).not.toBeNull();
    expect(t.disk.reads('/p/src')).toBe(1);
  });

  it('a steady stream of changes reloads within 2 s of the first, and again 400 ms after the last', async () => {
    vi.useFakeTimers();
    const t = setup({ '/p': [['a.txt', false]] });
    await settle();
    const reloads: number[] = [];
    const start = Date.now();
    const readDir = t.disk.backend.readDir;
    t.disk.backend.readDir = (path, target) => {
      reloads.push(Date.now() - start);
      return readDir(path, target);
    };
    for (let i = 0; i < 30; i++) {
      t.tree.notifyChanged(['/p']);
      await vi.advanceTimersByTimeAsync(100);
    }
    // Events at 0..2900 ms: one reload at the 2 s cap, the next batch capped again at 4 s
    // after its first event (2100 ms), and the last one 400 ms after the final event.
    await vi.advanceTimersByTimeAsync(1000);
    expect(reloads).toEqual([2000, 2900 + 400]);
  });

  it('defers a reload while the pointer is over the panel or a press was recent', async () => {
    vi.useFakeTimers();
    const t = setup({ '/p': [['a.txt', false]] });
    await settle();
    const before = t.disk.reads('/p');
    t.panel.dispatchEvent(new MouseEvent('mouseenter'));
    t.tree.notifyChanged(['/p']);
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.disk.reads('/p')).toBe(before);
    t.panel.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    t.panel.dispatchEvent(new MouseEvent('mouseleave'));
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.disk.reads('/p')).toBe(before);
    await vi.advanceTimersByTimeAsync(500);
    expect(t.disk.reads('/p')).toBe(before + 1);
  });

  it('only marks a closed folder stale and reads it again when it opens', async () => {
    vi.useFakeTimers();
    const t = setup({ '/p': [['src', true]], '/p/src': [['a.ts', false]] });
    await settle();
    t.row('/p/src').click();
    await settle();
    t.row('/p/src').click();
    t.disk.set('/p/src', [['a.ts', false], ['b.ts', false]]);
    t.tree.notifyChanged(['/p/src']);
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.disk.reads('/p/src')).toBe(1);
    t.row('/p/src').click();
    await settle();
    expect(t.disk.reads('/p/src')).toBe(2);
    expect(t.row('/p/src/b.ts')).not.toBeNull();
  });

  it('refresh reloads open folders and leaves closed ones stale', async () => {
    const t = setup({ '/p': [['a', true], ['b', true]], '/p/a': [['inner', true]], '/p/a/inner': [], '/p/b': [] });
    await settle();
    t.row('/p/a').click();
    await settle();
    t.row('/p/a/inner').click();
    await settle();
    t.row('/p/b').click();
    await settle();
    t.row('/p/b').click();
    t.row('/p/a').click(); // closed, but its open child still counts as open
    t.tree.refresh();
    await settle();
    expect([t.disk.reads('/p'), t.disk.reads('/p/a'), t.disk.reads('/p/a/inner'), t.disk.reads('/p/b')]).toEqual([2, 1, 2, 1]);
    t.row('/p/a').click();
    await settle();
    expect(t.disk.reads('/p/a')).toBe(2);
  });

  it('renaming a folder forgets its expanded state', async () => {
    const t = setup({ '/p': [['old', true]], '/p/old': [], '/p/new': [] });
    await settle();
    t.row('/p/old').click();
    await settle();
    t.row('/p/old').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    const menu = t.ui.menus.at(-1)!;
    t.ui.answerWith('new');
    menu.find((item) => item.label === 'Rename')!.action!();
    await settle();
    expect(t.disk.calls).toContain('rename /p/old -> /p/new');
    t.disk.set('/p', [['new', true]]);
    t.tree.refresh();
    await settle();
    // The folder takes its old name again: its row is new and starts closed.
    t.disk.set('/p', [['old', true]]);
    t.tree.refresh();
    await settle();
    expect(t.row('/p/old').querySelector('.tree-tw')!.textContent).toBe('▸');
  });

  it('copies the relative path of a direct child as its name alone', async () => {
    const t = setup({ '/p': [['a.txt', false]] });
    await settle();
    t.row('/p/a.txt').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));
    const menu = t.ui.menus.at(-1)!;
    expect(menu.map((item) => item.label ?? '—')).toEqual(['Rename', 'Delete', '—', 'Reveal in file explorer', 'Copy path', 'Copy relative path']);
    menu.find((item) => item.label === 'Copy relative path')!.action!();
    menu.find((item) => item.label === 'Copy path')!.action!();
    await settle();
    expect(t.disk.calls.filter((c) => c.startsWith('clipboard'))).toEqual(['clipboard a.txt', 'clipboard /p/a.txt']);
  });

  it('creates a file in the base folder and reloads that folder', async () => {
    const t = setup({ '/p': [['src', true]], '/p/src': [] });
    await settle();
    t.row('/p/src').click();
    await settle();
    t.ui.answerWith('new.ts');
    t.disk.set('/p/src', [['new.ts', false]]);
    t.tree.newFile();
    await settle();
    expect(t.disk.calls).toContain('createFile /p/src/new.ts');
    expect(t.row('/p/src/new.ts')).not.toBeNull();
    t.ui.answerWith(null);
    t.tree.newFolder();
    await settle();
    expect(t.disk.calls.some((c) => c.startsWith('createDir'))).toBe(false);
  });

  describe('search', () => {
    function type(t: ReturnType<typeof setup>, text: string) {
      const input = t.host.querySelector('.tree-search-input') as HTMLInputElement;
      input.value = text;
      input.dispatchEvent(new Event('input'));
    }

    it('starts one search 180 ms after the last key', async () => {
      vi.useFakeTimers();
      const t = setup({ '/p': [] });
      await settle();
      type(t, 'a');
      await vi.advanceTimersByTimeAsync(100);
      type(t, 'ab');
      await vi.advanceTimersByTimeAsync(100);
      type(t, ' abc ');
      await vi.advanceTimersByTimeAsync(179);
      expect(t.disk.searches).toHaveLength(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(t.disk.searches.map((s) => s.query)).toEqual(['abc']);
      expect(t.host.querySelector('.tree-results .tree-loading')!.textContent).toBe('Searching…');
    });

    it('drops the answer of a search cleared while it ran, and of an older search', async () => {
      vi.useFakeTimers();
      const t = setup({ '/p': [] });
      await settle();
      type(t, 'one');
      await vi.advanceTimersByTimeAsync(180);
      type(t, '');
      t.disk.searches[0]!.resolve([{ name: 'one.txt', path: '/p/one.txt', is_dir: false }]);
      await settle();
      expect((t.host.querySelector('.tree-results') as HTMLElement).hidden).toBe(true);
      expect(t.host.querySelector('.tree-result')).toBeNull();
      type(t, 'two');
      await vi.advanceTimersByTimeAsync(180);
      type(t, 'three');
      await vi.advanceTimersByTimeAsync(180);
      t.disk.searches[2]!.resolve([{ name: 'three.md', path: '/p/d/three.md', is_dir: false }]);
      await settle();
      t.disk.searches[1]!.resolve([{ name: 'two.md', path: '/p/two.md', is_dir: false }]);
      await settle();
      const results = [...t.host.querySelectorAll('.tree-result')];
      expect(results.map((r) => r.querySelector('.tree-label')!.innerHTML)).toEqual(['<mark>three</mark>.md']);
      expect(results[0]!.querySelector('.tree-result-dir')!.textContent).toBe('d');
      (results[0] as HTMLElement).click();
      expect(t.opened).toEqual(['/p/d/three.md']);
    });

    it('marks an answer of 500 results as capped, and an empty one as without results', async () => {
      vi.useFakeTimers();
      const t = setup({ '/p': [] });
      await settle();
      type(t, 'x');
      await vi.advanceTimersByTimeAsync(180);
      t.disk.searches[0]!.resolve(Array.from({ length: 500 }, (_, i) => ({ name: `x${i}`, path: `/p/x${i}`, is_dir: false })));
      await settle();
      const lines = t.host.querySelector('.tree-results')!.children;
      expect(lines[0]!.className).toBe('tree-cap');
      expect(lines[0]!.textContent).toBe('First 500 results (refine your search)');
      expect(lines).toHaveLength(501);
      type(t, 'y');
      await vi.advanceTimersByTimeAsync(180);
      t.disk.searches[1]!.resolve([]);
      await settle();
      expect(t.host.querySelector('.tree-results .tree-empty')!.textContent).toBe('No results');
    });

    it('reveals a folder result in the tree and makes it the base folder', async () => {
      vi.useFakeTimers();
      const t = setup({ '/p': [['a', true]], '/p/a': [['b', true]], '/p/a/b': [] });
      await settle();
      type(t, 'b');
      await vi.advanceTimersByTimeAsync(180);
      t.disk.searches[0]!.resolve([{ name: 'b', path: '/p/a/b', is_dir: true }]);
      await settle();
      (t.host.querySelector('.tree-result') as HTMLElement).click();
      await settle();
      expect((t.host.querySelector('.tree-results') as HTMLElement).hidden).toBe(true);
      expect(t.row('/p/a/b').classList.contains('active')).toBe(true);
      expect(t.row('/p/a').querySelector('.tree-tw')!.textContent).toBe('▾');
      t.ui.answerWith('n.txt');
      t.tree.newFile();
      await settle();
      expect(t.disk.calls).toContain('createFile /p/a/b/n.txt');
    });
  });

  describe('drag and drop', () => {
    function dragEvent(type: string) {
      return new Event(type, { bubbles: true, cancelable: true });
    }

    it('refuses a folder onto its own subfolder and an entry onto its own folder', async () => {
      const t = setup({ '/p': [['a', true], ['f.txt', false]], '/p/a': [['sub', true]], '/p/a/sub': [] });
      await settle();
      t.row('/p/a').click();
      await settle();
      t.row('/p/a').dispatchEvent(dragEvent('dragstart'));
      const over = dragEvent('dragover');
      t.row('/p/a/sub').dispatchEvent(over);
      expect(over.defaultPrevented).toBe(false);
      t.row('/p/a').dispatchEvent(dragEvent('dragend'));
      t.row('/p/f.txt').dispatchEvent(dragEvent('dragstart'));
      const onOwnFolder = dragEvent('dragover');
      t.host.querySelector('.tree-root')!.dispatchEvent(onOwnFolder);
      expect(onOwnFolder.defaultPrevented).toBe(false);
    });

    it('moves an entry dropped on a file row into that file\'s folder', async () => {
      const t = setup({ '/p': [['a', true], ['f.txt', false]], '/p/a': [['g.txt', false]] });
      await settle();
      t.row('/p/a').click();
      await settle();
      t.row('/p/f.txt').dispatchEvent(dragEvent('dragstart'));
      const over = dragEvent('dragover');
      t.row('/p/a/g.txt').dispatchEvent(over);
      expect(over.defaultPrevented).toBe(true);
      expect(t.row('/p/a/g.txt').classList.contains('drop-target')).toBe(true);
      t.row('/p/a/g.txt').dispatchEvent(dragEvent('drop'));
      await settle();
      expect(t.disk.calls).toContain('rename /p/f.txt -> /p/a/f.txt');
    });

    it('opens a closed folder hovered for 600 ms during a drag', async () => {
      vi.useFakeTimers();
      const t = setup({ '/p': [['a', true], ['f.txt', false]], '/p/a': [] });
      await settle();
      t.row('/p/f.txt').dispatchEvent(dragEvent('dragstart'));
      t.row('/p/a').dispatchEvent(dragEvent('dragover'));
      await vi.advanceTimersByTimeAsync(599);
      expect(t.disk.reads('/p/a')).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(t.disk.reads('/p/a')).toBe(1);
      expect(t.row('/p/a').querySelector('.tree-tw')!.textContent).toBe('▾');
    });

    it('keeps counting while the pointer moves over the same folder, and starts again on another', async () => {
      vi.useFakeTimers();
      const t = setup({ '/p': [['a', true], ['b', true], ['f.txt', false]], '/p/a': [], '/p/b': [] });
      await settle();
      t.row('/p/f.txt').dispatchEvent(dragEvent('dragstart'));
      // "dragover" repeats every 50 ms while the pointer moves; crossing onto the row's own
      // label is not leaving the row.
      const label = t.row('/p/a').querySelector('.tree-label')!;
      for (let elapsed = 0; elapsed < 600; elapsed += 50) {
        t.row('/p/a').dispatchEvent(dragEvent('dragover'));
        if (elapsed === 200) t.row('/p/a').dispatchEvent(new MouseEvent('dragleave', { bubbles: true, relatedTarget: label }));
        await vi.advanceTimersByTimeAsync(50);
      }
      expect(t.disk.reads('/p/a')).toBe(1);
      // Another folder waits its own 600 ms, from the move onto it.
      for (let elapsed = 0; elapsed < 550; elapsed += 50) {
        t.row('/p/b').dispatchEvent(dragEvent('dragover'));
        await vi.advanceTimersByTimeAsync(50);
      }
      expect(t.disk.reads('/p/b')).toBe(0);
      await vi.advanceTimersByTimeAsync(50);
      expect(t.disk.reads('/p/b')).toBe(1);
    });

    it('forgets the wait when the pointer leaves the folder', async () => {
      vi.useFakeTimers();
      const t = setup({ '/p': [['a', true], ['f.txt', false]], '/p/a': [] });
      await settle();
      t.row('/p/f.txt').dispatchEvent(dragEvent('dragstart'));
      t.row('/p/a').dispatchEvent(dragEvent('dragover'));
      await vi.advanceTimersByTimeAsync(400);
      t.row('/p/a').dispatchEvent(new MouseEvent('dragleave', { bubbles: true, relatedTarget: t.host }));
      await vi.advanceTimersByTimeAsync(400);
      expect(t.disk.reads('/p/a')).toBe(0);
      expect(t.row('/p/a').classList.contains('drop-target')).toBe(false);
      // Back over it, the wait starts from the return.
      t.row('/p/a').dispatchEvent(dragEvent('dragover'));
      await vi.advanceTimersByTimeAsync(599);
      expect(t.disk.reads('/p/a')).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      expect(t.disk.reads('/p/a')).toBe(1);
    });
  });

  it('leaves nothing behind once disposed', async () => {
    const globals = trackGlobalListeners();
    const t = setup({ '/p': [['a.txt', false]] });
    await settle();
    t.tree.notifyChanged(['/p']);
    t.tree.dispose();
    expectLeftNothing(t.host, globals);
  });
});
