import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A stand-in for xterm.js that records what the widget asks of it and lets a test play the
// user (typing, selecting, resizing) and the program (titles, escape sequences).
const xterm = vi.hoisted(() => {
  type Listener<T> = (value: T) => void;
  class Emitter<T> {
    listeners: Listener<T>[] = [];
    event = (listener: Listener<T>) => {
      this.listeners.push(listener);
      return { dispose: () => (this.listeners = this.listeners.filter((l) => l !== listener)) };
    };
    fire(value: T): void {
      for (const listener of [...this.listeners]) listener(value);
    }
  }
  class FakeTerminal {
    static all: FakeTerminal[] = [];
    options: Record<string, unknown>;
    cols = 80;
    rows = 24;
    written: (string | Uint8Array)[] = [];
    pasted: string[] = [];
    focused = 0;
    disposed = false;
    openedIn: HTMLElement | null = null;
    selection = '';
    keyHandler: ((event: KeyboardEvent) => boolean) | null = null;
    csi: { id: unknown; handler: () => boolean; disposed: boolean }[] = [];
    dcs: { id: unknown; handler: (data: string) => boolean; disposed: boolean }[] = [];
    data = new Emitter<string>();
    resize = new Emitter<{ cols: number; rows: number }>();
    title = new Emitter<string>();
    selectionChange = new Emitter<void>();
    onData = this.data.event;
    onResize = this.resize.event;
    onTitleChange = this.title.event;
    onSelectionChange = this.selectionChange.event;
    parser = {
      registerCsiHandler: (id: unknown, handler: () => boolean) => {
        const entry = { id, handler, disposed: false };
        this.csi.push(entry);
        return { dispose: () => (entry.disposed = true) };
      },
      registerDcsHandler: (id: unknown, handler: (data: string) => boolean) => {
        const entry = { id, handler, disposed: false };
        this.dcs.push(entry);
        return { dispose: () => (entry.disposed = true) };
      },
    };
    constructor(options: Record<string, unknown>) {
      this.options = { ...options };
      FakeTerminal.all.push(this);
    }
    loadAddon(addon: { activate?: (t: FakeTerminal) => void }): void {
      addon.activate?.(this);
    }
    open(host: HTMLElement): void {
      this.openedIn = host;
      host.appendChild(document.createElement('div')).className = 'xterm';
    }
    write(data: string | Uint8Array): void {
      this.written.push(data);
    }
    paste(data: string): void {
      this.pasted.push(data);
    }
    focus(): void {
      this.focused += 1;
    }
    getSelection(): string {
      return this.selection;
    }
    hasSelection(): boolean {
      return this.selection !== '';
    }
    attachCustomKeyEventHandler(handler: (event: KeyboardEvent) => boolean): void {
      this.keyHandler = handler;
    }
    dispose(): void {
      this.disposed = true;
      this.openedIn?.querySelector('.xterm')?.remove();
    }
  }
  class FakeFitAddon {
    static fits = 0;
    terminal: FakeTerminal | null = null;
    activate(terminal: FakeTerminal): void {
      this.terminal = terminal;
    }
    fit(): void {
      FakeFitAddon.fits += 1;
    }
    dispose(): void {}
  }
  // The WebGL addon: `failing` plays a web view without WebGL 2, where activation throws.
  class FakeWebglAddon {
    static all: FakeWebglAddon[] = [];
    static failing = false;
    terminal: FakeTerminal | null = null;
    disposed = false;
    contextLoss = new Emitter<void>();
    onContextLoss = this.contextLoss.event;
    constructor() {
      FakeWebglAddon.all.push(this);
    }
    activate(terminal: FakeTerminal): void {
      if (FakeWebglAddon.failing) throw new Error('WebGL2 not supported');
      this.terminal = terminal;
    }
    dispose(): void {
      this.disposed = true;
    }
  }
  return { FakeTerminal, FakeFitAddon, FakeWebglAddon };
});

vi.mock('@xterm/xterm', () => ({ Terminal: xterm.FakeTerminal }));
vi.mock('@xterm/addon-fit', () => ({ FitAddon: xterm.FakeFitAddon }));
vi.mock('@xterm/addon-webgl', () => ({ WebglAddon: xterm.FakeWebglAddon }));

import { createFakeTransport } from '../testing/fake-transport.ts';
import { trackGlobalListeners } from '../testing/component-check.ts';
import { createPageBridge } from './api.ts';
import {
  TERMINAL_PALETTES,
  TERMINAL_VERSION_REPLY,
  capabilityReplies,
  classifyKey,
  createAgentTerminal,
  createShellTerminal,
  useFastestRenderer,
  type TerminalBridge,
} from './terminal.ts';
import { setTheme } from './theme.ts';

type Answer = (cmd: string, args: Record<string, unknown>) => unknown;

function setup(answer: Answer = () => null) {
  const fake = createFakeTransport(answer);
  const bridge: TerminalBridge = createPageBridge(fake.transport);
  const host = document.body.appendChild(document.createElement('div'));
  return { ...fake, bridge, host, commands: () => fake.calls.map((c) => c.cmd) };
}

const lastTerminal = () => xterm.FakeTerminal.all[xterm.FakeTerminal.all.length - 1]!;
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

function key(init: KeyboardEventInit & { type?: string }): KeyboardEvent {
  return new KeyboardEvent(init.type ?? 'keydown', { cancelable: true, ...init });
}

function sized(host: HTMLElement, width: number, height: number): void {
  Object.defineProperty(host, 'clientWidth', { configurable: true, value: width });
  Object.defineProperty(host, 'clientHeight', { configurable: true, value: height });
}

beforeEach(() => {
  xterm.FakeTerminal.all = [];
  xterm.FakeFitAddon.fits = 0;
  xterm.FakeWebglAddon.all = [];
  xterm.FakeWebglAddon.failing = false;
  setTheme('dark');
});

afterEach(() => {
  document.body.innerHTML = '';
});

describe('starting', () => {
  it('starts a shell with its size, folder and target, and an agent with every launch argument', async () => {
    const t = setup();
    const wsl = { kind: 'wsl', distro: 'Debian' } as const;
    await createShellTerminal(t.host, { id: 's1', cwd: '/p', target: wsl, bridge: t.bridge });
    await createAgentTerminal(t.host, { id: 'a1', provider: 'claude', cwd: '/q', bridge: t.bridge });
    expect(t.calls).toEqual([
      { cmd: 'shell_start', args: { id: 's1', cwd: '/p', target: wsl, cols: 80, rows: 24 } },
      {
        cmd: 'pty_start',
        args: {
          id: 'a1',
          cwd: '/q',
          provider: 'claude',
          sessionUuid: null,
          resume: false,
          target: { kind: 'local' },
          cols: 80,
          rows: 24,
          settingsOverride: null,
        },
      },
    ]);
  });

  it('a failed start rejects, disposes the terminal and leaves no listener or session behind', async () => {
    const globals = trackGlobalListeners();
    const t = setup((cmd) => {
      if (cmd === 'shell_start') throw new Error('openpty: no device');
      return null;
    });
    await expect(createShellTerminal(t.host, { id: 's1', cwd: '/p', bridge: t.bridge })).rejects.toThrow('openpty: no device');
    const term = lastTerminal();
    expect(term.disposed).toBe(true);
    expect(term.data.listeners).toHaveLength(0);
    expect(term.selectionChange.listeners).toHaveLength(0);
    expect(t.hub.count()).toBe(0);
    expect(globals.outstanding()).toEqual({});
    expect(t.host.querySelector('.xterm')).toBeNull();
    // Nothing was started, so nothing is killed.
    expect(t.commands()).toEqual(['shell_start']);
  });

  it('fits only a host that has a size', async () => {
    const t = setup();
    sized(t.host, 0, 0);
    const hidden = await createShellTerminal(t.host, { id: 's1', cwd: '/p', bridge: t.bridge });
    hidden.fit();
    expect(xterm.FakeFitAddon.fits).toBe(0);
    sized(t.host, 600, 200);
    hidden.fit();
    expect(xterm.FakeFitAddon.fits).toBe(1);
  });
});

describe('output, input and size', () => {
  it('writes only the output of its own session', async () => {
    const t = setup();
    const one = t.host.appendChild(document.createElement('div'));
    const two = t.host.appendChild(document.createElement('div'));
    await createShellTerminal(one, { id: 'one', cwd: '/p', bridge: t.bridge });
    const first = lastTerminal();
    await createShellTerminal(two, { id: 'two', cwd: '/p', bridge: t.bridge });
    const second = lastTerminal();
    t.hub.emit('pty:data', { id: 'one', data: 'hello' });
    t.hub.emit('pty:data', { id: 'two', data: 'world' });
    t.hub.emit('pty:data', { id: 'three', data: 'nobody' });
    t.hub.emit('pty:data', null);
    t.hub.emit('pty:data', { id: 'one', data: 42 });
    // The loopback transport carries the output as its UTF-8 bytes: they go to xterm.js as they are.
    const bytes = new TextEncoder().encode('é\r\n');
    t.hub.emit('pty:data', { id: 'one', data: bytes });
    expect(first.written).toEqual(['hello', bytes]);
    expect(second.written).toEqual(['world']);
  });

  it('sends typed input and size changes to its session, and the title to the callback', async () => {
    const titles: string[] = [];
    const t = setup();
    await createAgentTerminal(t.host, { id: 'a', provider: 'claude', cwd: '/p', bridge: t.bridge, onTitle: (x) => titles.push(x) });
    const term = lastTerminal();
    t.calls.length = 0;
    term.data.fire('ls\r');
    term.resize.fire({ cols: 120, rows: 30 });
    term.title.fire('claude: working');
    expect(t.calls).toEqual([
      { cmd: 'pty_write', args: { id: 'a', data: 'ls\r' } },
      { cmd: 'pty_resize', args: { id: 'a', cols: 120, rows: 30 } },
    ]);
    expect(titles).toEqual(['claude: working']);
  });

  it('insertText types into the session and focuses; dispose kills the session and stops listening', async () => {
    const globals = trackGlobalListeners();
    const t = setup();
    const widget = await createShellTerminal(t.host, { id: 's', cwd: '/p', bridge: t.bridge });
    const term = lastTerminal();
    widget.insertText('echo hi');
    expect(term.focused).toBe(1);
    widget.dispose();
    widget.dispose();
    t.hub.emit('pty:data', { id: 's', data: 'late' });
    expect(term.written).toEqual([]);
    expect(term.disposed).toBe(true);
    expect(t.commands()).toEqual(['shell_start', 'pty_write', 'pty_kill']);
    expect(t.calls[2]!.args).toEqual({ id: 's' });
    expect(t.hub.count()).toBe(0);
    expect(globals.outstanding()).toEqual({});
  });
});

describe('theme', () => {
  it.each([
    ['claude', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'light'],
    ['codex', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'dark'],
    ['cursor', 'mozilla/5.0 (windows nt 10.0)', 'dark'],
    ['codex', 'Mozilla/5.0 (X11; Linux x86_64)', 'light'],
  ])('a %s agent under %s in the light theme shows the %s palette and keeps it on switches', async (provider, userAgent, expected) => {
    setTheme('light');
    const t = setup();
    await createAgentTerminal(t.host, { id: 'a', provider, cwd: '/p', bridge: t.bridge, userAgent });
    const term = lastTerminal();
    expect(term.options.theme).toEqual(TERMINAL_PALETTES[expected as 'dark' | 'light']);
    setTheme('dark');
    expect(term.options.theme).toEqual(TERMINAL_PALETTES.dark);
    setTheme('light');
    expect(term.options.theme).toEqual(TERMINAL_PALETTES[expected as 'dark' | 'light']);
  });

  it('gives xterm the font, size, cursor and selection options', async () => {
    const t = setup();
    await createShellTerminal(t.host, { id: 's', cwd: '/p', bridge: t.bridge });
    expect(lastTerminal().options).toMatchObject({
      fontFamily: '"Cascadia Code", Consolas, monospace',
      fontSize: 13,
      cursorBlink: true,
      macOptionClickForcesSelection: true,
    });
  });
});

describe('keys', () => {
  it.each([
    // [event, agent, has selection, action]
    [{ key: 'C', ctrlKey: true, shiftKey: true }, false, true, 'copy'],
    [{ key: 'C', ctrlKey: true, shiftKey: true }, false, false, 'terminal'],
    [{ key: 'c', metaKey: true }, false, true, 'copy'],
    [{ key: 'c', metaKey: true, altKey: true }, false, true, 'terminal'],
    [{ key: 'c', ctrlKey: true }, true, true, 'terminal'],
    [{ key: 'v', ctrlKey: true }, false, false, 'paste'],
    [{ key: 'V', ctrlKey: true, shiftKey: true }, true, false, 'paste'],
    [{ key: 'v', metaKey: true }, false, false, 'paste'],
    [{ key: 'v', ctrlKey: true, altKey: true }, false, false, 'terminal'],
    [{ key: 'Enter', shiftKey: true }, true, false, 'agent-newline'],
    [{ key: 'Enter', ctrlKey: true }, true, false, 'agent-newline'],
    [{ key: 'Enter', shiftKey: true, altKey: true }, true, false, 'terminal'],
    [{ key: 'Enter', shiftKey: true }, false, false, 'terminal'],
    [{ key: 'Enter' }, true, false, 'terminal'],
    [{ key: 'Enter', shiftKey: true, type: 'keypress' }, true, false, 'terminal'],
    [{ key: 'C', ctrlKey: true, shiftKey: true, type: 'keyup' }, false, true, 'terminal'],
  ])('%o (agent %s, selection %s) is %s', (init, agent, selection, action) => {
    expect(classifyKey(key(init), agent, selection)).toBe(action);
  });

  it('Shift+Enter in an agent sends ESC and carriage return instead of reaching the terminal', async () => {
    const t = setup();
    await createAgentTerminal(t.host, { id: 'a', provider: 'claude', cwd: '/p', bridge: t.bridge });
    const event = key({ key: 'Enter', shiftKey: true });
    expect(lastTerminal().keyHandler!(event)).toBe(false);
    expect(event.defaultPrevented).toBe(true);
    expect(t.calls.at(-1)).toEqual({ cmd: 'pty_write', args: { id: 'a', data: '\x1b\r' } });
  });

  it('a key the page already handled (a hotkey) does not reach the terminal', async () => {
    const t = setup();
    await createAgentTerminal(t.host, { id: 'a', provider: 'claude', cwd: '/p', bridge: t.bridge });
    const hotkey = key({ key: 'm', ctrlKey: true });
    expect(lastTerminal().keyHandler!(hotkey)).toBe(true);
    hotkey.preventDefault();
    expect(lastTerminal().keyHandler!(hotkey)).toBe(false);
    expect(t.commands()).toEqual(['pty_start']);
  });

  it('Shift+Enter in a shell reaches the terminal untouched', async () => {
    const t = setup();
    await createShellTerminal(t.host, { id: 's', cwd: '/p', bridge: t.bridge });
    expect(lastTerminal().keyHandler!(key({ key: 'Enter', shiftKey: true }))).toBe(true);
    expect(t.commands()).toEqual(['shell_start']);
  });

  it('copies the selection as soon as it changes, and on Ctrl+Shift+C only while there is one', async () => {
    const t = setup();
    await createShellTerminal(t.host, { id: 's', cwd: '/p', bridge: t.bridge });
    const term = lastTerminal();
    term.selection = 'picked';
    term.selectionChange.fire();
    term.selection = '';
    term.selectionChange.fire();
    expect(term.keyHandler!(key({ key: 'C', ctrlKey: true, shiftKey: true }))).toBe(true);
    term.selection = 'again';
    expect(term.keyHandler!(key({ key: 'C', ctrlKey: true, shiftKey: true }))).toBe(false);
    expect(t.calls.filter((c) => c.cmd === 'clipboard_set_text').map((c) => c.args)).toEqual([
      { text: 'picked' },
      { text: 'again' },
    ]);
  });
});

describe('paste', () => {
  function pasteInto(host: HTMLElement): ClipboardEvent {
    const inner = host.querySelector('.xterm') as HTMLElement;
    const event = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent;
    inner.dispatchEvent(event);
    return event;
  }

  it.each([
    ['an agent with an image types the capture path between spaces', true, '/shots/a.png', 'text', { kind: 'local' }, ' /shots/a.png ', null],
    ['an agent of a WSL project types the Linux form of the path', true, 'C:\\shots\\a.png', '', { kind: 'wsl', distro: 'Ubuntu' }, ' /mnt/c/shots/a.png ', null],
    ['an agent without an image pastes the text', true, null, 'some text', { kind: 'local' }, null, 'some text'],
    ['a shell pastes the text and never asks for an image', false, '/shots/a.png', 'shell text', { kind: 'local' }, null, 'shell text'],
    ['a shell with an image only pastes nothing', false, '/shots/a.png', undefined, { kind: 'local' }, null, null],
  ] as const)('%s', async (_name, agent, image, text, target, typed, pasted) => {
    const shots: unknown[] = [];
    const onShots = (e: Event) => shots.push(e.type);
    window.addEventListener('ide:shots-changed', onShots);
    const t = setup((cmd, args) => {
      if (cmd === 'clipboard_save_image') return image;
      if (cmd === 'clipboard_get_text') {
        if (text === undefined) throw new Error('no text');
        return text;
      }
      if (cmd === 'wsl_to_linux') return '/mnt/c/shots/a.png';
      void args;
      return null;
    });
    const options = { id: 'x', cwd: '/p', target, bridge: t.bridge };
    await (agent ? createAgentTerminal(t.host, { ...options, provider: 'claude' }) : createShellTerminal(t.host, options));
    const event = pasteInto(t.host);
    await flush();
    await flush();
    window.removeEventListener('ide:shots-changed', onShots);
    expect(event.defaultPrevented).toBe(true);
    expect(t.calls.filter((c) => c.cmd === 'pty_write').map((c) => c.args.data)).toEqual(typed === null ? [] : [typed]);
    expect(lastTerminal().pasted).toEqual(pasted === null ? [] : [pasted]);
    expect(shots).toEqual(typed === null ? [] : ['ide:shots-changed']);
    if (!agent) expect(t.commands()).not.toContain('clipboard_save_image');
  });

  it('Ctrl+V is left to the browser so that its paste event arrives', async () => {
    const t = setup();
    await createShellTerminal(t.host, { id: 's', cwd: '/p', bridge: t.bridge });
    const event = key({ key: 'v', ctrlKey: true });
    expect(lastTerminal().keyHandler!(event)).toBe(false);
    expect(event.defaultPrevented).toBe(false);
  });

  it('a failing image save is logged as a paste failure and pastes nothing', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const t = setup((cmd) => {
      if (cmd === 'clipboard_save_image') throw new Error('encoder failed');
      return 'text';
    });
    await createAgentTerminal(t.host, { id: 'a', provider: 'claude', cwd: '/p', bridge: t.bridge });
    pasteInto(t.host);
    await flush();
    expect(errors).toHaveBeenCalledWith('paste', expect.any(Error));
    expect(lastTerminal().pasted).toEqual([]);
  });
});

describe('query replies', () => {
  it.each([
    ['', '\x1bP0+r\x1b\\'],
    ['544e', '\x1bP0+r544e\x1b\\'],
    ['544e;436f', '\x1bP0+r544e\x1b\\\x1bP0+r436f\x1b\\'],
  ])('capability query %j is answered %j', (payload, reply) => {
    expect(capabilityReplies(payload)).toBe(reply);
  });

  it('an opencode agent answers the version and capability queries; other agents register none', async () => {
    const t = setup();
    const opencode = await createAgentTerminal(t.host, { id: 'o', provider: 'opencode', cwd: '/p', bridge: t.bridge });
    const term = lastTerminal();
    expect(term.csi.map((c) => c.id)).toEqual([{ prefix: '>', final: 'q' }]);
    expect(term.dcs.map((c) => c.id)).toEqual([{ intermediates: '+', final: 'q' }]);
    expect(term.csi[0]!.handler()).toBe(true);
    expect(term.dcs[0]!.handler('544e;436f')).toBe(true);
    await flush();
    expect(t.calls.filter((c) => c.cmd === 'pty_write').map((c) => c.args.data)).toEqual([
      TERMINAL_VERSION_REPLY,
      '\x1bP0+r544e\x1b\\\x1bP0+r436f\x1b\\',
    ]);
    expect(TERMINAL_VERSION_REPLY).toBe('\x1bP>|xterm.js 6.0.0\x1b\\');
    opencode.dispose();
    expect([...term.csi, ...term.dcs].every((h) => h.disposed)).toBe(true);

    await createAgentTerminal(t.host, { id: 'c', provider: 'claude', cwd: '/p', bridge: t.bridge });
    expect(lastTerminal().csi).toEqual([]);
    expect(lastTerminal().dcs).toEqual([]);
  });
});

describe('typing order', () => {
  it('sends one write at a time, in order, joining what was typed while one was under way', async () => {
    const pending: (() => void)[] = [];
    const fake = createFakeTransport();
    const writes: string[] = [];
    const transport = {
      ...fake.transport,
      call: (cmd: string, args: Record<string, unknown>) => {
        if (cmd !== 'pty_write') return Promise.resolve(null);
        writes.push(args.data as string);
        return new Promise((resolve) => pending.push(() => resolve(null)));
      },
    };
    const bridge = createPageBridge(transport);
    const host = document.body.appendChild(document.createElement('div'));
    await createShellTerminal(host, { id: 's', cwd: '/p', bridge });
    const term = lastTerminal();
    for (const ch of ['t', 'b', 'k']) term.data.fire(ch);
    expect(writes).toEqual(['t']);
    pending.shift()!();
    await flush();
    expect(writes).toEqual(['t', 'bk']);
    term.data.fire('\r');
    expect(writes).toEqual(['t', 'bk']);
    pending.shift()!();
    await flush();
    expect(writes).toEqual(['t', 'bk', '\r']);
  });
});

describe('before the session has started', () => {
  it('keeps what is typed and the last size until the session exists, then sends them in order', async () => {
    let started!: () => void;
    const t = setup((cmd) => (cmd === 'shell_start' ? new Promise((resolve) => (started = () => resolve(null))) : null));
    const creation = createShellTerminal(t.host, { id: 's', cwd: '/p', bridge: t.bridge });
    const term = lastTerminal();
    // Typed as soon as the terminal shows, while its fonts and renderer still load.
    term.data.fire('ec');
    await flush();
    expect(t.commands()).toEqual(['shell_start']);
    // Typed, and the panel resized, while the session starts.
    term.data.fire('ho ok\r');
    term.cols = 120;
    term.rows = 30;
    term.resize.fire({ cols: 120, rows: 30 });
    expect(t.commands()).toEqual(['shell_start']);
    started();
    await creation;
    await flush();
    expect(t.calls.slice(1)).toEqual([
      { cmd: 'pty_resize', args: { id: 's', cols: 120, rows: 30 } },
      { cmd: 'pty_write', args: { id: 's', data: 'echo ok\r' } },
    ]);
  });

  it('a failed start sends nothing of what was typed', async () => {
    const t = setup((cmd) => (cmd === 'shell_start' ? Promise.reject('refused') : null));
    const creation = createShellTerminal(t.host, { id: 's', cwd: '/p', bridge: t.bridge });
    lastTerminal().data.fire('ls\r');
    await expect(creation).rejects.toBe('refused');
    await flush();
    expect(t.commands()).toEqual(['shell_start']);
  });
});

describe('renderer', () => {
  it('draws with WebGL where it starts, and goes back to the DOM renderer when the context is lost', async () => {
    const t = setup();
    const widget = await createShellTerminal(t.host, { id: 's', cwd: '/p', bridge: t.bridge });
    const [addon] = xterm.FakeWebglAddon.all;
    expect(addon?.terminal).toBe(lastTerminal());
    expect(addon?.disposed).toBe(false);
    addon!.contextLoss.fire();
    expect(addon?.disposed).toBe(true);
    // Output still reaches the terminal, now drawn by the DOM renderer.
    t.hub.emit('pty:data', { id: 's', data: 'after' });
    expect(lastTerminal().written).toEqual(['after']);
    widget.dispose();
  });

  it('keeps the DOM renderer without WebGL 2 and starts the session all the same', async () => {
    xterm.FakeWebglAddon.failing = true;
    const t = setup();
    await createShellTerminal(t.host, { id: 's', cwd: '/p', bridge: t.bridge });
    expect(xterm.FakeWebglAddon.all).toHaveLength(1);
    expect(xterm.FakeWebglAddon.all[0]?.disposed).toBe(true);
    expect(t.commands()).toEqual(['shell_start']);
    t.hub.emit('pty:data', { id: 's', data: 'hello' });
    expect(lastTerminal().written).toEqual(['hello']);
  });

  it.each([
    ['the addon starts', false, async () => xterm.FakeWebglAddon, 'webgl', 0],
    ['WebGL 2 is missing', true, async () => xterm.FakeWebglAddon, 'dom', 0],
    ['its code cannot be loaded', false, () => Promise.reject(new Error('chunk failed')), 'dom', 1],
  ] as const)('reports the renderer in use when %s', async (_, failing, load, expected, warnings) => {
    xterm.FakeWebglAddon.failing = failing;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const term = new xterm.FakeTerminal({});
    const renderer = await useFastestRenderer(term as never, load as never);
    expect(renderer).toBe(expected);
    expect(xterm.FakeWebglAddon.all.every((addon) => addon.disposed === (expected === 'dom'))).toBe(true);
    expect(warn).toHaveBeenCalledTimes(warnings);
  });
});
