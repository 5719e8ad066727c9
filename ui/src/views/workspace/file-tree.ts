// The explorer of a project: folders read lazily as they open, a name search over the whole
// project, context menus with the file operations, moves by drag and drop, and a batched
// reload of the folders the back end reports as changed. Every disk access goes through the
// workspace file commands with the project's target, so local and WSL projects behave alike.

import { api, escapeHtml, localTarget, type Target } from '../../shared/api.ts';
import {
  confirmDialog as realConfirm,
  promptText as realPrompt,
  showContextMenu as realMenu,
  type ContextMenuItem,
} from '../../shared/dialogs.ts';
import { translate, translateError } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, disposable, type Component } from '../../shared/lifetime.ts';
import './file-tree.css';

/** One entry of a folder listing or a search answer. */
export interface FileEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

/** The commands the tree runs; tests pass fakes. */
export interface FileTreeBackend {
  readDir(path: string, target: Target): Promise<unknown>;
  searchFiles(root: string, query: string, max: number, target: Target): Promise<unknown>;
  createFile(path: string, target: Target): Promise<unknown>;
  createDir(path: string, target: Target): Promise<unknown>;
  renamePath(from: string, to: string, target: Target): Promise<unknown>;
  trashPath(path: string, target: Target): Promise<unknown>;
  revealInExplorer(path: string): Promise<unknown>;
  clipboardSetText(text: string): Promise<unknown>;
}

/** The dialogs the tree asks through; tests pass fakes. */
export interface FileTreeDialogs {
  promptText: typeof realPrompt;
  confirmDialog: typeof realConfirm;
  showContextMenu: typeof realMenu;
}

export interface FileTreeOptions {
  target?: Target;
  onOpenFile?: (path: string) => void;
  backend?: FileTreeBackend;
  dialogs?: FileTreeDialogs;
}

export interface FileTree extends Component {
  refresh(): void;
  notifyChanged(folders: readonly string[]): void;
  newFile(): void;
  newFolder(): void;
}

/** The most results one search asks for; an answer this long is shown as capped. */
export const SEARCH_LIMIT = 500;
/** Quiet time after the last key before a search starts. */
export const SEARCH_DEBOUNCE_MS = 180;
/** Quiet time after the last change report before the changed folders are read again. */
export const RELOAD_DELAY_MS = 400;
/** Longest wait between the first change report of a batch and its reload. */
export const RELOAD_CAP_MS = 2000;
/** Retry delay of a reload that found the user busy in the panel. */
export const RELOAD_RETRY_MS = 500;
/** How long a click or key press in the panel counts as the user working there. */
export const RECENT_PRESS_MS = 1200;
/** Hover time over a closed folder during a drag before it opens. */
export const DRAG_OPEN_MS = 600;

const NOISY_FOLDERS = new Set(['node_modules', '.git', 'target', 'dist']);

// ---- path rules -------------------------------------------------------------------------

/** A backslash when the path holds one, else a slash. */
export function separatorOf(path: string): string {
  return path.includes('\\') ? '\\' : '/';
}

function trimSeparators(path: string): string {
  return path.replace(/[\\/]+$/, '');
}

/** `name` inside `folder`, with the folder's own separator. */
export function joinPath(folder: string, name: string): string {
  return `${trimSeparators(folder)}${separatorOf(folder)}${name}`;
}

/** The folder holding `path`; a path without any separator is its own parent. */
export function parentPath(path: string): string {
  const trimmed = trimSeparators(path);
  const cut = Math.max(trimmed.lastIndexOf('\\'), trimmed.lastIndexOf('/'));
  return cut < 0 ? trimmed : trimmed.slice(0, cut);
}

/** The comparison form of a path: no trailing separators, lower case. */
export function pathKey(path: string): string {
  return trimSeparators(path).toLowerCase();
}

/** Whether `b` is `a` or lies somewhere below it. */
export function isInside(a: string, b: string): boolean {
  const ka = pathKey(a);
  const kb = pathKey(b);
  return kb === ka || kb.startsWith(`${ka}\\`) || kb.startsWith(`${ka}/`);
}

/** The reconcile key of a folder listing's entry. */
export function childKey(entry: { path: string; is_dir: boolean }): string {
  return `${entry.is_dir ? 'd:' : 'f:'}${pathKey(entry.path)}`;
}

/** `path` relative to `root` when it is the root or lies under it (whole components compared,
 *  ignoring case), else unchanged: the root /p/app does not hold /p/app2. */
export function relativePath(root: string, path: string): string {
  if (!isInside(root, path)) return path;
  return path.slice(trimSeparators(root).length).replace(/^[\\/]+/, '');
}

/** The folder a drop on a row lands in: the folder itself, or a file's folder. */
export function dropFolderOf(entry: { path: string; is_dir: boolean }): string {
  return entry.is_dir ? entry.path : parentPath(entry.path);
}

/** Whether the dragged entry may move into `dropFolder`: not where it already is, and a
 *  folder never into itself or below itself. */
export function canMove(dragged: { path: string; is_dir: boolean }, dropFolder: string): boolean {
  if (pathKey(parentPath(dragged.path)) === pathKey(dropFolder)) return false;
  if (dragged.is_dir && isInside(dragged.path, dropFolder)) return false;
  return true;
}

/** The reload delay of a batch whose first change came at `firstAt`: the quiet time, cut so
 *  the batch runs no later than the cap after its first change, never negative. */
export function reloadDelay(now: number, firstAt: number): number {
  return Math.max(0, Math.min(RELOAD_DELAY_MS, firstAt + RELOAD_CAP_MS - now));
}

function toEntries(value: unknown): FileEntry[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (item): item is FileEntry =>
      typeof item === 'object' && item !== null && typeof item.name === 'string' && typeof item.path === 'string',
  ).map((item) => ({ name: item.name, path: item.path, is_dir: item.is_dir === true }));
}

// ---- the tree ---------------------------------------------------------------------------

interface FolderNode {
  path: string;
  list: HTMLUListElement;
  loaded: boolean;
  stale: boolean;
  seq: number;
  /** Opens the folder's row (absent for the root, which is always open). */
  open?: () => Promise<void>;
  row?: HTMLElement;
}

const defaultBackend: FileTreeBackend = {
  readDir: (path, target) => api.readDir(path, target),
  searchFiles: (root, query, max, target) => api.searchFiles(root, query, max, target),
  createFile: (path, target) => api.createFile(path, target),
  createDir: (path, target) => api.createDir(path, target),
  renamePath: (from, to, target) => api.renamePath(from, to, target),
  trashPath: (path, target) => api.trashPath(path, target),
  revealInExplorer: (path) => api.revealInExplorer(path),
  clipboardSetText: (text) => api.clipboardSetText(text),
};

const defaultDialogs: FileTreeDialogs = {
  promptText: realPrompt,
  confirmDialog: realConfirm,
  showContextMenu: realMenu,
};

/** Fills `host` with the tree of the project at `rootPath`. */
export function createFileTree(host: HTMLElement, rootPath: string, options: FileTreeOptions = {}): FileTree {
  const target = options.target ?? localTarget;
  const backend = options.backend ?? defaultBackend;
  const dialogs = options.dialogs ?? defaultDialogs;
  const onOpenFile = options.onOpenFile ?? (() => {});
  const bag = new DisposableBag();

  host.replaceChildren();
  host.innerHTML =
    '<div class="tree-search"><input type="search" class="tree-search-input" spellcheck="false"></div>' +
    '<ul class="tree-root"></ul><ul class="tree-root tree-results" hidden></ul>';
  bag.add(disposable(() => host.replaceChildren()));
  const searchInput = host.querySelector('.tree-search-input') as HTMLInputElement;
  const treeList = host.querySelector('.tree-root:not(.tree-results)') as HTMLUListElement;
  const resultsList = host.querySelector('.tree-results') as HTMLUListElement;
  const panel = (host.closest('.panel') as HTMLElement | null) ?? host;

  const nodes = new Map<string, FolderNode>();
  const expanded = new Set<string>();
  const rootNode: FolderNode = { path: rootPath, list: treeList, loaded: false, stale: false, seq: 0 };
  nodes.set(pathKey(rootPath), rootNode);
  let baseFolder = rootPath;
  let drag: FileEntry | null = null;
  let dragOpenTimer: ReturnType<typeof setTimeout> | null = null;
  // The row the pointer is over during a drag: "dragover" repeats while the pointer moves, and
  // only a move onto another row starts the auto-open wait again.
  let dragOverRow: HTMLElement | null = null;
  let searchTimer: ReturnType<typeof setTimeout> | null = null;
  let searchSeq = 0;
  const pending = new Set<string>();
  let batchTimer: ReturnType<typeof setTimeout> | null = null;
  let firstPendingAt: number | null = null;
  let lastPressAt = -Infinity;
  let pointerOver = false;
  bag.add(
    disposable(() => {
      for (const timer of [dragOpenTimer, searchTimer, batchTimer]) if (timer !== null) clearTimeout(timer);
    }),
  );

  function inPage(node: FolderNode): boolean {
    return host.contains(node.list);
  }

  function isClosed(node: FolderNode): boolean {
    return node !== rootNode && node.list.hidden;
  }

  function statusLine(kind: string, text: string): HTMLLIElement {
    const li = document.createElement('li');
    li.className = kind;
    li.textContent = text;
    return li;
  }

  function select(row: HTMLElement | null): void {
    for (const active of Array.from(host.querySelectorAll('.tree-row.active'))) active.classList.remove('active');
    row?.classList.add('active');
  }

  async function showError(error: unknown): Promise<void> {
    await dialogs.confirmDialog({
      title: translate('common.error'),
      message: translateError(error),
      okLabel: translate('common.ok'),
    });
  }

  // -- loading and reconciling --

  async function loadNode(node: FolderNode): Promise<void> {
    const first = !node.loaded;
    if (first) node.list.replaceChildren(statusLine('tree-loading', '…'));
    const seq = ++node.seq;
    let answer: unknown;
    try {
      answer = await backend.readDir(node.path, target);
    } catch (error) {
      if (first && seq === node.seq) node.list.replaceChildren(statusLine('tree-error', translateError(error)));
      return;
    }
    if (seq !== node.seq || bag.disposed) return;
    node.loaded = true;
    node.stale = false;
    reconcile(node.list, toEntries(answer));
  }

  function reconcile(list: HTMLUListElement, entries: FileEntry[]): void {
    const existing = new Map<string, HTMLLIElement>();
    for (const child of Array.from(list.children)) {
      const key = (child as HTMLElement).dataset.key;
      if (key) existing.set(key, child as HTMLLIElement);
    }
    entries.forEach((entry, index) => {
      const key = childKey(entry);
      let li = existing.get(key);
      if (li) {
        existing.delete(key);
        refreshRow(li, entry);
      } else {
        li = entry.is_dir ? folderItem(entry) : fileItem(entry);
      }
      if (list.children[index] !== li) list.insertBefore(li, list.children[index] ?? null);
    });
    while (list.children.length > entries.length) removeItem(list.lastElementChild as HTMLElement);
  }

  function removeItem(li: HTMLElement): void {
    for (const [key, node] of nodes) if (li.contains(node.list)) nodes.delete(key);
    li.remove();
  }

  /** Keeps a reused row in step with the entry's exact spelling (the key ignores case). */
  function refreshRow(li: HTMLLIElement, entry: FileEntry): void {
    const row = li.querySelector(':scope > .tree-row') as HTMLElement;
    if (row.dataset.path === entry.path) return;
    row.dataset.path = entry.path;
    (row.querySelector('.tree-label') as HTMLElement).textContent = entry.name;
    const node = nodes.get(pathKey(entry.path));
    if (node) node.path = entry.path;
  }

  function makeRow(entry: FileEntry): HTMLElement {
    const row = document.createElement('div');
    row.className = entry.is_dir ? 'tree-row' : 'tree-row tree-file';
    if (entry.is_dir && NOISY_FOLDERS.has(entry.name)) row.classList.add('tree-noisy');
    row.dataset.path = entry.path;
    row.draggable = true;
    row.innerHTML =
      `<span class="tree-tw">${entry.is_dir ? '▸' : ''}</span>` +
      `<span class="tree-ico${entry.is_dir ? ' tree-ico-dir' : ''}">${icon(entry.is_dir ? 'folder' : 'file', 13)}</span>` +
      `<span class="tree-label">${escapeHtml(entry.name)}</span>`;
    attachDrag(row, () => ({ name: currentName(row, entry), path: row.dataset.path ?? entry.path, is_dir: entry.is_dir }));
    return row;
  }

  function currentName(row: HTMLElement, entry: FileEntry): string {
    return row.querySelector('.tree-label')?.textContent ?? entry.name;
  }

  function folderItem(entry: FileEntry): HTMLLIElement {
    const li = document.createElement('li');
    li.className = 'tree-item';
    li.dataset.key = childKey(entry);
    const row = makeRow(entry);
    const list = document.createElement('ul');
    list.className = 'tree-children';
    list.hidden = true;
    li.append(row, list);
    const twisty = row.querySelector('.tree-tw') as HTMLElement;
    const node: FolderNode = { path: entry.path, list, loaded: false, stale: false, seq: 0, row };
    const open = async (): Promise<void> => {
      list.hidden = false;
      twisty.textContent = '▾';
      expanded.add(node.path);
      if (!node.loaded || node.stale) await loadNode(node);
    };
    const close = (): void => {
      list.hidden = true;
      twisty.textContent = '▸';
      expanded.delete(node.path);
    };
    node.open = open;
    nodes.set(pathKey(entry.path), node);
    row.addEventListener('click', () => {
      baseFolder = node.path;
      select(row);
      if (list.hidden) void open();
      else close();
    });
    row.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      const here = node.path;
      dialogs.showContextMenu(event.clientX, event.clientY, [
        { label: translate('tree.menu.newFile'), action: () => void createIn(here, false) },
        { label: translate('tree.menu.newFolder'), action: () => void createIn(here, true) },
        { label: translate('tree.menu.rename'), action: () => void rename(here, currentName(row, entry)) },
        { label: translate('tree.menu.delete'), danger: true, action: () => void trash(here, currentName(row, entry)) },
        { separator: true },
        ...pathItems(here),
      ]);
    });
    if (expanded.has(entry.path)) void open();
    return li;
  }

  function fileItem(entry: FileEntry): HTMLLIElement {
    const li = document.createElement('li');
    li.className = 'tree-item';
    li.dataset.key = childKey(entry);
    const row = makeRow(entry);
    li.append(row);
    row.addEventListener('click', () => {
      const path = row.dataset.path ?? entry.path;
      baseFolder = parentPath(path);
      select(row);
      onOpenFile(path);
    });
    row.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      const path = row.dataset.path ?? entry.path;
      dialogs.showContextMenu(event.clientX, event.clientY, [
        { label: translate('tree.menu.rename'), action: () => void rename(path, currentName(row, entry)) },
        { label: translate('tree.menu.delete'), danger: true, action: () => void trash(path, currentName(row, entry)) },
        { separator: true },
        ...pathItems(path),
      ]);
    });
    return li;
  }

  function pathItems(path: string): ContextMenuItem[] {
    const run = (work: () => Promise<unknown>) => (): void => {
      work().catch((error: unknown) => void showError(error));
    };
    return [
      { label: translate('tree.menu.reveal'), action: run(() => backend.revealInExplorer(path)) },
      { label: translate('tree.menu.copyPath'), action: run(() => backend.clipboardSetText(path)) },
      {
        label: translate('tree.menu.copyRelPath'),
        action: run(() => backend.clipboardSetText(relativePath(rootPath, path))),
      },
    ];
  }

  // -- folder operations --

  function reloadFolder(path: string): Promise<void> {
    const node = nodes.get(pathKey(path));
    return node && inPage(node) ? loadNode(node) : Promise.resolve();
  }

  /** Opens every folder from the root down to `path`, reading those not read yet. */
  async function reveal(path: string): Promise<FolderNode | undefined> {
    await loadNode(rootNode);
    const rootKey = pathKey(rootPath);
    const chain: string[] = [];
    let current = trimSeparators(path);
    for (let step = 0; step < 100 && pathKey(current) !== rootKey; step++) {
      chain.unshift(current);
      const parent = parentPath(current);
      if (parent === current) break;
      current = parent;
    }
    let node: FolderNode | undefined = rootNode;
    for (const folder of chain) {
      node = nodes.get(pathKey(folder));
      if (!node) return undefined;
      await node.open?.();
    }
    return node;
  }

  async function createIn(folder: string, isDir: boolean): Promise<void> {
    const name = await dialogs.promptText({
      title: translate(isDir ? 'tree.menu.newFolder' : 'tree.menu.newFile'),
      placeholder: translate(isDir ? 'tree.prompt.folderPlaceholder' : 'tree.prompt.filePlaceholder'),
      okLabel: translate('common.create'),
    });
    if (!name) return;
    try {
      const path = joinPath(folder, name);
      await (isDir ? backend.createDir(path, target) : backend.createFile(path, target));
    } catch (error) {
      await showError(error);
      return;
    }
    const node = await reveal(folder);
    if (node && inPage(node)) await loadNode(node);
    else refresh();
  }

  async function rename(path: string, name: string): Promise<void> {
    const next = await dialogs.promptText({
      title: translate('tree.menu.rename'),
      value: name,
      okLabel: translate('tree.menu.rename'),
    });
    if (!next || next === name) return;
    const parent = parentPath(path);
    try {
      await backend.renamePath(path, joinPath(parent, next), target);
    } catch (error) {
      await showError(error);
      return;
    }
    expanded.delete(path);
    await reloadFolder(parent);
  }

  async function trash(path: string, name: string): Promise<void> {
    const confirmed = await dialogs.confirmDialog({
      title: translate('tree.confirmDelete.title', { name }),
      message: translate('tree.confirmDelete.message'),
      okLabel: translate('tree.menu.delete'),
      danger: true,
    });
    if (!confirmed) return;
    try {
      await backend.trashPath(path, target);
    } catch (error) {
      await showError(error);
      return;
    }
    expanded.delete(path);
    await reloadFolder(parentPath(path));
  }

  function refresh(): void {
    for (const node of Array.from(nodes.values())) {
      if (!inPage(node)) continue;
      if (node !== rootNode && (isClosed(node) || !node.loaded)) {
        if (node.loaded) node.stale = true;
      } else {
        void loadNode(node);
      }
    }
  }

  // -- batched reload on change --

  function busy(): boolean {
    return drag !== null || !resultsList.hidden || Date.now() - lastPressAt < RECENT_PRESS_MS || pointerOver;
  }

  function startBatchTimer(): void {
    if (batchTimer !== null) clearTimeout(batchTimer);
    batchTimer = setTimeout(runBatch, reloadDelay(Date.now(), firstPendingAt ?? Date.now()));
  }

  function runBatch(): void {
    batchTimer = null;
    if (busy()) {
      batchTimer = setTimeout(runBatch, RELOAD_RETRY_MS);
      return;
    }
    const keys = [...pending];
    pending.clear();
    firstPendingAt = null;
    for (const key of keys) {
      const node = nodes.get(key);
      if (node && inPage(node)) void loadNode(node);
    }
  }

  function notifyChanged(folders: readonly string[]): void {
    let added = false;
    for (const folder of folders) {
      if (typeof folder !== 'string') continue;
      const key = pathKey(folder);
      const node = nodes.get(key);
      if (!node || !inPage(node)) continue;
      if (node !== rootNode && (isClosed(node) || !node.loaded)) {
        if (node.loaded) node.stale = true;
        continue;
      }
      pending.add(key);
      added = true;
    }
    if (!added) return;
    if (firstPendingAt === null) firstPendingAt = Date.now();
    startBatchTimer();
  }

  bag.listen(panel, 'mousedown', () => {
    lastPressAt = Date.now();
  });
  bag.listen(panel, 'keydown', () => {
    lastPressAt = Date.now();
  });
  bag.listen(panel, 'mouseenter', () => {
    pointerOver = true;
  });
  bag.listen(panel, 'mouseleave', () => {
    pointerOver = false;
    if (pending.size > 0 && batchTimer === null) startBatchTimer();
  });

  // -- drag and drop --

  function clearDropMarks(): void {
    for (const marked of Array.from(host.querySelectorAll('.drop-target'))) marked.classList.remove('drop-target');
  }

  function cancelDragOpen(): void {
    if (dragOpenTimer !== null) clearTimeout(dragOpenTimer);
    dragOpenTimer = null;
    dragOverRow = null;
  }

  async function move(entry: FileEntry, dropFolder: string): Promise<void> {
    try {
      await backend.renamePath(entry.path, joinPath(dropFolder, entry.name), target);
    } catch (error) {
      await showError(error);
      return;
    }
    await reloadFolder(parentPath(entry.path));
    const node = await reveal(dropFolder);
    if (node && inPage(node)) await loadNode(node);
  }

  function attachDrag(row: HTMLElement, entryOf: () => FileEntry): void {
    row.addEventListener('dragstart', (event) => {
      drag = entryOf();
      if (event.dataTransfer) {
        event.dataTransfer.effectAllowed = 'move';
        event.dataTransfer.setData('text/plain', drag.path);
      }
      row.classList.add('dragging');
    });
    row.addEventListener('dragend', () => {
      drag = null;
      row.classList.remove('dragging');
      clearDropMarks();
      cancelDragOpen();
    });
    row.addEventListener('dragover', (event) => {
      const here = entryOf();
      if (!drag || !canMove(drag, dropFolderOf(here))) return;
      event.preventDefault();
      event.stopPropagation();
      if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
      if (!row.classList.contains('drop-target')) {
        clearDropMarks();
        row.classList.add('drop-target');
      }
      if (dragOverRow === row) return;
      cancelDragOpen();
      dragOverRow = row;
      if (here.is_dir) {
        dragOpenTimer = setTimeout(() => {
          dragOpenTimer = null;
          const node = nodes.get(pathKey(here.path));
          if (node && node.list.hidden) void node.open?.();
        }, DRAG_OPEN_MS);
      }
    });
    row.addEventListener('dragleave', (event) => {
      // Passing from the row onto its own label or icon is not leaving it.
      if (event.relatedTarget instanceof Node && row.contains(event.relatedTarget)) return;
      if (dragOverRow === row) cancelDragOpen();
      row.classList.remove('drop-target');
    });
    row.addEventListener('drop', (event) => {
      const here = entryOf();
      const dragged = drag;
      if (!dragged || !canMove(dragged, dropFolderOf(here))) return;
      event.preventDefault();
      event.stopPropagation();
      clearDropMarks();
      cancelDragOpen();
      void move(dragged, dropFolderOf(here));
    });
  }

  bag.listen(treeList, 'dragover', (event) => {
    if (event.target !== treeList || !drag || !canMove(drag, rootPath)) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'move';
  });
  bag.listen(treeList, 'drop', (event) => {
    if (event.target !== treeList || !drag || !canMove(drag, rootPath)) return;
    event.preventDefault();
    const dragged = drag;
    clearDropMarks();
    void move(dragged, rootPath);
  });

  // -- search --

  function showTree(): void {
    resultsList.hidden = true;
    resultsList.replaceChildren();
    treeList.hidden = false;
  }

  function clearSearch(): void {
    if (searchTimer !== null) clearTimeout(searchTimer);
    searchTimer = null;
    searchInput.value = '';
    searchSeq++;
    showTree();
  }

  async function runSearch(query: string): Promise<void> {
    const seq = ++searchSeq;
    treeList.hidden = true;
    resultsList.hidden = false;
    resultsList.replaceChildren(statusLine('tree-loading', translate('tree.searching')));
    let answer: unknown;
    try {
      answer = await backend.searchFiles(rootPath, query, SEARCH_LIMIT, target);
    } catch (error) {
      if (seq === searchSeq && !bag.disposed) resultsList.replaceChildren(statusLine('tree-error', translateError(error)));
      return;
    }
    if (seq !== searchSeq || bag.disposed) return;
    const results = toEntries(answer);
    const lines: HTMLElement[] = [];
    if (results.length === 0) lines.push(statusLine('tree-empty', translate('tree.noResults')));
    if (results.length >= SEARCH_LIMIT)
      lines.push(statusLine('tree-cap', translate('tree.cappedResults', { count: results.length })));
    for (const result of results) lines.push(resultItem(result, query));
    resultsList.replaceChildren(...lines);
  }

  function markedName(name: string, query: string): string {
    const at = name.toLowerCase().indexOf(query.toLowerCase());
    if (at < 0 || query === '') return escapeHtml(name);
    return (
      escapeHtml(name.slice(0, at)) +
      `<mark>${escapeHtml(name.slice(at, at + query.length))}</mark>` +
      escapeHtml(name.slice(at + query.length))
    );
  }

  function resultItem(entry: FileEntry, query: string): HTMLLIElement {
    const li = document.createElement('li');
    li.className = 'tree-item';
    const row = document.createElement('div');
    row.className = entry.is_dir ? 'tree-row tree-result' : 'tree-row tree-result tree-file';
    row.dataset.path = entry.path;
    row.title = entry.path;
    const dir = relativePath(rootPath, parentPath(entry.path));
    row.innerHTML =
      `<span class="tree-ico${entry.is_dir ? ' tree-ico-dir' : ''}">${icon(entry.is_dir ? 'folder' : 'file', 13)}</span>` +
      `<span class="tree-label">${markedName(entry.name, query)}</span>` +
      (dir ? `<span class="tree-result-dir muted">${escapeHtml(dir)}</span>` : '');
    row.addEventListener('click', () => {
      if (entry.is_dir) {
        void revealResult(entry.path);
      } else {
        baseFolder = parentPath(entry.path);
        select(row);
        onOpenFile(entry.path);
      }
    });
    row.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      dialogs.showContextMenu(event.clientX, event.clientY, pathItems(entry.path));
    });
    li.append(row);
    return li;
  }

  async function revealResult(path: string): Promise<void> {
    clearSearch();
    const node = await reveal(path);
    if (!node?.row) return;
    select(node.row);
    baseFolder = node.path;
    node.row.scrollIntoView?.({ block: 'nearest' });
  }

  bag.listen(searchInput, 'input', () => {
    const query = searchInput.value.trim();
    if (searchTimer !== null) clearTimeout(searchTimer);
    searchTimer = null;
    if (query === '') {
      searchSeq++;
      showTree();
      return;
    }
    searchTimer = setTimeout(() => {
      searchTimer = null;
      void runSearch(query);
    }, SEARCH_DEBOUNCE_MS);
  });
  bag.listen(searchInput, 'keydown', (event) => {
    if (event.key === 'Escape') clearSearch();
  });

  function rerenderLabels(): void {
    searchInput.placeholder = translate('tree.searchPlaceholder');
  }

  rerenderLabels();
  void loadNode(rootNode);

  return {
    refresh,
    notifyChanged,
    newFile: () => void createIn(baseFolder, false),
    newFolder: () => void createIn(baseFolder, true),
    rerenderLabels,
    dispose: () => bag.dispose(),
  };
}
