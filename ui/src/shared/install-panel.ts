// The install assistant: shown in place of an agent whose program is not found. It lists the
// steps that install the program (a runtime first where one is needed), with the command for
// the user's platform, lets the user copy a command or get it typed into a shell, and checks
// again. It never runs a command itself: the user presses Enter in the shell it opens.
// Loaded on first use, so it stays out of the page's first script.

import { api, escapeHtml, localTarget, on, type Target } from './api.ts';
import { translate } from './i18n.ts';
import { icon } from './icons.ts';
import { DisposableBag, disposable } from './lifetime.ts';
import { createShellTerminal, type ShellTerminalOptions, type TerminalWidget } from './terminal.ts';
import './install-panel.css';

/** Which instructions the panel gives. */
export type InstallFlavour = 'wsl' | 'win' | 'mac' | 'linux';

/** A WSL project installs inside its distribution; otherwise the browser's platform decides. */
export function installFlavour(target: Target, userAgent: string): InstallFlavour {
  if (target.kind === 'wsl') return 'wsl';
  if (/windows/i.test(userAgent)) return 'win';
  if (/linux/i.test(userAgent)) return 'linux';
  return 'mac';
}

// The vendors' own install scripts and pages. Fixed addresses, always HTTPS: nothing a user,
// a project or a setting writes can change what a typed command downloads.
const SCRIPTS = {
  claudeWin: 'https://claude.ai/install.ps1',
  claudeUnix: 'https://claude.ai/install.sh',
  codexWin: 'https://chatgpt.com/codex/install.ps1',
  codexUnix: 'https://chatgpt.com/codex/install.sh',
  antigravityWin: 'https://antigravity.google/cli/install.ps1',
  antigravityUnix: 'https://antigravity.google/cli/install.sh',
  kimiWin: 'https://code.kimi.com/kimi-code/install.ps1',
  kimiUnix: 'https://code.kimi.com/kimi-code/install.sh',
  cursorUnix: 'https://cursor.com/install',
  uvUnix: 'https://astral.sh/uv/install.sh',
} as const;

const LINKS = {
  node: 'https://nodejs.org/',
  homebrew: 'https://brew.sh/',
  nvm: 'https://github.com/nvm-sh/nvm',
  uv: 'https://docs.astral.sh/uv/',
} as const;

const w1 = (address: string): string => `irm ${address} | iex`;
const w2 = (address: string): string => `powershell -ExecutionPolicy ByPass -c "${w1(address)}"`;
const s1 = (address: string): string => `curl -fsSL ${address} | bash`;
const s2 = (address: string): string => `curl -fsSL ${address} | sh`;
const s3 = (address: string): string => `curl ${address} -fsS | bash`;

type Runtime = 'node' | 'uv';

interface ProviderEntry {
  program: string;
  runtimes: readonly Runtime[];
  windows: string;
  other: string;
}

const PROVIDERS: Readonly<Record<string, ProviderEntry>> = {
  claude: { program: 'claude', runtimes: [], windows: w1(SCRIPTS.claudeWin), other: s1(SCRIPTS.claudeUnix) },
  codex: { program: 'codex', runtimes: [], windows: w2(SCRIPTS.codexWin), other: s2(SCRIPTS.codexUnix) },
  opencode: { program: 'opencode', runtimes: ['node'], windows: 'npm install -g opencode-ai', other: 'npm install -g opencode-ai' },
  antigravity: {
    program: 'agy',
    runtimes: [],
    windows: w1(SCRIPTS.antigravityWin),
    other: s2(SCRIPTS.antigravityUnix),
  },
  vibe: { program: 'vibe', runtimes: ['uv'], windows: 'uv tool install mistral-vibe', other: 'uv tool install mistral-vibe' },
  kimi: { program: 'kimi', runtimes: [], windows: w1(SCRIPTS.kimiWin), other: s1(SCRIPTS.kimiUnix) },
  cursor: { program: 'agent', runtimes: [], windows: w2(`${SCRIPTS.cursorUnix}?win32=true`), other: s3(SCRIPTS.cursorUnix) },
};

interface RuntimeRow {
  command: string;
  link: string;
  note: string | null;
}

const APT_NODE = 'sudo apt-get update && sudo apt-get install -y nodejs npm';

const RUNTIMES: Readonly<Record<Runtime, Readonly<Record<InstallFlavour, RuntimeRow>>>> = {
  node: {
    win: { command: 'winget install OpenJS.NodeJS.LTS', link: LINKS.node, note: 'install.note.reloadPathWin' },
    mac: { command: 'brew install node', link: LINKS.homebrew, note: 'install.note.guiPathMac' },
    wsl: { command: APT_NODE, link: LINKS.nvm, note: 'install.note.inDistro' },
    linux: { command: APT_NODE, link: LINKS.nvm, note: 'install.note.aptLinux' },
  },
  uv: {
    win: { command: 'winget install astral-sh.uv', link: LINKS.uv, note: null },
    mac: { command: 'brew install uv', link: LINKS.uv, note: null },
    wsl: { command: `curl -LsSf ${SCRIPTS.uvUnix} | sh`, link: LINKS.uv, note: 'install.note.inDistro' },
    linux: { command: `curl -LsSf ${SCRIPTS.uvUnix} | sh`, link: LINKS.uv, note: null },
  },
};

// The installers of these agents write into the profile of whoever runs them.
const SCRIPT_INSTALLED = new Set(['claude', 'codex', 'kimi', 'cursor', 'antigravity']);

/** One line of the list. */
export interface InstallStep {
  kind: 'runtime' | 'cli';
  /** The runtime, or the program probed. */
  tool: string;
  done: boolean;
  command: string;
  link: string | null;
  titleKey: string;
  noteKeys: string[];
}

/** The names to probe for `provider`: its runtimes, then its program. */
export function installTools(provider: string): string[] {
  const entry = PROVIDERS[provider];
  return entry ? [...entry.runtimes, entry.program] : [];
}

/** The steps that install `provider` on `flavour`; a tool is done when `found` says so. */
export function installSteps(provider: string, flavour: InstallFlavour, found: ReadonlySet<string> = new Set()): InstallStep[] {
  const entry = PROVIDERS[provider];
  if (!entry) return [];
  const steps: InstallStep[] = entry.runtimes.map((runtime) => {
    const row = RUNTIMES[runtime][flavour];
    return {
      kind: 'runtime',
      tool: runtime,
      done: found.has(runtime),
      command: row.command,
      link: row.link,
      titleKey: `install.runtime.${runtime}`,
      noteKeys: row.note ? [row.note] : [],
    };
  });
  const notes: string[] = [];
  if (provider === 'kimi' && flavour === 'win') notes.push('install.note.gitBashWin');
  if (SCRIPT_INSTALLED.has(provider)) notes.push(flavour === 'win' ? 'install.note.noAdminWin' : 'install.note.recheckAfterInstall');
  steps.push({
    kind: 'cli',
    tool: entry.program,
    done: found.has(entry.program),
    command: flavour === 'win' ? entry.windows : entry.other,
    link: null,
    titleKey: `install.cli.${provider}`,
    noteKeys: notes,
  });
  return steps;
}

/** The tools a probe answer marks as found: none unless it has one entry per tool. */
export function foundTools(tools: readonly string[], answer: unknown): Set<string> {
  if (!Array.isArray(answer) || answer.length !== tools.length) return new Set();
  return new Set(tools.filter((_tool, index) => answer[index] === true));
}

/** The calls the panel makes; tests pass fakes. */
export interface InstallBackend {
  probeTools(tools: string[], target: Target): Promise<unknown>;
  providerAvailable(provider: string, target: Target): Promise<boolean>;
  clipboardSetText(text: string): Promise<unknown>;
  openExternal(url: string): Promise<unknown>;
  startShell(host: HTMLElement, options: ShellTerminalOptions): Promise<TerminalWidget>;
  /** Subscribes to a back-end event; the result stops it. */
  listen(name: string, listener: (payload: unknown) => void): () => void;
}

const pageBackend: InstallBackend = {
  probeTools: (tools, target) => api.probeTools(tools, target),
  providerAvailable: (provider, target) => api.providerAvailable(provider, target),
  clipboardSetText: (text) => api.clipboardSetText(text),
  openExternal: (url) => api.openExternal(url),
  startShell: createShellTerminal,
  listen: on,
};

/** How long the new shell's output must pause before the command is typed, and the longest
 *  wait for that pause. Typed while the shell is still starting, the terminal's echo and the
 *  shell's own redraw of its line would show the command twice. */
export const SHELL_SETTLE_MS = 250;
export const SHELL_SETTLE_LIMIT_MS = 2500;

/** What the panel is told when it is made. */
export interface InstallPanelOptions {
  provider: string;
  /** The agent's display name. */
  label: string;
  target?: Target;
  cwd: string;
  /** Called once the program is found. */
  onReady: () => void;
  backend?: InstallBackend;
  /** The browser's user-agent text; tests pass their own. */
  userAgent?: string;
  newId?: () => string;
}

/** The handle the hosts keep. */
export interface InstallPanel {
  rerender(): void;
  dispose(): void;
}

/** Fills `container` with the assistant for `options.provider` and starts the first probe. */
export function createInstallPanel(container: HTMLElement, options: InstallPanelOptions): InstallPanel {
  const backend = options.backend ?? pageBackend;
  const target = options.target ?? localTarget;
  const newId = options.newId ?? (() => crypto.randomUUID());
  const flavour = installFlavour(target, options.userAgent ?? navigator.userAgent);
  const tools = installTools(options.provider);
  const bag = new DisposableBag();
  let steps = installSteps(options.provider, flavour);
  let busy = false;
  let terminal: TerminalWidget | null = null;
  // Counts opened terminals, so a shell that finishes starting after a newer one was asked
  // for (or after disposal) is ended rather than kept.
  let terminalGeneration = 0;

  const root = container.appendChild(document.createElement('div'));
  root.className = 'install-panel';
  root.innerHTML =
    '<div class="install-head"></div><ol class="install-steps"></ol><div class="install-foot"></div>' +
    '<div class="install-termhost" hidden></div>';
  bag.add(disposable(() => root.remove()));
  const head = root.querySelector('.install-head') as HTMLElement;
  const list = root.querySelector('.install-steps') as HTMLElement;
  const foot = root.querySelector('.install-foot') as HTMLElement;
  const termHost = root.querySelector('.install-termhost') as HTMLElement;

  function drawHead(): void {
    // The two "not found" texts carry their own markup; only the distribution name is outside text.
    const intro =
      target.kind === 'wsl'
        ? translate('agent.notFoundWsl', { distro: escapeHtml(target.distro) })
        : translate('agent.notFoundPath');
    head.innerHTML =
      `<div class="install-title">${icon('download', 16)}<span>${escapeHtml(translate('install.title'))}</span></div>` +
      `<div class="install-intro"><strong>${escapeHtml(options.label)}</strong> ${intro}</div>` +
      `<div class="install-subtitle">${escapeHtml(translate('install.subtitle'))}</div>`;
  }

  function drawSteps(): void {
    list.innerHTML = steps
      .map((step) => {
        const cmd = escapeHtml(step.command);
        const link = step.link
          ? `<a class="install-link" href="#" data-url="${escapeHtml(step.link)}">${escapeHtml(translate('install.action.officialSite'))}</a>`
          : '';
        const notes = step.noteKeys
          .map((key) => `<div class="install-note">${icon('alert', 13)}<span>${escapeHtml(translate(key))}</span></div>`)
          .join('');
        return (
          `<li class="install-step${step.done ? ' is-done' : ''}" data-tool="${escapeHtml(step.tool)}">` +
          `<span class="install-step-status">${icon(step.done ? 'circle-check' : 'arrow-right', 16)}</span>` +
          `<div class="install-step-body"><div class="install-step-head"><strong>${escapeHtml(translate(step.titleKey))}</strong>${link}</div>` +
          `<div class="install-cmd"><code>${cmd}</code>` +
          `<button type="button" class="install-copy" data-cmd="${cmd}" title="${escapeHtml(translate('install.action.copy'))}">${icon('copy', 14)}</button>` +
          `<button type="button" class="install-term" data-cmd="${cmd}" title="${escapeHtml(translate('install.action.openTerminal'))}">${icon('terminal', 14)}</button>` +
          `</div>${notes}</div></li>`
        );
      })
      .join('');
  }

  function drawFoot(): void {
    foot.innerHTML =
      `<button type="button" class="install-recheck${busy ? ' is-busy' : ''}"${busy ? ' disabled' : ''}>` +
      `${icon('refresh', 14)}<span>${escapeHtml(translate('install.action.recheck'))}</span></button>` +
      `<span class="install-status">${busy ? escapeHtml(translate('install.status.probing')) : ''}</span>`;
  }

  function setBusy(value: boolean): void {
    busy = value;
    drawFoot();
  }

  async function probe(): Promise<void> {
    const answer = await backend.probeTools([...tools], target);
    if (bag.disposed) return;
    steps = installSteps(options.provider, flavour, foundTools(tools, answer));
  }

  async function firstProbe(): Promise<void> {
    setBusy(true);
    try {
      await probe();
    } catch (e) {
      console.error('[install] probe_tools', e);
    }
    if (bag.disposed) return;
    busy = false;
    drawSteps();
    drawFoot();
  }

  async function recheck(): Promise<void> {
    if (busy || bag.disposed) return;
    setBusy(true);
    try {
      const available = await backend.providerAvailable(options.provider, target);
      if (bag.disposed) return;
      if (available === true) {
        options.onReady();
        if (bag.disposed) return;
      } else {
        await probe();
      }
    } catch (e) {
      console.error('[install] recheck', e);
    }
    if (bag.disposed) return;
    busy = false;
    drawSteps();
    drawFoot();
  }

  function closeTerminal(): void {
    terminal?.dispose();
    terminal = null;
  }

  function openTerminal(command: string): void {
    if (bag.disposed) return;
    termHost.hidden = false;
    closeTerminal();
    termHost.innerHTML = '';
    const generation = ++terminalGeneration;
    const id = `install-${options.provider}-${newId()}`;
    const current = (): boolean => !bag.disposed && generation === terminalGeneration;
    // Waits for the shell's prompt: its output, then a pause (or the limit).
    let settle: ReturnType<typeof setTimeout> | null = null;
    let widget: TerminalWidget | null = null;
    let settled = false;
    const limit = setTimeout(() => settleNow(), SHELL_SETTLE_LIMIT_MS);
    const stopListening = backend.listen('pty:data', (payload) => {
      if ((payload as { id?: unknown } | null)?.id !== id || settled) return;
      if (settle) clearTimeout(settle);
      settle = setTimeout(() => settleNow(), SHELL_SETTLE_MS);
    });
    let cleaned = false;
    const cleanUp = (): void => {
      if (cleaned) return;
      cleaned = true;
      settled = true;
      stopListening();
      clearTimeout(limit);
      if (settle) clearTimeout(settle);
    };
    bag.add(disposable(cleanUp));
    function settleNow(): void {
      if (settled) return;
      settled = true;
      typeWhenBoth();
    }
    function typeWhenBoth(): void {
      if (!settled || !widget) return;
      cleanUp();
      if (!current()) return;
      // Typed, not run: no line end. The user reads it and presses Enter.
      widget.insertText(command);
      widget.focus();
    }
    backend.startShell(termHost, { id, cwd: options.cwd, target }).then(
      (started) => {
        if (!current()) {
          cleanUp();
          started.dispose();
          return;
        }
        terminal = started;
        widget = started;
        typeWhenBoth();
      },
      (e: unknown) => {
        cleanUp();
        console.error('[install] shell', e);
      },
    );
  }

  function copy(button: HTMLElement, command: string): void {
    backend.clipboardSetText(command).catch((e: unknown) => console.error('[install] copy', e));
    button.classList.add('copied');
    const timer = setTimeout(() => button.classList.remove('copied'), 900);
    bag.add(disposable(() => clearTimeout(timer)));
  }

  bag.listen(root, 'click', (event) => {
    const element = event.target instanceof Element ? event.target : null;
    if (!element) return;
    const link = element.closest('.install-link');
    if (link) {
      event.preventDefault();
      const url = link.getAttribute('data-url') ?? '';
      if (url) backend.openExternal(url).catch((e: unknown) => console.error('[install] open_external', e));
      return;
    }
    const copyButton = element.closest<HTMLElement>('.install-copy');
    if (copyButton) {
      copy(copyButton, copyButton.getAttribute('data-cmd') ?? '');
      return;
    }
    const termButton = element.closest('.install-term');
    if (termButton) {
      openTerminal(termButton.getAttribute('data-cmd') ?? '');
      return;
    }
    if (element.closest('.install-recheck')) void recheck();
  });

  // Last, so that it runs first: the shell ends before the markup goes.
  bag.add(
    disposable(() => {
      terminalGeneration += 1;
      closeTerminal();
    }),
  );

  drawHead();
  drawSteps();
  drawFoot();
  void firstProbe();

  return {
    rerender() {
      if (bag.disposed) return;
      drawHead();
      drawSteps();
      drawFoot();
    },
    dispose: () => bag.dispose(),
  };
}
