import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import { setLocale } from '../../shared/i18n.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import type { CodeEditor } from './code-editor.ts';
import { createFilePanel, fileKindFor, isMarkdownPath, isSaveKey, type FilePanelBackend } from './file-panel.ts';

// A stand-in for the code editor: it records what the panel puts in and lets a test type.
function fakeEditors() {
  const made: { editor: CodeEditor; files: string[]; type: (text: string) => void; disposed: boolean }[] = [];
  let release: (() => void) | null = null;
  let hold = false;
  const create = (_host: HTMLElement) =>
    new Promise<CodeEditor>((resolve) => {
      let value = '';
      let change = () => {};
      const record = {
        files: [] as string[],
        disposed: false,
        type(text: string) {
          value = text;
          change();
        },
        editor: {
          setFile(path: string, content: string) {
            record.files.push(path);
            value = content;
          },
          getValue: () => value,
          onSave: () => {},
          onChange(callback: () => void) {
            change = callback;
          },
          layout: () => {},
          dispose: () => {
            record.disposed = true;
          },
        } as CodeEditor,
      };
      made.push(record);
      if (hold) release = () => resolve(record.editor);
      else resolve(record.editor);
    });
  return {
    made,
    create,
    holdNext: () => (hold = true),
    release: () => release?.(),
  };
}

function fakeDisk(files: Record<string, string>) {
  const writes: { path: string; content: string }[] = [];
  let failWrite: unknown = null;
  const backend: FilePanelBackend = {
    readFile: async (path) => {
      if (!(path in files)) throw new Error('errors.nameTaken');
      return files[path]!;
    },
    readFileDataUrl: async (path) => `data:application/octet-stream;base64,${btoa(files[path] ?? '')}`,
    writeFile: async (path, content) => {
      if (failWrite) throw failWrite;
      writes.push({ path, content });
      files[path] = content;
    },
  };
  return { backend, writes, files, failWritesWith: (e: unknown) => (failWrite = e) };
}

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

function setup(files: Record<string, string>) {
  const panel = document.body.appendChild(document.createElement('main'));
  const disk = fakeDisk(files);
  const editors = fakeEditors();
  const asks: string[] = [];
  let answer = false;
  const pdfs: string[] = [];
  let shows = 0;
  const filePanel = createFilePanel(panel, {
    backend: disk.backend,
    createEditor: editors.create,
    confirmDialog: async (options) => {
      asks.push(options.title);
      return answer;
    },
    renderPdf: async (host, url) => {
      pdfs.push(url);
      host.textContent = 'pdf pages';
    },
    showPanel: () => (shows += 1),
  });
  const q = (id: string) => panel.querySelector(`#${id}`) as HTMLElement;
  const visiblePane = () => [...panel.querySelectorAll('.editor-pane')].filter((p) => !(p as HTMLElement).hidden).map((p) => p.id);
  return {
    panel,
    disk,
    editors,
    asks,
    pdfs,
    filePanel,
    q,
    visiblePane,
    shows: () => shows,
    confirmWith: (value: boolean) => (answer = value),
    title: () => q('editor-title').textContent,
  };
}

beforeEach(async () => {
  await setLocale('en');
});

afterEach(() => {
  document.body.replaceChildren();
});

describe('file kinds', () => {
  it.each([
    ['a.png', 'image'],
    ['photo.JPEG', 'image'],
    ['x.svg', 'image'],
    ['x.avif', 'image'],
    ['doc.PDF', 'pdf'],
    ['README.MD', 'text'],
    ['archive.png.txt', 'text'],
    ['C:\\imgs.png\\notes', 'text'],
    ['Makefile', 'text'],
  ])('%s is %s', (path, kind) => {
    expect(fileKindFor(path)).toBe(kind);
  });

  it.each([
    ['README.MD', true],
    ['a.markdown', true],
    ['page.mdx', true],
    ['a.md.txt', false],
    ['md', false],
  ])('%s is markdown: %s', (path, md) => {
    expect(isMarkdownPath(path)).toBe(md);
  });

  it.each([
    [{ ctrlKey: true, metaKey: false, shiftKey: false, altKey: false, key: 's' }, true],
    [{ ctrlKey: false, metaKey: true, shiftKey: false, altKey: false, key: 's' }, true],
    [{ ctrlKey: true, metaKey: false, shiftKey: false, altKey: false, key: 'S' }, true],
    [{ ctrlKey: true, metaKey: false, shiftKey: true, altKey: false, key: 'S' }, false],
    [{ ctrlKey: true, metaKey: false, shiftKey: false, altKey: true, key: 's' }, false],
    [{ ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, key: 's' }, false],
  ])('%o is a save: %s', (event, save) => {
    expect(isSaveKey(event)).toBe(save);
  });
});

describe('file panel', () => {
  it('starts empty, inviting to pick a file', () => {
    const t = setup({});
    expect(t.title()).toBe('No file open');
    expect(t.q('editor-title').classList.contains('muted')).toBe(true);
    expect(t.visiblePane()).toEqual(['editor-empty']);
    expect(t.q('editor-empty').textContent).toBe('Select a file in the tree.');
    expect([t.q('editor-save').hidden, t.q('editor-close').hidden, t.q('md-toggle').hidden]).toEqual([true, true, true]);
  });

  it.each(['/p/README.MD', '/p/page.mdx'])('opens %s in the rendered preview with the mode switch', async (path) => {
    const t = setup({ [path]: '# Hello' });
    await t.filePanel.open(path);
    expect(t.visiblePane()).toEqual(['editor-preview']);
    await vi.waitFor(() => expect(t.q('editor-preview').querySelector('h1')!.textContent).toBe('Hello'), { timeout: 15000 });
    expect(t.q('md-toggle').hidden).toBe(false);
    expect(t.q('md-toggle').querySelector('.active')!.getAttribute('data-mode')).toBe('preview');
    expect(t.shows()).toBe(1);
  });

  it('shows an image without a save button and a PDF in the media pane', async () => {
    const t = setup({ '/p/a.JPG': 'jpeg', '/p/b.pdf': '%PDF' });
    await t.filePanel.open('/p/a.JPG');
    const image = t.q('editor-media').querySelector('img.media-img') as HTMLImageElement;
    expect(image.getAttribute('src')).toMatch(/^data:/);
    expect(image.alt).toBe('a.JPG');
    expect([t.q('editor-save').hidden, t.q('editor-close').hidden]).toEqual([true, false]);
    await t.filePanel.open('/p/b.pdf');
    await settle();
    expect(t.visiblePane()).toEqual(['editor-media']);
    expect(t.q('editor-media').querySelector('.media-pdf')!.textContent).toBe('pdf pages');
    expect(t.pdfs).toHaveLength(1);
  });

  it('marks edits dirty, shows them in the preview, and a save clears the mark', async () => {
    const t = setup({ '/p/n.md': '# One' });
    await t.filePanel.open('/p/n.md');
    (t.q('md-toggle').querySelector('[data-mode="source"]') as HTMLElement).click();
    await settle();
    expect(t.visiblePane()).toEqual(['editor-monaco']);
    t.editors.made[0]!.type('# Two');
    expect(t.title()).toBe('● n.md');
    expect(t.q('editor-save').classList.contains('dirty')).toBe(true);
    (t.q('md-toggle').querySelector('[data-mode="preview"]') as HTMLElement).click();
    await vi.waitFor(() => expect(t.q('editor-preview').querySelector('h1')!.textContent).toBe('Two'), { timeout: 15000 });
    expect(t.title()).toBe('● n.md');
    t.q('editor-save').click();
    await settle();
    expect(t.disk.writes).toEqual([{ path: '/p/n.md', content: '# Two' }]);
    expect(t.title()).toBe('n.md');
    expect(t.q('editor-save').classList.contains('dirty')).toBe(false);
  });

  it('asks before another file replaces unsaved edits, and keeps them when refused', async () => {
    const t = setup({ '/p/a.ts': 'a', '/p/b.ts': 'b' });
    await t.filePanel.open('/p/a.ts');
    await settle();
    t.editors.made[0]!.type('edited');
    t.confirmWith(false);
    await t.filePanel.open('/p/b.ts');
    expect(t.asks).toEqual(['Close without saving?']);
    expect(t.title()).toBe('● a.ts');
    t.confirmWith(true);
    await t.filePanel.open('/p/b.ts');
    expect(t.title()).toBe('b.ts');
    expect(t.editors.made[0]!.files).toEqual(['/p/a.ts', '/p/b.ts']);
    // A file without edits is replaced without a question.
    await t.filePanel.open('/p/a.ts');
    expect(t.asks).toHaveLength(2);
  });

  it('asks before closing a dirty file, and closes a clean one at once', async () => {
    const t = setup({ '/p/a.ts': 'a' });
    await t.filePanel.open('/p/a.ts');
    await settle();
    t.editors.made[0]!.type('edited');
    t.confirmWith(false);
    t.q('editor-close').click();
    await settle();
    expect(t.asks).toHaveLength(1);
    expect(t.title()).toBe('● a.ts');
    await t.filePanel.save();
    t.q('editor-close').click();
    await settle();
    expect(t.asks).toHaveLength(1);
    expect(t.title()).toBe('No file open');
    expect(t.q('editor-empty').textContent).toBe('Select a file in the tree.');
    expect([t.q('editor-save').hidden, t.q('editor-close').hidden]).toEqual([true, true]);
  });

  it('saves on Ctrl+S only for a text file and never with Shift', async () => {
    const t = setup({ '/p/a.ts': 'a', '/p/i.png': 'png' });
    await t.filePanel.open('/p/a.ts');
    await settle();
    const key = (init: KeyboardEventInit) => new KeyboardEvent('keydown', { cancelable: true, ...init });
    const shifted = key({ key: 'S', ctrlKey: true, shiftKey: true });
    expect(t.filePanel.handleKeyDown(shifted)).toBe(false);
    expect(shifted.defaultPrevented).toBe(false);
    await settle();
    expect(t.disk.writes).toHaveLength(0);
    const plain = key({ key: 's', ctrlKey: true });
    expect(t.filePanel.handleKeyDown(plain)).toBe(true);
    expect(plain.defaultPrevented).toBe(true);
    await settle();
    expect(t.disk.writes).toHaveLength(1);
    await t.filePanel.open('/p/i.png');
    expect(t.filePanel.handleKeyDown(key({ key: 's', ctrlKey: true }))).toBe(false);
    await settle();
    expect(t.disk.writes).toHaveLength(1);
  });

  it('keeps the dirty mark and shows the translated error when a save fails', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const t = setup({ '/p/a.ts': 'a' });
    await t.filePanel.open('/p/a.ts');
    await settle();
    t.editors.made[0]!.type('edited');
    t.disk.failWritesWith('errors.nameTaken');
    await t.filePanel.save();
    expect(t.title()).toBe('● a.ts');
    expect(t.q('editor-error').hidden).toBe(false);
    expect(t.q('editor-error').textContent).toBe('Could not save the file: An item with this name already exists.');
    expect(errors).toHaveBeenCalledWith('writeFile', 'errors.nameTaken');
    t.disk.failWritesWith(null);
    await t.filePanel.save();
    expect(t.q('editor-error').hidden).toBe(true);
    expect(t.title()).toBe('a.ts');
  });

  it('shows a read failure in the empty pane and keeps no file open', async () => {
    const t = setup({});
    await t.filePanel.open('/p/missing.txt');
    expect(t.visiblePane()).toEqual(['editor-empty']);
    expect(t.q('editor-empty').textContent).toBe('An item with this name already exists.');
    expect(t.title()).toBe('No file open');
    await setLocale('fr');
    t.filePanel.rerenderLabels();
    expect(t.q('editor-empty').textContent).toBe('Un élément porte déjà ce nom.');
  });

  it('shows the latest file opened while the editor library loads', async () => {
    const t = setup({ '/p/a.ts': 'a', '/p/b.rs': 'b' });
    t.editors.holdNext();
    await t.filePanel.open('/p/a.ts');
    await t.filePanel.open('/p/b.rs');
    expect(t.editors.made).toHaveLength(1);
    t.editors.release();
    await settle();
    expect(t.editors.made[0]!.files).toEqual(['/p/b.rs']);
    expect(t.title()).toBe('b.rs');
  });

  it('leaves nothing behind once disposed, the editor included', async () => {
    const globals = trackGlobalListeners();
    const t = setup({ '/p/a.ts': 'a' });
    await t.filePanel.open('/p/a.ts');
    await settle();
    t.filePanel.dispose();
    expect(t.editors.made[0]!.disposed).toBe(true);
    expectLeftNothing(t.panel, globals);
  });
});
