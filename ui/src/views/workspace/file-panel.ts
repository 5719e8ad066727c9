// The file panel of a project: the file opened from the tree, shown in the code editor, as a
// rendered markdown preview with a switch to its source, as an image or a PDF, or as an error
// text. It keeps the dirty mark of unsaved edits, saves on request and asks before unsaved
// edits would be dropped.

import { api, localTarget, type Target } from '../../shared/api.ts';
import { confirmDialog as realConfirm } from '../../shared/dialogs.ts';
import { translate, translateError } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, disposable, type Component } from '../../shared/lifetime.ts';
import type { CodeEditor } from './code-editor.ts';
import type { LinkOpener } from './markdown.ts';
import { renderPdf as realRenderPdf } from './pdf-view.ts';
import './file-panel.css';

export type FileKind = 'text' | 'image' | 'pdf';

const IMAGE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico', 'svg', 'avif']);

function extensionOf(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? path;
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

/** How a file is shown, by its final extension ignoring case. */
export function fileKindFor(path: string): FileKind {
  const extension = extensionOf(path);
  if (IMAGE_EXTENSIONS.has(extension)) return 'image';
  return extension === 'pdf' ? 'pdf' : 'text';
}

// markdown-it and highlight.js with its languages weigh more than the rest of the page's first
// script together: they load with the first preview, not with the page. A failed load is
// forgotten, so the next preview tries again.
let markdownModule: Promise<typeof import('./markdown.ts')> | null = null;
function loadMarkdown(): Promise<typeof import('./markdown.ts')> {
  const loading = (markdownModule ??= import('./markdown.ts'));
  loading.catch(() => {
    if (markdownModule === loading) markdownModule = null;
  });
  return loading;
}

/** Whether a text file is shown as a markdown preview. */
export function isMarkdownPath(path: string): boolean {
  return /\.(md|markdown|mdx)$/i.test(path);
}

/** Whether a key-down is the panel's save: Ctrl (or Cmd) and S, without Shift or Alt. */
export function isSaveKey(event: Pick<KeyboardEvent, 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey' | 'key'>): boolean {
  return (event.ctrlKey || event.metaKey) && !event.shiftKey && !event.altKey && event.key.toLowerCase() === 's';
}

/** The reads and writes of the panel; tests pass fakes. */
export interface FilePanelBackend {
  readFile(path: string, target: Target): Promise<string>;
  readFileDataUrl(path: string, target: Target): Promise<string>;
  writeFile(path: string, content: string, target: Target): Promise<unknown>;
}

export interface FilePanelOptions {
  target?: Target;
  /** The view's step that shows the panel when it is hidden; run by every open. */
  showPanel?: () => void;
  /** The view's file-panel toggle (the hide button clicks it). */
  hidePanel?: () => void;
  backend?: FilePanelBackend;
  createEditor?: (host: HTMLElement) => Promise<CodeEditor>;
  confirmDialog?: typeof realConfirm;
  renderPdf?: (host: HTMLElement, dataUrl: string) => Promise<void>;
  openLink?: LinkOpener;
}

export interface FilePanel extends Component {
  open(path: string): Promise<void>;
  save(): Promise<void>;
  close(): Promise<void>;
  /** Saves on Ctrl+S while a text file is open; true when the key was taken. */
  handleKeyDown(event: KeyboardEvent): boolean;
  layout(): void;
}

interface OpenFile {
  path: string;
  content: string;
  isMd: boolean;
  kind: FileKind;
}

const defaultBackend: FilePanelBackend = {
  readFile: (path, target) => api.readFile(path, target),
  readFileDataUrl: (path, target) => api.readFileDataUrl(path, target),
  writeFile: (path, content, target) => api.writeFile(path, content, target),
};

async function loadEditor(host: HTMLElement): Promise<CodeEditor> {
  const { createEditor } = await import('./code-editor.ts');
  return createEditor(host);
}

/** Fills the `editor-panel` element with the panel's head and panes. */
export function createFilePanel(panel: HTMLElement, options: FilePanelOptions = {}): FilePanel {
  const target = options.target ?? localTarget;
  const backend = options.backend ?? defaultBackend;
  const makeEditor = options.createEditor ?? loadEditor;
  const confirm = options.confirmDialog ?? realConfirm;
  const renderPdf = options.renderPdf ?? realRenderPdf;
  const bag = new DisposableBag();

  panel.innerHTML =
    '<div class="panel-head editor-head">' +
    '<span id="editor-title" class="editor-title muted"></span><span class="ws-spacer"></span>' +
    '<div id="md-toggle" class="seg" hidden>' +
    '<button type="button" class="seg-btn" data-mode="preview"></button>' +
    '<button type="button" class="seg-btn" data-mode="source"></button></div>' +
    `<button type="button" id="editor-save" class="hbtn editor-save" hidden>${icon('save', 13)}<span id="editor-save-label"></span></button>` +
    `<button type="button" id="editor-close" class="hbtn" hidden>${icon('x', 12)}</button>` +
    `<button type="button" id="editor-hide" class="hbtn hbtn-hide">${icon('x', 12)}</button></div>` +
    '<div id="editor-error" class="editor-error" role="alert" hidden></div>' +
    '<div id="editor" class="editor-host">' +
    '<div id="editor-monaco" class="editor-pane" hidden></div>' +
    '<div id="editor-preview" class="editor-pane md-scroll" hidden></div>' +
    '<div id="editor-media" class="editor-pane media-pane" hidden></div>' +
    '<div id="editor-empty" class="editor-pane editor-empty muted"></div></div>';
  bag.add(disposable(() => panel.replaceChildren()));
  const part = (id: string): HTMLElement => panel.querySelector(`#${id}`) as HTMLElement;
  const title = part('editor-title');
  const modeSwitch = part('md-toggle');
  const saveButton = part('editor-save');
  const closeButton = part('editor-close');
  const hideButton = part('editor-hide');
  const errorLine = part('editor-error');
  const panes = {
    monaco: part('editor-monaco'),
    preview: part('editor-preview'),
    media: part('editor-media'),
    empty: part('editor-empty'),
  };

  let current: OpenFile | null = null;
  let name = '';
  let dirty = false;
  let mode: 'preview' | 'source' = 'preview';
  let editor: CodeEditor | null = null;
  let pendingEditor: Promise<void> | null = null;
  /** The read failure the empty pane shows; null while it invites to pick a file. */
  let emptyError: unknown = null;
  let openSeq = 0;
  bag.add(disposable(() => editor?.dispose()));

  function showPane(which: keyof typeof panes): void {
    for (const [key, pane] of Object.entries(panes)) pane.hidden = key !== which;
  }

  function showError(text: string | null): void {
    errorLine.hidden = text === null;
    errorLine.textContent = text ?? '';
  }

  function updateTitle(): void {
    if (current) {
      title.textContent = dirty ? `● ${name}` : name;
      title.classList.remove('muted');
    } else {
      title.textContent = translate('ws.editor.noFile');
      title.classList.add('muted');
    }
    saveButton.classList.toggle('dirty', dirty);
  }

  function updateModeSwitch(): void {
    modeSwitch.hidden = !(current?.kind === 'text' && current.isMd);
    for (const button of Array.from(modeSwitch.querySelectorAll<HTMLElement>('.seg-btn')))
      button.classList.toggle('active', button.dataset.mode === mode);
  }

  function labels(): void {
    const [preview, source] = Array.from(modeSwitch.querySelectorAll<HTMLElement>('.seg-btn'));
    if (preview) preview.textContent = translate('ws.editor.preview');
    if (source) source.textContent = translate('ws.editor.source');
    part('editor-save-label').textContent = translate('ws.editor.save');
    saveButton.title = translate('ws.editor.saveFile');
    closeButton.title = translate('ws.editor.closeFile');
    hideButton.title = translate('ws.editor.hidePanel');
    if (!current) showEmptyText();
    updateTitle();
  }

  function startEditor(): void {
    pendingEditor = makeEditor(panes.monaco).then(
      (made) => {
        pendingEditor = null;
        if (bag.disposed) {
          made.dispose();
          return;
        }
        editor = made;
        made.onSave(() => void save());
        made.onChange(() => {
          if (!current || current.kind !== 'text') return;
          current.content = made.getValue();
          if (!dirty) {
            dirty = true;
            updateTitle();
          }
        });
        render();
      },
      (error: unknown) => {
        pendingEditor = null;
        console.error('createEditor', error);
      },
    );
  }

  function render(): void {
    updateModeSwitch();
    if (!current) {
      showPane('empty');
      return;
    }
    if (current.kind === 'image') {
      const image = document.createElement('img');
      image.className = 'media-img';
      image.src = current.content;
      image.alt = name;
      panes.media.replaceChildren(image);
      showPane('media');
      return;
    }
    if (current.kind === 'pdf') {
      const frame = document.createElement('div');
      frame.className = 'media-pdf';
      panes.media.replaceChildren(frame);
      showPane('media');
      const shown = current;
      renderPdf(frame, current.content).catch((error: unknown) => {
        console.error('renderPdf', error);
        if (current === shown) frame.textContent = translate('ws.editor.pdfFailed', { error: translateError(error) });
      });
      return;
    }
    if (current.isMd && mode === 'preview') {
      showPane('preview');
      const shown = current;
      const text = current.content;
      loadMarkdown().then(
        ({ renderMarkdown }) => {
          if (bag.disposed || current !== shown || mode !== 'preview') return;
          renderMarkdown(panes.preview, text, options.openLink);
        },
        (error: unknown) => {
          // The preview's code could not be fetched: the text is still readable as it is.
          console.error('renderMarkdown', error);
          if (!bag.disposed && current === shown) panes.preview.textContent = text;
        },
      );
      return;
    }
    showPane('monaco');
    if (!editor) {
      if (!pendingEditor) startEditor();
      return;
    }
    editor.setFile(current.path, current.content);
    editor.layout();
  }

  function showEmptyText(): void {
    panes.empty.textContent = emptyError === null ? translate('ws.editor.selectFile') : translateError(emptyError);
  }

  function clearFile(error: unknown): void {
    current = null;
    name = '';
    dirty = false;
    emptyError = error;
    showEmptyText();
    saveButton.hidden = true;
    closeButton.hidden = true;
    updateTitle();
    render();
  }

  /** Asks before unsaved edits are dropped; true when there are none or the user agrees. */
  async function mayDropEdits(): Promise<boolean> {
    if (!current || !dirty) return true;
    return confirm({
      title: translate('ws.editor.confirmClose.title'),
      message: translate('ws.editor.confirmClose.message'),
      okLabel: translate('common.close'),
      danger: true,
    });
  }

  async function open(path: string): Promise<void> {
    if (!(await mayDropEdits())) return;
    const seq = ++openSeq;
    const kind = fileKindFor(path);
    let content: string;
    try {
      content = kind === 'text' ? await backend.readFile(path, target) : await backend.readFileDataUrl(path, target);
    } catch (error) {
      if (seq !== openSeq || bag.disposed) return;
      showError(null);
      clearFile(error ?? '');
      return;
    }
    // A later open overtook this one: its file is the one to show.
    if (seq !== openSeq || bag.disposed) return;
    current = { path, content: String(content), isMd: kind === 'text' && isMarkdownPath(path), kind };
    name = path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() ?? path;
    dirty = false;
    mode = 'preview';
    emptyError = null;
    showError(null);
    options.showPanel?.();
    updateTitle();
    saveButton.hidden = kind !== 'text';
    closeButton.hidden = false;
    render();
  }

  async function save(): Promise<void> {
    const file = current;
    if (!file || file.kind !== 'text') return;
    const content = file.content;
    try {
      await backend.writeFile(file.path, content, target);
    } catch (error) {
      console.error('writeFile', error);
      if (current === file) showError(translate('ws.editor.saveFailed', { error: translateError(error) }));
      return;
    }
    if (current !== file) return;
    showError(null);
    // Edits typed while the write was on its way are not on disk yet.
    dirty = file.content !== content;
    updateTitle();
  }

  async function close(): Promise<void> {
    if (!(await mayDropEdits())) return;
    openSeq++;
    showError(null);
    clearFile(null);
  }

  function handleKeyDown(event: KeyboardEvent): boolean {
    // The editor's own Ctrl+S has already saved when it took the key.
    if (event.defaultPrevented || !isSaveKey(event) || current?.kind !== 'text') return false;
    event.preventDefault();
    void save();
    return true;
  }

  bag.listen(panel, 'click', (event) => {
    if (!(event.target instanceof Element)) return;
    const button = event.target.closest('button');
    if (!button || !panel.contains(button)) return;
    if (button === saveButton) void save();
    else if (button === closeButton) void close();
    else if (button === hideButton) options.hidePanel?.();
    else if (button.classList.contains('seg-btn') && current) {
      mode = button.dataset.mode === 'source' ? 'source' : 'preview';
      render();
    }
  });

  labels();
  render();

  return {
    open,
    save,
    close,
    handleKeyDown,
    layout: () => editor?.layout(),
    rerenderLabels: labels,
    dispose: () => bag.dispose(),
  };
}
