// One xterm.js terminal bound to one pseudo-terminal session of the back end: output from
// "pty:data", keystrokes and sizes back through the terminal commands, the program's copy
// and paste rules, and the colours of the page's theme. Shared because the terminal panel,
// the agent pane and the install assistant all host terminals.

import { FitAddon } from '@xterm/addon-fit';
import { Terminal, type ITerminalAddon, type ITerminalOptions, type ITheme } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { invoke, localTarget, on, pathForTarget, type Target } from './api.ts';
import { emit } from './bus.ts';
import { createDirectCalls } from './direct-calls.ts';
import { DisposableBag, disposable } from './lifetime.ts';
import { currentTheme, onThemeChange, type Theme } from './theme.ts';

/** The back-end side the widget talks to; tests build it over a fake transport. */
export interface TerminalBridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  on(name: string, listener: (payload: unknown) => void): () => void;
  pathForTarget(target: Target, path: string): Promise<string>;
}

const pageBridge: TerminalBridge = { invoke, on, pathForTarget };

/** A started terminal. */
export interface TerminalWidget {
  readonly id: string;
  /** Fits the terminal to its host; a host of zero size is left alone. */
  fit(): void;
  focus(): void;
  /** Types `text` into the session and focuses the terminal. */
  insertText(text: string): void;
  /** Ends the session and removes the terminal. */
  dispose(): void;
}

/** Options of the common core. */
export interface TerminalOptions {
  id: string;
  /** Agent terminals paste clipboard images as paths and turn Shift+Enter into a line break. */
  agent: boolean;
  target?: Target;
  onTitle?: (title: string) => void;
  /** Keeps the dark colours whatever the page's theme. */
  forceDark?: boolean;
  /** Answers the version and capability queries of full-screen interfaces that need them. */
  queryReplies?: boolean;
  /** Starts the back-end session once the terminal knows its size. */
  start: (cols: number, rows: number) => Promise<unknown>;
  bridge?: TerminalBridge;
}

const ESC = '\x1b';
/** The version the terminal reports to a version query. */
export const TERMINAL_VERSION_REPLY = `${ESC}P>|xterm.js 6.0.0${ESC}\\`;

/** The colours of each theme. */
export const TERMINAL_PALETTES: Readonly<Record<Theme, Readonly<ITheme>>> = {
  dark: {
    background: '#1e1e1e',
    foreground: '#d4d4d4',
    cursor: '#aeafad',
    cursorAccent: '#1e1e1e',
    selectionBackground: 'rgba(255,255,255,0.18)',
    black: '#000000',
    red: '#f44747',
    green: '#6a9955',
    yellow: '#d7ba7d',
    blue: '#569cd6',
    magenta: '#c586c0',
    cyan: '#9cdcfe',
    white: '#d4d4d4',
    brightBlack: '#808080',
    brightRed: '#f44747',
    brightGreen: '#6a9955',
    brightYellow: '#d7ba7d',
    brightBlue: '#569cd6',
    brightMagenta: '#c586c0',
    brightCyan: '#9cdcfe',
    brightWhite: '#e6e6e6',
  },
  light: {
    background: '#f5f5f5',
    foreground: '#1a1a1a',
    cursor: '#0070f3',
    cursorAccent: '#ffffff',
    selectionBackground: 'rgba(0,112,243,0.25)',
    black: '#383a42',
    red: '#c0392b',
    green: '#27ae60',
    yellow: '#d68910',
    blue: '#1565c0',
    magenta: '#8e44ad',
    cyan: '#0097a7',
    white: '#d0d0d0',
    brightBlack: '#6e6e6e',
    brightRed: '#e74c3c',
    brightGreen: '#2ecc71',
    brightYellow: '#f39c12',
    brightBlue: '#1976d2',
    brightMagenta: '#9b59b6',
    brightCyan: '#00acc1',
    brightWhite: '#ffffff',
  },
};

/** The replies to a capability query: each hexadecimal name answered as not available. */
export function capabilityReplies(payload: string): string {
  const names = payload.match(/[0-9a-fA-F]+/g) ?? [];
  if (names.length === 0) return `${ESC}P0+r${ESC}\\`;
  return names.map((name) => `${ESC}P0+r${name}${ESC}\\`).join('');
}

/** What a key-down means to the widget, before the terminal sees it. */
export type KeyAction = 'copy' | 'paste' | 'agent-newline' | 'terminal';

/** Sorts a key event: the copy and paste keys, the agent's line break, or the terminal's own. */
export function classifyKey(event: KeyboardEvent, agent: boolean, hasSelection: boolean): KeyAction {
  if (event.type !== 'keydown') return 'terminal';
  const key = event.key.toLowerCase();
  const copyKeys =
    (event.ctrlKey && event.shiftKey && key === 'c') || (event.metaKey && !event.ctrlKey && !event.altKey && key === 'c');
  if (copyKeys) return hasSelection ? 'copy' : 'terminal';
  if ((event.ctrlKey || event.metaKey) && !event.altKey && key === 'v') return 'paste';
  if (agent && event.key === 'Enter' && (event.ctrlKey || event.shiftKey) && !event.altKey) return 'agent-newline';
  return 'terminal';
}

/** The options every terminal of the page is created with, in the colours of `theme`. */
export function terminalOptions(theme: Readonly<ITheme>): ITerminalOptions {
  return {
    fontFamily: '"Cascadia Code", Consolas, monospace',
    fontSize: 13,
    cursorBlink: true,
    macOptionClickForcesSelection: true,
    theme: { ...theme },
  };
}

/** What draws a terminal: xterm.js's WebGL renderer or its DOM renderer. */
export type TerminalRenderer = 'webgl' | 'dom';

/** The part of the WebGL addon the widget uses. */
export interface WebglRendererAddon extends ITerminalAddon {
  onContextLoss(listener: () => void): { dispose(): void };
}

/** Loads the WebGL addon's code; its own chunk, fetched when the first terminal opens. */
export type WebglLoader = () => Promise<new () => WebglRendererAddon>;

const loadWebglAddon: WebglLoader = async () => (await import('@xterm/addon-webgl')).WebglAddon;

/** Draws `term` (already opened) with WebGL where the web view offers it: many times faster
 *  than the DOM renderer on large output. Without WebGL, or when the addon cannot start, the
 *  DOM renderer stays; a WebGL context lost later hands the terminal back to it. */
export async function useFastestRenderer(
  term: Terminal,
  load: WebglLoader = loadWebglAddon,
): Promise<TerminalRenderer> {
  let Addon: new () => WebglRendererAddon;
  try {
    Addon = await load();
  } catch (e) {
    console.warn('[terminal] WebGL renderer unavailable, drawing with the DOM', e);
    return 'dom';
  }
  const addon = new Addon();
  try {
    term.loadAddon(addon);
  } catch {
    // No WebGL 2 in this web view (software-only or switched off): the DOM renderer keeps going.
    addon.dispose();
    return 'dom';
  }
  addon.onContextLoss(() => addon.dispose());
  return 'webgl';
}

function hostHasSize(host: HTMLElement): boolean {
  return host.clientWidth > 0 && host.clientHeight > 0;
}

async function fontsLoaded(): Promise<void> {
  try {
    await document.fonts?.ready;
  } catch {
    // A font that fails to load only changes the cell size; the next fit corrects it.
  }
}

/** Creates the terminal in `host`, starts its session, and resolves with the widget. When the
 *  start fails, everything made so far is removed and the creation rejects with its error. */
export async function createTerminal(host: HTMLElement, options: TerminalOptions): Promise<TerminalWidget> {
  const bridge = options.bridge ?? pageBridge;
  const target = options.target ?? localTarget;
  const { id } = options;
  const bag = new DisposableBag();
  const palette = (theme: Theme): ITheme => ({ ...TERMINAL_PALETTES[options.forceDark ? 'dark' : theme] });
  const calls = createDirectCalls(bridge.invoke);
  // Keystrokes go out one write at a time, in order: concurrent calls may be served out of
  // order, which would type "tbk" as "bkt". What arrives meanwhile is sent together next.
  // Keys typed before the session has started wait for it: a write to no session is lost, and
  // the terminal shows (and takes keys) while its fonts, renderer and session still load.
  let unsent = '';
  let sending = false;
  let started = false;
  const write = (data: string): void => {
    unsent += data;
    sendUnsent();
  };
  const sendUnsent = (): void => {
    if (sending || !started || unsent === '') return;
    sending = true;
    void (async () => {
      while (unsent !== '') {
        const chunk = unsent;
        unsent = '';
        await calls.ptyWrite(id, chunk).catch(() => {});
      }
      sending = false;
    })();
  };

  const term = new Terminal(terminalOptions(palette(currentTheme())));
  bag.add(disposable(() => term.dispose()));
  bag.add(disposable(onThemeChange((theme) => (term.options.theme = palette(theme)))));

  const fitAddon = new FitAddon();
  term.loadAddon(fitAddon);
  term.open(host);
  // Fetched while the fonts load: the first fit already measures the renderer that stays.
  const renderer = useFastestRenderer(term);
  const fit = (): void => {
    if (!hostHasSize(host)) return;
    try {
      fitAddon.fit();
    } catch {
      // A fit during a layout change can fail; the next size change fits again.
    }
  };

  if (options.queryReplies) {
    bag.add(
      term.parser.registerCsiHandler({ prefix: '>', final: 'q' }, () => {
        write(TERMINAL_VERSION_REPLY);
        return true;
      }),
    );
    bag.add(
      term.parser.registerDcsHandler({ intermediates: '+', final: 'q' }, (payload) => {
        write(capabilityReplies(payload));
        return true;
      }),
    );
  }

  bag.add(
    disposable(
      bridge.on('pty:data', (payload) => {
        // The text, or its UTF-8 bytes where the transport carries them so (xterm.js reads both).
        const output = payload as { id?: unknown; data?: unknown } | null;
        if (output?.id !== id) return;
        if (typeof output.data === 'string' || output.data instanceof Uint8Array) term.write(output.data);
      }),
    ),
  );

  if (options.onTitle) {
    const onTitle = options.onTitle;
    bag.add(term.onTitleChange((title) => onTitle(title)));
  }

  bag.add(term.onData((data) => write(data)));
  bag.add(
    term.onResize(({ cols, rows }) => {
      if (started) calls.ptyResize(id, cols, rows).catch(() => {});
    }),
  );

  const copySelection = (): void => {
    const text = term.getSelection();
    if (text !== '') calls.clipboardSetText(text).catch(() => {});
  };
  bag.add(term.onSelectionChange(() => copySelection()));

  term.attachCustomKeyEventHandler((event) => {
    // A key the page already acted on (a hotkey, caught before the terminal) is not also typed:
    // Ctrl+M would otherwise send a carriage return and submit the agent's prompt.
    if (event.defaultPrevented) return false;
    const action = classifyKey(event, options.agent, term.hasSelection());
    if (action === 'copy') {
      event.preventDefault();
      copySelection();
      return false;
    }
    if (action === 'agent-newline') {
      // Prevented so the key-press that would follow does not also submit.
      event.preventDefault();
      write(`${ESC}\r`);
      return false;
    }
    // Not handled here so that the browser raises its paste event, caught below.
    if (action === 'paste') return false;
    return true;
  });

  const pasteFlow = async (): Promise<void> => {
    if (options.agent) {
      const saved = await calls.clipboardSaveImage();
      if (typeof saved === 'string' && saved !== '') {
        const path = await bridge.pathForTarget(target, saved);
        write(` ${path} `);
        emit('ide:shots-changed');
        return;
      }
    }
    let text = '';
    try {
      text = (await calls.clipboardGetText()) ?? '';
    } catch {
      text = '';
    }
    if (typeof text === 'string' && text !== '' && !bag.disposed) term.paste(text);
  };
  const onPaste = (event: ClipboardEvent): void => {
    event.preventDefault();
    event.stopPropagation();
    pasteFlow().catch((e: unknown) => console.error('paste', e));
  };
  host.addEventListener('paste', onPaste, true);
  bag.add(disposable(() => host.removeEventListener('paste', onPaste, true)));

  await Promise.all([fontsLoaded(), renderer]);
  fit();

  if (typeof ResizeObserver !== 'undefined') {
    const observer = new ResizeObserver(() => fit());
    observer.observe(host);
    bag.add(disposable(() => observer.disconnect()));
  }

  const { cols, rows } = term;
  try {
    await options.start(cols, rows);
  } catch (e) {
    // Nothing was started: remove the terminal and its listeners, kill nothing.
    bag.dispose();
    throw e;
  }
  started = true;
  // A size that changed while the session started reaches it now, then what was typed.
  if (term.cols !== cols || term.rows !== rows) calls.ptyResize(id, term.cols, term.rows).catch(() => {});
  sendUnsent();

  return {
    id,
    fit,
    focus: () => term.focus(),
    insertText(text) {
      write(text);
      term.focus();
    },
    dispose() {
      if (bag.disposed) return;
      calls.ptyKill(id).catch(() => {});
      bag.dispose();
    },
  };
}

/** Options of a plain shell terminal. */
export interface ShellTerminalOptions {
  id: string;
  cwd: string;
  target?: Target;
  bridge?: TerminalBridge;
}

/** A plain shell in `cwd`. */
export function createShellTerminal(host: HTMLElement, options: ShellTerminalOptions): Promise<TerminalWidget> {
  const bridge = options.bridge ?? pageBridge;
  const target = options.target ?? localTarget;
  return createTerminal(host, {
    id: options.id,
    agent: false,
    target,
    bridge,
    start: (cols, rows) => createDirectCalls(bridge.invoke).shellStart(options.id, options.cwd, cols, rows, target),
  });
}

/** Options of a coding-agent terminal. */
export interface AgentTerminalOptions {
  id: string;
  provider: string;
  cwd: string;
  sessionUuid?: string | null;
  resume?: boolean;
  target?: Target;
  onTitle?: (title: string) => void;
  settingsOverride?: Record<string, unknown> | null;
  bridge?: TerminalBridge;
  /** The browser's user-agent text; tests pass their own. */
  userAgent?: string;
}

/** A coding agent's terminal. */
export function createAgentTerminal(host: HTMLElement, options: AgentTerminalOptions): Promise<TerminalWidget> {
  const bridge = options.bridge ?? pageBridge;
  const target = options.target ?? localTarget;
  const userAgent = options.userAgent ?? navigator.userAgent;
  // These agents draw for a dark console on Windows and are unreadable on a light one.
  const forceDark = (options.provider === 'codex' || options.provider === 'cursor') && /windows/i.test(userAgent);
  return createTerminal(host, {
    id: options.id,
    agent: true,
    target,
    bridge,
    onTitle: options.onTitle,
    forceDark,
    queryReplies: options.provider === 'opencode',
    start: (cols, rows) =>
      createDirectCalls(bridge.invoke).ptyStart({
        id: options.id,
        cwd: options.cwd,
        provider: options.provider,
        sessionUuid: options.sessionUuid,
        resume: options.resume,
        target,
        cols,
        rows,
        settingsOverride: options.settingsOverride,
      }),
  });
}
