import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The language switch saves the settings: keep it away from any back end.
vi.mock('./api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('./api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});
import { expectLeftNothing, trackGlobalListeners } from '../testing/component-check.ts';
import { createFakeTransport } from '../testing/fake-transport.ts';
import { createPageBridge } from './api.ts';
import { emit } from './bus.ts';
import {
  createAttachmentStrip,
  createImagesPanel,
  formatCaptureTime,
  insertPathAt,
  type CapturesBridge,
} from './captures.ts';
import { setLocale } from './i18n.ts';

const shot = (n: number, modified = 1_700_000_000_000 + n) => ({
  path: `/data/shots/shot-${n}.png`,
  name: `shot-${n}.png`,
  modified,
  size: 100 + n,
});

// Stands in for the browser's visibility observer: the test says which thumbnails came near.
class FakeObserver {
  static all: FakeObserver[] = [];
  observed = new Set<Element>();
  constructor(
    private callback: IntersectionObserverCallback,
    public options: IntersectionObserverInit,
  ) {
    FakeObserver.all.push(this);
  }
  observe(element: Element): void {
    this.observed.add(element);
  }
  unobserve(element: Element): void {
    this.observed.delete(element);
  }
  disconnect(): void {
    this.observed.clear();
  }
  /** Reports `elements` as near the visible area. */
  show(elements: Element[]): void {
    const entries = elements.map((target) => ({ target, isIntersecting: true }) as IntersectionObserverEntry);
    this.callback(entries, this as unknown as IntersectionObserver);
  }
}

type Answer = (cmd: string, args: Record<string, unknown>) => unknown;

function setup(answer: Answer, picker: (string | string[] | null)[] = []) {
  const fake = createFakeTransport(answer);
  fake.transport.openFileDialog = async (options) => {
    pickerCalls.push(options);
    return picker.shift() ?? null;
  };
  const pickerCalls: unknown[] = [];
  const bridge: CapturesBridge = createPageBridge(fake.transport);
  const commands = (name?: string) => fake.calls.filter((c) => !name || c.cmd === name);
  return { ...fake, bridge, commands, pickerCalls };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  FakeObserver.all = [];
  vi.stubGlobal('IntersectionObserver', FakeObserver);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(async () => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  document.body.innerHTML = '';
  await setLocale('en');
});

function panel(answer: Answer, extra: { onHide?: () => void; confirm?: () => Promise<boolean> } = {}) {
  const t = setup(answer);
  const inserted: string[] = [];
  const host = document.body.appendChild(document.createElement('div'));
  const view = createImagesPanel(host, { onInsert: (path) => inserted.push(path), bridge: t.bridge, ...extra });
  const tiles = () => Array.from(host.querySelectorAll<HTMLElement>('.images-item')).map((tile) => tile.dataset.path);
  const text = (selector: string) => host.querySelector(selector)?.textContent ?? null;
  return { ...t, host, view, inserted, tiles, text };
}

describe('captures panel', () => {
  it('lists the captures newest first with their count, titles and times', async () => {
    const list = [shot(2), shot(1), shot(0, 0)];
    const p = panel((cmd) => (cmd === 'list_shots' ? list : null));
    await settle();
    expect(p.tiles()).toEqual(list.map((s) => s.path));
    expect(p.text('#images-count')).toBe('3');
    const first = p.host.querySelector('.images-item') as HTMLElement;
    const time = new Date(list[0]!.modified).toLocaleString();
    expect(first.title).toBe(`shot-2.png — ${time}`);
    expect(first.querySelector('.images-time')?.textContent).toBe(time);
    expect((first.querySelector('img') as HTMLImageElement).alt).toBe('shot-2.png');
    // A capture without a time shows none.
    const last = p.host.querySelectorAll('.images-item')[2] as HTMLElement;
    expect([last.title, last.querySelector('.images-time')?.textContent]).toEqual(['shot-0.png', '']);
    expect(p.host.querySelector('.images-empty')).toBeNull();
  });

  it('shows the empty line with no count, and the error line when the listing fails', async () => {
    const empty = panel(() => []);
    await settle();
    expect([empty.text('.images-empty'), empty.text('#images-count')]).toEqual(['No captures.', '']);
    const failing = panel((cmd) => {
      if (cmd === 'list_shots') throw 'permission denied (os error 13)';
      return null;
    });
    await settle();
    expect(failing.text('.images-empty')).toBe('Error: permission denied (os error 13)');
    expect(console.error).toHaveBeenCalledWith('listShots', 'permission denied (os error 13)');
  });

  it('asks for a thumbnail only when its tile comes near the visible area, once', async () => {
    const p = panel((cmd, args) => {
      if (cmd === 'list_shots') return [shot(3), shot(2), shot(1)];
      if (cmd === 'shot_thumbnail') return `data:image/png;base64,${String(args.path).slice(-10)}`;
      if (cmd === 'clear_shots') return 0;
      return null;
    });
    await settle();
    const observer = FakeObserver.all.at(-1)!;
    expect(observer.options).toMatchObject({ root: p.host.querySelector('#images-grid'), rootMargin: '200px' });
    expect(p.commands('shot_thumbnail')).toHaveLength(0);
    const imgs = Array.from(p.host.querySelectorAll<HTMLImageElement>('img.images-thumb'));
    observer.show([imgs[1]!]);
    observer.show([imgs[1]!]);
    await settle();
    expect(p.commands('shot_thumbnail').map((c) => c.args.path)).toEqual([shot(2).path]);
    expect(imgs[1]!.getAttribute('src')).toBe('data:image/png;base64,shot-2.png');
    expect(imgs[0]!.hasAttribute('src')).toBe(false);
    expect(observer.observed.size).toBe(2);
    // A reload drops every observation of the old tiles.
    p.view.refresh();
    await settle();
    expect(observer.observed.size).toBe(0);
  });

  it('a failed thumbnail is logged and leaves its tile empty', async () => {
    const p = panel((cmd) => {
      if (cmd === 'list_shots') return [shot(1)];
      if (cmd === 'shot_thumbnail') throw 'decode failed';
      return null;
    });
    await settle();
    FakeObserver.all.at(-1)!.show([p.host.querySelector('img.images-thumb')!]);
    await settle();
    expect(console.error).toHaveBeenCalledWith('shotThumbnail', 'decode failed');
    expect(p.host.querySelector('img.images-thumb')!.hasAttribute('src')).toBe(false);
  });

  it('a tile click inserts its path; its delete button deletes without inserting and reloads', async () => {
    let list = [shot(2), shot(1)];
    const p = panel((cmd, args) => {
      if (cmd === 'list_shots') return list;
      if (cmd === 'delete_shot') list = list.filter((s) => s.path !== args.path);
      return null;
    });
    await settle();
    (p.host.querySelector('.images-item .images-time') as HTMLElement).click();
    expect(p.inserted).toEqual([shot(2).path]);
    (p.host.querySelectorAll('.images-del')[1] as HTMLElement).click();
    await settle();
    expect(p.commands('delete_shot').map((c) => c.args)).toEqual([{ path: shot(1).path }]);
    expect(p.inserted).toHaveLength(1);
    expect([p.tiles(), p.text('#images-count')]).toEqual([[shot(2).path], '1']);
  });

  it('a failed delete is logged and does not reload', async () => {
    const p = panel((cmd) => {
      if (cmd === 'list_shots') return [shot(1)];
      if (cmd === 'delete_shot') throw 'chemin hors du dossier des captures';
      return null;
    });
    await settle();
    (p.host.querySelector('.images-del') as HTMLElement).click();
    await settle();
    expect(console.error).toHaveBeenCalledWith('deleteShot', 'chemin hors du dossier des captures');
    expect(p.commands('list_shots')).toHaveLength(1);
  });

  it.each([
    ['cancelled', false, null, 0],
    ['confirmed', true, null, 1],
    ['confirmed but failing', true, 'busy', 1],
  ])('clear all %s', async (_name, answer, failure, clears) => {
    const asked: unknown[] = [];
    const p = panel(
      (cmd) => {
        if (cmd === 'list_shots') return [shot(1)];
        if (cmd === 'clear_shots' && failure) throw failure;
        return 1;
      },
      {
        confirm: async (options?: unknown) => {
          asked.push(options);
          return answer;
        },
      } as never,
    );
    await settle();
    (p.host.querySelector('#images-clear') as HTMLElement).click();
    await settle();
    expect(asked).toEqual([
      { title: 'Clear everything?', message: 'Permanently delete all accumulated captures.', okLabel: 'Clear all', danger: true },
    ]);
    expect(p.commands('clear_shots')).toHaveLength(clears);
    // Reloaded whenever it was confirmed, failure or not.
    expect(p.commands('list_shots')).toHaveLength(answer ? 2 : 1);
    if (failure) expect(console.error).toHaveBeenCalledWith('clearShots', failure);
  });

  it('reloads on the page event, the back-end event and the refresh button', async () => {
    const p = panel(() => []);
    await settle();
    emit('ide:shots-changed');
    p.hub.emit('ide:shots-changed', null);
    (p.host.querySelector('#images-refresh') as HTMLElement).click();
    await settle();
    expect(p.commands('list_shots')).toHaveLength(4);
  });

  it('has a hide button only when given a hide callback', async () => {
    let hidden = 0;
    const without = panel(() => []);
    const withHide = panel(() => [], { onHide: () => (hidden += 1) });
    expect(without.host.querySelector('#images-hide')).toBeNull();
    (withHide.host.querySelector('#images-hide') as HTMLElement).click();
    expect(hidden).toBe(1);
  });

  it('relabels in the current language, the empty line included', async () => {
    const p = panel(() => [], { onHide: () => {} });
    await settle();
    await setLocale('fr');
    p.view.rerenderLabels();
    expect([
      p.text('#images-title'),
      p.text('#images-clear'),
      (p.host.querySelector('#images-clear') as HTMLElement).title,
      (p.host.querySelector('#images-hide') as HTMLElement).title,
      p.text('.images-empty'),
    ]).toEqual(['Images', 'Tout effacer', 'Supprimer toutes les captures', 'Masquer le panneau des images', 'Aucune capture.']);
  });

  it('a listing that ends after dispose touches nothing; dispose leaves nothing behind', async () => {
    const globals = trackGlobalListeners();
    let release: (value: unknown) => void = () => {};
    const p = panel((cmd) => (cmd === 'list_shots' ? new Promise((resolve) => (release = resolve)) : null));
    p.view.dispose();
    release([shot(1)]);
    await settle();
    expectLeftNothing(p.host, globals, p.hub);
    emit('ide:shots-changed');
    expect(p.commands('list_shots')).toHaveLength(1);
  });
});

describe('capture time', () => {
  it.each([
    [0, ''],
    [Number.NaN, ''],
    [8.64e15 + 1, ''],
    [1_700_000_000_000, new Date(1_700_000_000_000).toLocaleString()],
  ])('%d is shown as %j', (modified, shown) => {
    expect(formatCaptureTime(modified)).toBe(shown);
  });

  it('is empty when the format fails', () => {
    expect(
      formatCaptureTime(1, () => {
        throw new RangeError('bad locale');
      }),
    ).toBe('');
  });
});

describe('path insertion into a prompt', () => {
  it.each([
    ['after a letter: a space before', 'fix this', 8, 8, 'fix this /s/a.png ', 18],
    ['into an empty prompt', '', 0, 0, '/s/a.png ', 9],
    ['after a space', 'see ', 4, 4, 'see /s/a.png ', 13],
    ['after a line break', 'see\n', 4, 4, 'see\n/s/a.png ', 13],
    ['over a selected word', 'look at THIS please', 8, 12, 'look at /s/a.png  please', 17],
    ['at the start of a text', 'tail', 0, 0, '/s/a.png tail', 9],
  ])('%s', (_name, value, start, end, expected, caret) => {
    expect(insertPathAt(value, start, end, '/s/a.png')).toEqual({ value: expected, caret });
  });
});

describe('attachment strip', () => {
  function strip(answer: Answer, options: { limit?: number; wsl?: boolean } = {}, picker: (string | string[] | null)[] = []) {
    const t = setup(answer, picker);
    const container = document.body.appendChild(document.createElement('div'));
    const textarea = document.body.appendChild(document.createElement('textarea'));
    const inputs: string[] = [];
    document.body.addEventListener('input', () => inputs.push(textarea.value));
    createAttachmentStrip({
      container,
      textarea,
      target: options.wsl ? { kind: 'wsl', distro: 'Ubuntu' } : { kind: 'local' },
      bridge: t.bridge,
      ...(options.limit === undefined ? {} : { limit: options.limit }),
    });
    const shots = container.querySelector('[data-shots]') as HTMLElement;
    return { ...t, container, textarea, shots, inputs };
  }

  it('offers the six newest of eight captures, each with its thumbnail', async () => {
    const list = Array.from({ length: 8 }, (_, i) => shot(8 - i));
    const s = strip((cmd, args) => (cmd === 'list_shots' ? list : cmd === 'shot_thumbnail' ? `data:${String(args.path)}` : null));
    await settle();
    const buttons = Array.from(s.container.querySelectorAll<HTMLElement>('.mc-launch-shot'));
    expect(s.shots.hidden).toBe(false);
    expect(buttons.map((b) => b.dataset.path)).toEqual(list.slice(0, 6).map((c) => c.path));
    expect(s.container.querySelector('.mc-launch-shots-hint')?.textContent).toBe('Recent screenshots — click to add to the prompt');
    expect(buttons[0]!.title).toBe('Add this screenshot to the prompt');
    expect(buttons[0]!.querySelector('img')!.getAttribute('src')).toBe(`data:${list[0]!.path}`);
    expect(s.commands('shot_thumbnail')).toHaveLength(6);
  });

  it.each([
    ['no capture', () => []],
    [
      'a failed listing',
      () => {
        throw 'unreadable';
      },
    ],
  ])('with %s shows only the file button', async (_name, list) => {
    const s = strip((cmd) => (cmd === 'list_shots' ? list() : null));
    await settle();
    expect(s.shots.hidden).toBe(true);
    expect(s.container.querySelectorAll('.mc-launch-shot')).toHaveLength(0);
    expect(s.container.querySelector('[data-action="attach-files"]')?.textContent).toBe('Attach files');
  });

  it('a capture click inserts the Linux form of its path for a WSL project and raises input', async () => {
    const s = strip(
      (cmd, args) => {
        if (cmd === 'list_shots') return [shot(1)];
        if (cmd === 'wsl_to_linux') return `/mnt/c${String(args.winPath)}`;
        return null;
      },
      { wsl: true },
    );
    await settle();
    s.textarea.value = 'look';
    s.textarea.setSelectionRange(4, 4);
    (s.container.querySelector('.mc-launch-shot img') as HTMLElement).click();
    await settle();
    expect(s.commands('wsl_to_linux').map((c) => c.args)).toEqual([{ distro: 'Ubuntu', winPath: shot(1).path }]);
    expect(s.textarea.value).toBe(`look /mnt/c${shot(1).path} `);
    expect(s.textarea.selectionStart).toBe(s.textarea.value.length);
    expect(s.inputs).toEqual([s.textarea.value]);
  });

  it('goes on inserting after an insert that failed', async () => {
    const s = strip((cmd) => (cmd === 'list_shots' ? [shot(1), shot(2)] : null), { wsl: true });
    await settle();
    let conversions = 0;
    s.bridge.pathForTarget = async (_target, path) => {
      conversions += 1;
      if (conversions === 1) throw new Error('conversion lost');
      return `/mnt/c${path}`;
    };
    const [first, second] = Array.from(s.container.querySelectorAll<HTMLElement>('.mc-launch-shot'));
    first!.click();
    await settle();
    expect(s.textarea.value).toBe('');
    expect(console.error).toHaveBeenCalledWith('insertPath', expect.objectContaining({ message: 'conversion lost' }));
    second!.click();
    await settle();
    expect(s.textarea.value).toBe(`/mnt/c${shot(2).path} `);
    first!.click();
    await settle();
    expect(s.textarea.value).toBe(`/mnt/c${shot(2).path} /mnt/c${shot(1).path} `);
  });

  it('the file button inserts every chosen path in order; a cancel inserts nothing', async () => {
    const s = strip(() => [], {}, [['/a/one.txt', '/b/two.txt'], null, '/c/three.txt']);
    await settle();
    const button = s.container.querySelector('[data-action="attach-files"]') as HTMLElement;
    button.click();
    await settle();
    await settle();
    expect(s.textarea.value).toBe('/a/one.txt /b/two.txt ');
    button.click();
    await settle();
    expect(s.textarea.value).toBe('/a/one.txt /b/two.txt ');
    button.click();
    await settle();
    await settle();
    expect(s.textarea.value).toBe('/a/one.txt /b/two.txt /c/three.txt ');
    expect(s.pickerCalls).toEqual([
      { multiple: true, title: 'Attach files' },
      { multiple: true, title: 'Attach files' },
      { multiple: true, title: 'Attach files' },
    ]);
  });
});
