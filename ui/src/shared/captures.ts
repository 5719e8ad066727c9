// Clipboard captures in front of the user: the captures panel (a grid of thumbnails with delete
// and clear-all) and the attachment strip of the launch dialogs (the newest captures and a file
// button). Both hand a capture to an agent as a plain path, never as image data. Shared because
// the workspace view and Mission Control both show them.

import { api, escapeHtml, localTarget, on, openFileDialog, pathForTarget, type Api, type Target } from './api.ts';
import { onBus } from './bus.ts';
import { confirmDialog, type ConfirmOptions } from './dialogs.ts';
import { translate, translateError } from './i18n.ts';
import { icon } from './icons.ts';
import { DisposableBag, disposable, type Component } from './lifetime.ts';
import './captures.css';

/** One capture as `list_shots` gives it. */
export interface CaptureEntry {
  path: string;
  name: string;
  modified: number;
  size: number;
}

/** What the components reach the back end through; tests pass a bridge over a fake transport. */
export interface CapturesBridge {
  api: Pick<Api, 'listShots' | 'shotThumbnail' | 'deleteShot' | 'clearShots'>;
  on: (name: string, listener: (payload: unknown) => void) => () => void;
  pathForTarget: (target: Target, path: string) => Promise<string>;
  openFileDialog: (options: { multiple?: boolean; title?: string }) => Promise<string | string[] | null>;
}

const pageBridge: CapturesBridge = { api, on, pathForTarget, openFileDialog };

/** Keeps the well-formed entries of a listing, in its order. */
export function readCaptures(value: unknown): CaptureEntry[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((item): item is Record<string, unknown> => typeof item === 'object' && item !== null)
    .filter((item) => typeof item.path === 'string')
    .map((item) => ({
      path: item.path as string,
      name: typeof item.name === 'string' ? item.name : '',
      modified: typeof item.modified === 'number' ? item.modified : 0,
      size: typeof item.size === 'number' ? item.size : 0,
    }));
}

/** A capture's time in the browser's own date and time format; empty for 0 or a value that is
 *  not a date. */
export function formatCaptureTime(modified: number, format: (date: Date) => string = (date) => date.toLocaleString()): string {
  if (typeof modified !== 'number' || !Number.isFinite(modified) || modified === 0) return '';
  const date = new Date(modified);
  if (Number.isNaN(date.getTime())) return '';
  try {
    return format(date);
  } catch {
    return '';
  }
}

// ---- captures panel ------------------------------------------------------------------------

/** Options of the captures panel. */
export interface ImagesPanelOptions {
  /** A click on a capture: its path. */
  onInsert: (path: string) => void;
  /** Given, the panel shows a hide button that calls it. */
  onHide?: () => void;
  bridge?: CapturesBridge;
  confirm?: (options: ConfirmOptions) => Promise<boolean>;
}

/** The captures panel's operations. */
export interface ImagesPanel extends Component {
  /** Reloads the list. */
  refresh(): void;
}

/** How near the visible area of the grid a thumbnail must come before it is asked for. */
const THUMBNAIL_MARGIN = '200px';

/** Fills `host` with the captures panel and loads the list. */
export function createImagesPanel(host: HTMLElement, options: ImagesPanelOptions): ImagesPanel {
  const bridge = options.bridge ?? pageBridge;
  const confirm = options.confirm ?? confirmDialog;
  const bag = new DisposableBag();
  let load = 0;
  let observer: IntersectionObserver | null = null;
  let emptyKey: 'images.empty' | 'images.error' | null = null;
  let listError = '';

  const root = host.appendChild(document.createElement('div'));
  root.className = 'images-root';
  root.innerHTML =
    '<div class="panel-head"><span class="panel-title" id="images-title"></span>' +
    '<span class="images-count" id="images-count"></span><span class="ws-spacer"></span>' +
    `<button type="button" class="hbtn" id="images-refresh">${icon('refresh', 13)}</button>` +
    '<button type="button" class="hbtn images-clear-btn" id="images-clear"></button>' +
    (options.onHide ? `<button type="button" class="hbtn hbtn-hide" id="images-hide">${icon('x', 12)}</button>` : '') +
    '</div><div class="images-grid" id="images-grid"></div>';
  bag.add(disposable(() => root.remove()));
  const part = (id: string): HTMLElement | null => root.querySelector(`#${id}`);
  const grid = part('images-grid') as HTMLElement;
  const count = part('images-count') as HTMLElement;

  function rerenderLabels(): void {
    (part('images-title') as HTMLElement).textContent = translate('images.title');
    (part('images-refresh') as HTMLElement).title = translate('common.refresh');
    const clear = part('images-clear') as HTMLElement;
    clear.textContent = translate('images.clearAll');
    clear.title = translate('images.clearAllTitle');
    part('images-hide')?.setAttribute('title', translate('images.hide'));
    for (const del of Array.from(grid.querySelectorAll('.images-del'))) del.setAttribute('title', translate('images.deleteOne'));
    const line = grid.querySelector('.images-empty');
    if (line && emptyKey) line.textContent = translate(emptyKey, { error: listError });
  }

  function stopObserving(): void {
    observer?.disconnect();
    observer = null;
  }
  bag.add(disposable(stopObserving));

  async function loadThumbnail(img: HTMLImageElement, path: string, forLoad: number): Promise<void> {
    try {
      const url = await bridge.api.shotThumbnail(path);
      if (bag.disposed || forLoad !== load) return;
      if (typeof url === 'string') img.src = url;
    } catch (e) {
      console.error('shotThumbnail', e);
    }
  }

  function showLine(key: 'images.empty' | 'images.error', error = ''): void {
    emptyKey = key;
    listError = error;
    grid.innerHTML = `<div class="images-empty muted">${escapeHtml(translate(key, { error }))}</div>`;
  }

  function draw(captures: readonly CaptureEntry[], forLoad: number): void {
    count.textContent = captures.length > 0 ? String(captures.length) : '';
    if (captures.length === 0) {
      showLine('images.empty');
      return;
    }
    emptyKey = null;
    const deleteTitle = escapeHtml(translate('images.deleteOne'));
    grid.innerHTML = captures
      .map((capture) => {
        const time = formatCaptureTime(capture.modified);
        const title = time ? `${capture.name} — ${time}` : capture.name;
        const path = escapeHtml(capture.path);
        return (
          `<div class="images-item" data-path="${path}" title="${escapeHtml(title)}">` +
          `<img class="images-thumb" data-path="${path}" alt="${escapeHtml(capture.name)}">` +
          `<button type="button" class="images-del" data-del="${path}" title="${deleteTitle}">${icon('x', 12)}</button>` +
          `<span class="images-time">${escapeHtml(time)}</span></div>`
        );
      })
      .join('');
    const thumbs = Array.from(grid.querySelectorAll<HTMLImageElement>('img.images-thumb'));
    if (typeof IntersectionObserver === 'undefined') {
      // No way to know what is visible: ask for them all, once.
      for (const img of thumbs) void loadThumbnail(img, img.dataset.path ?? '', forLoad);
      return;
    }
    // One batch may hold several entries of a tile: each is asked for once.
    const asked = new Set<Element>();
    const seen = new IntersectionObserver(
      (changes) => {
        for (const change of changes) {
          if (!change.isIntersecting || asked.has(change.target)) continue;
          asked.add(change.target);
          const img = change.target as HTMLImageElement;
          seen.unobserve(img);
          void loadThumbnail(img, img.dataset.path ?? '', forLoad);
        }
      },
      { root: grid, rootMargin: THUMBNAIL_MARGIN },
    );
    observer = seen;
    for (const img of thumbs) seen.observe(img);
  }

  async function refresh(): Promise<void> {
    if (bag.disposed) return;
    const thisLoad = ++load;
    stopObserving();
    let captures: CaptureEntry[];
    try {
      captures = readCaptures(await bridge.api.listShots());
    } catch (e) {
      if (bag.disposed || thisLoad !== load) return;
      console.error('listShots', e);
      count.textContent = '';
      showLine('images.error', translateError(e));
      return;
    }
    if (bag.disposed || thisLoad !== load) return;
    draw(captures, thisLoad);
  }

  async function deleteOne(path: string): Promise<void> {
    try {
      await bridge.api.deleteShot(path);
    } catch (e) {
      console.error('deleteShot', e);
      return;
    }
    void refresh();
  }

  async function clearAll(): Promise<void> {
    const confirmed = await confirm({
      title: translate('images.confirmClear.title'),
      message: translate('images.confirmClear.message'),
      okLabel: translate('images.clearAll'),
      danger: true,
    });
    if (!confirmed || bag.disposed) return;
    try {
      await bridge.api.clearShots();
    } catch (e) {
      console.error('clearShots', e);
    }
    void refresh();
  }

  bag.listen(root, 'click', (event) => {
    const element = event.target instanceof Element ? event.target : null;
    if (!element) return;
    const del = element.closest<HTMLElement>('[data-del]');
    if (del) {
      void deleteOne(del.dataset.del ?? '');
      return;
    }
    const tile = element.closest<HTMLElement>('.images-item');
    if (tile) {
      options.onInsert(tile.dataset.path ?? '');
      return;
    }
    if (element.closest('#images-refresh')) void refresh();
    else if (element.closest('#images-clear')) void clearAll();
    else if (element.closest('#images-hide')) options.onHide?.();
  });

  // Pasting into a terminal raises the page event; the clipboard watcher the back-end one.
  bag.add(disposable(onBus('ide:shots-changed', () => void refresh())));
  bag.add(disposable(bridge.on('ide:shots-changed', () => void refresh())));

  rerenderLabels();
  showLine('images.empty');
  void refresh();

  return {
    refresh: () => void refresh(),
    rerenderLabels,
    dispose: () => bag.dispose(),
  };
}

// ---- attachment strip ----------------------------------------------------------------------

/** The text after inserting `path` over the selection `start`..`end` of `value`, and where the
 *  caret goes: a space first unless the text before is empty or ends in white space, one after. */
export function insertPathAt(value: string, start: number, end: number, path: string): { value: string; caret: number } {
  const before = value.slice(0, start);
  const inserted = `${before !== '' && !/\s$/.test(before) ? ' ' : ''}${path} `;
  return { value: before + inserted + value.slice(end), caret: before.length + inserted.length };
}

/** Inserts `path` (converted for `target`) into the prompt box at its selection, as typed. */
export async function insertIntoPrompt(
  textarea: HTMLTextAreaElement,
  path: string,
  target: Target,
  bridge: CapturesBridge = pageBridge,
): Promise<void> {
  const converted = await bridge.pathForTarget(target, path);
  const length = textarea.value.length;
  const start = textarea.selectionStart ?? length;
  const end = textarea.selectionEnd ?? start;
  const next = insertPathAt(textarea.value, start, end, converted);
  textarea.value = next.value;
  textarea.setSelectionRange(next.caret, next.caret);
  textarea.focus();
  textarea.dispatchEvent(new Event('input', { bubbles: true }));
}

/** Options of the attachment strip. */
export interface AttachmentStripOptions {
  container: HTMLElement;
  /** The first-prompt box the paths go into. */
  textarea: HTMLTextAreaElement;
  target?: Target;
  /** How many of the newest captures to offer. */
  limit?: number;
  bridge?: CapturesBridge;
}

/** Fills the container with the newest captures and the file button. Filled once: the strip
 *  lives as long as its dialog, which removes it with the rest. */
export function createAttachmentStrip(options: AttachmentStripOptions): void {
  const bridge = options.bridge ?? pageBridge;
  const target = options.target ?? localTarget;
  const limit = options.limit ?? 6;
  const { container, textarea } = options;
  // Paths go in one after another, in the order chosen, whatever each conversion takes. A
  // failed insert is logged and the queue goes on with the next path.
  let queue: Promise<void> = Promise.resolve();
  const insert = (path: string): void => {
    queue = queue
      .then(() => insertIntoPrompt(textarea, path, target, bridge))
      .catch((e: unknown) => console.error('insertPath', e));
  };

  container.insertAdjacentHTML(
    'beforeend',
    '<div class="mc-launch-shots" data-shots hidden></div>' +
      '<div class="mc-launch-attach"><button type="button" class="btn btn-secondary mc-launch-attach-btn" data-action="attach-files">' +
      `${icon('paperclip', 13)}<span>${escapeHtml(translate('mc.launch.attachFiles'))}</span></button></div>`,
  );
  const shots = container.querySelector<HTMLElement>('[data-shots]') as HTMLElement;

  container.addEventListener('click', (event) => {
    const element = event.target instanceof Element ? event.target : null;
    const shot = element?.closest<HTMLElement>('.mc-launch-shot');
    if (shot && container.contains(shot)) {
      insert(shot.dataset.path ?? '');
      return;
    }
    if (element?.closest('[data-action="attach-files"]')) attachFiles().catch((e: unknown) => console.error('attachFiles', e));
  });

  async function attachFiles(): Promise<void> {
    const chosen = await bridge.openFileDialog({ multiple: true, title: translate('mc.launch.attachFiles') });
    if (chosen === null || chosen === undefined) return;
    for (const path of Array.isArray(chosen) ? chosen : [chosen]) insert(path);
  }

  async function fill(): Promise<void> {
    let captures: CaptureEntry[];
    try {
      captures = readCaptures(await bridge.api.listShots()).slice(0, Math.max(0, limit));
    } catch (e) {
      console.error('listShots', e);
      return;
    }
    if (captures.length === 0) return;
    const title = escapeHtml(translate('mc.launch.attachShot'));
    shots.innerHTML =
      `<div class="mc-launch-shots-hint">${escapeHtml(translate('mc.launch.recentShots'))}</div>` +
      '<div class="mc-launch-shots-strip">' +
      captures
        .map(
          (capture) =>
            `<button type="button" class="mc-launch-shot" data-path="${escapeHtml(capture.path)}" title="${title}">` +
            `<img alt="${escapeHtml(capture.name)}"></button>`,
        )
        .join('') +
      '</div>';
    shots.hidden = false;
    const images = Array.from(shots.querySelectorAll<HTMLImageElement>('.mc-launch-shot img'));
    captures.forEach((capture, index) => {
      const img = images[index];
      bridge.api.shotThumbnail(capture.path).then(
        (url) => {
          if (img && typeof url === 'string') img.src = url;
        },
        (e: unknown) => console.error('shotThumbnail', e),
      );
    });
  }

  void fill();
}
