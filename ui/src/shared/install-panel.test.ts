import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The locale switch saves the settings through the page's methods; they answer here.
vi.mock('./api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('./api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import { createFakeTransport } from '../testing/fake-transport.ts';
import { expectLeftNothing, trackGlobalListeners } from '../testing/component-check.ts';
import { createPageBridge, type Target } from './api.ts';
import { setLocale } from './i18n.ts';
import {
  createInstallPanel,
  foundTools,
  installFlavour,
  installSteps,
  installTools,
  SHELL_SETTLE_LIMIT_MS,
  SHELL_SETTLE_MS,
  type InstallBackend,
  type InstallFlavour,
} from './install-panel.ts';
import type { TerminalWidget } from './terminal.ts';

const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15';

// A command answer the test settles by hand.
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = async (): Promise<void> => {
  for (let i = 0; i < 6; i += 1) await Promise.resolve();
};

// The panel over the page's own command methods on a fake transport; the shell it opens
// talks to the same transport, so every command the panel causes is in one log.
function setup(
  provider: string,
  options: { target?: Target; userAgent?: string; answer?: (cmd: string, args: Record<string, unknown>) => unknown } = {},
) {
  const fake = createFakeTransport(options.answer ?? (() => null));
  const { api, invoke } = createPageBridge(fake.transport);
  const widgets: { disposed: boolean }[] = [];
  const backend: InstallBackend = {
    probeTools: (tools, target) => api.probeTools(tools, target),
    providerAvailable: (p, target) => api.providerAvailable(p, target),
    clipboardSetText: (text) => api.clipboardSetText(text),
    openExternal: (url) => api.openExternal(url),
    listen: (name, listener) => fake.hub.listen(name, listener),
    async startShell(_host, shell) {
      await invoke('shell_start', { id: shell.id, cwd: shell.cwd, target: shell.target });
      const record = { disposed: false };
      widgets.push(record);
      const widget: TerminalWidget = {
        id: shell.id,
        fit: () => {},
        focus: () => {},
        insertText: (text) => void invoke('pty_write', { id: shell.id, data: text }),
        dispose: () => {
          record.disposed = true;
          void invoke('pty_kill', { id: shell.id });
        },
      };
      return widget;
    },
  };
  const host = document.body.appendChild(document.createElement('div'));
  let ready = 0;
  const panel = createInstallPanel(host, {
    provider,
    label: 'Claude Code',
    target: options.target ?? { kind: 'local' },
    cwd: '/home/me/app',
    onReady: () => (ready += 1),
    backend,
    userAgent: options.userAgent ?? LINUX_UA,
    newId: () => 'u1',
  });
  const steps = () =>
    [...host.querySelectorAll('.install-step')].map(
      (s) => `${s.classList.contains('is-done') ? '✓' : '→'} ${s.querySelector('code')!.textContent}`,
    );
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const click = (selector: string) => (host.querySelector(selector) as HTMLElement).click();
  return { host, panel, steps, calls, click, widgets, ready: () => ready, fake };
}

beforeEach(async () => {
  await setLocale('en');
});

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('install flavour', () => {
  it.each([
    [{ kind: 'wsl', distro: 'Ubuntu' } as Target, WINDOWS_UA, 'wsl'],
    [{ kind: 'local' } as Target, WINDOWS_UA, 'win'],
    [{ kind: 'local' } as Target, 'something WINDOWS something', 'win'],
    [{ kind: 'local' } as Target, LINUX_UA, 'linux'],
    [{ kind: 'local' } as Target, MAC_UA, 'mac'],
  ])('target %o with %s is %s', (target, ua, flavour) => {
    expect(installFlavour(target, ua)).toBe(flavour);
  });
});

describe('install steps', () => {
  const table: [string, InstallFlavour, string[]][] = [
    ['claude', 'win', ['claude: irm https://claude.ai/install.ps1 | iex']],
    ['claude', 'linux', ['claude: curl -fsSL https://claude.ai/install.sh | bash']],
    ['codex', 'win', ['codex: powershell -ExecutionPolicy ByPass -c "irm https://chatgpt.com/codex/install.ps1 | iex"']],
    ['codex', 'mac', ['codex: curl -fsSL https://chatgpt.com/codex/install.sh | sh']],
    ['antigravity', 'wsl', ['agy: curl -fsSL https://antigravity.google/cli/install.sh | sh']],
    ['antigravity', 'win', ['agy: irm https://antigravity.google/cli/install.ps1 | iex']],
    ['kimi', 'linux', ['kimi: curl -fsSL https://code.kimi.com/kimi-code/install.sh | bash']],
    ['cursor', 'mac', ['agent: curl https://cursor.com/install -fsS | bash']],
    ['cursor', 'win', ['agent: powershell -ExecutionPolicy ByPass -c "irm https://cursor.com/install?win32=true | iex"']],
    ['opencode', 'win', ['node: winget install OpenJS.NodeJS.LTS', 'opencode: npm install -g opencode-ai']],
    ['opencode', 'mac', ['node: brew install node', 'opencode: npm install -g opencode-ai']],
    ['opencode', 'wsl', ['node: sudo apt-get update && sudo apt-get install -y nodejs npm', 'opencode: npm install -g opencode-ai']],
    ['opencode', 'linux', ['node: sudo apt-get update && sudo apt-get install -y nodejs npm', 'opencode: npm install -g opencode-ai']],
    ['vibe', 'win', ['uv: winget install astral-sh.uv', 'vibe: uv tool install mistral-vibe']],
    ['vibe', 'mac', ['uv: brew install uv', 'vibe: uv tool install mistral-vibe']],
    ['vibe', 'wsl', ['uv: curl -LsSf https://astral.sh/uv/install.sh | sh', 'vibe: uv tool install mistral-vibe']],
    ['vibe', 'linux', ['uv: curl -LsSf https://astral.sh/uv/install.sh | sh', 'vibe: uv tool install mistral-vibe']],
    ['nobody', 'linux', []],
  ];
  it.each(table)('%s on %s', (provider, flavour, expected) => {
    const steps = installSteps(provider, flavour);
    expect(steps.map((s) => `${s.tool}: ${s.command}`)).toEqual(expected);
    expect(installTools(provider)).toEqual(steps.map((s) => s.tool));
    // Every address a command downloads is a fixed HTTPS one.
    for (const step of steps) {
      for (const address of step.command.match(/\b[a-z]+:\/\/\S+/g) ?? []) expect(address).toMatch(/^https:\/\//);
    }
  });

  it.each([
    ['kimi', 'win', ['install.note.gitBashWin', 'install.note.noAdminWin']],
    ['kimi', 'mac', ['install.note.recheckAfterInstall']],
    ['kimi', 'linux', ['install.note.recheckAfterInstall']],
    ['claude', 'win', ['install.note.noAdminWin']],
    ['cursor', 'wsl', ['install.note.recheckAfterInstall']],
    ['antigravity', 'linux', ['install.note.recheckAfterInstall']],
    ['opencode', 'win', []],
    ['vibe', 'linux', []],
  ] as [string, InstallFlavour, string[]][])('the program step of %s on %s has the notes %j in order', (provider, flavour, notes) => {
    expect(installSteps(provider, flavour).at(-1)!.noteKeys).toEqual(notes);
  });

  it.each([
    ['win', 'https://nodejs.org/', ['install.note.reloadPathWin']],
    ['mac', 'https://brew.sh/', ['install.note.guiPathMac']],
    ['wsl', 'https://github.com/nvm-sh/nvm', ['install.note.inDistro']],
    ['linux', 'https://github.com/nvm-sh/nvm', ['install.note.aptLinux']],
  ] as [InstallFlavour, string, string[]][])('the node step on %s links %s with its notes', (flavour, link, notes) => {
    const [node] = installSteps('opencode', flavour);
    expect(node).toMatchObject({ kind: 'runtime', titleKey: 'install.runtime.node', link, noteKeys: notes });
  });

  it('gives the uv step its note only inside WSL', () => {
    expect(installSteps('vibe', 'wsl')[0]!.noteKeys).toEqual(['install.note.inDistro']);
    for (const flavour of ['win', 'mac', 'linux'] as const) expect(installSteps('vibe', flavour)[0]!.noteKeys).toEqual([]);
  });

  it.each([
    [['node', 'opencode'], [true, false], ['node']],
    [['node', 'opencode'], [true, true], ['node', 'opencode']],
    [['node', 'opencode'], [true], []],
    [['node', 'opencode'], [true, true, true], []],
    [['agent'], 'yes', []],
    [['agent'], [1], []],
  ])('a probe of %j answered %j finds %j', (tools, answer, found) => {
    expect([...foundTools(tools, answer)]).toEqual(found);
  });
});

describe('install panel', () => {
  it('probes the runtimes then the program and marks what is found', async () => {
    const t = setup('opencode', { answer: (cmd) => (cmd === 'probe_tools' ? [true, false] : null) });
    expect(t.host.querySelector('.install-recheck')!.hasAttribute('disabled')).toBe(true);
    expect(t.host.querySelector('.install-status')!.textContent).toBe('Checking prerequisites…');
    await flush();
    expect(t.calls('probe_tools')).toEqual([{ tools: ['node', 'opencode'], target: { kind: 'local' } }]);
    expect(t.steps()).toEqual([
      '✓ sudo apt-get update && sudo apt-get install -y nodejs npm',
      '→ npm install -g opencode-ai',
    ]);
    expect(t.host.querySelector('.install-recheck')!.hasAttribute('disabled')).toBe(false);
    expect(t.host.querySelector('.install-status')!.textContent).toBe('');
  });

  it('looks for the program agent for cursor and agy for antigravity', async () => {
    const t = setup('cursor', { answer: (cmd) => (cmd === 'probe_tools' ? [true] : null) });
    await flush();
    expect(t.calls('probe_tools')[0]!.tools).toEqual(['agent']);
    expect(t.steps()).toEqual(['✓ curl https://cursor.com/install -fsS | bash']);
  });

  it('marks nothing when the probe answers with the wrong number of entries', async () => {
    let answer: unknown = [true, true];
    const t = setup('opencode', { answer: (cmd) => (cmd === 'probe_tools' ? answer : false) });
    await flush();
    expect(t.steps().map((s) => s[0])).toEqual(['✓', '✓']);
    answer = [true, true, true];
    t.click('.install-recheck');
    await flush();
    expect(t.calls('probe_tools')).toHaveLength(2);
    expect(t.steps().map((s) => s[0])).toEqual(['→', '→']);
  });

  it('starts one check when re-check is clicked twice, and hands over when the program is there', async () => {
    const available = deferred<boolean>();
    const t = setup('claude', {
      answer: (cmd) => (cmd === 'probe_tools' ? [false] : cmd === 'provider_available' ? available.promise : null),
    });
    await flush();
    t.click('.install-recheck');
    // A second click on the still-enabled element, as a fast double click would.
    t.host.querySelector('.install-recheck')!.removeAttribute('disabled');
    t.click('.install-recheck');
    await flush();
    expect(t.calls('provider_available')).toEqual([{ provider: 'claude', target: { kind: 'local' } }]);
    expect(t.host.querySelector('.install-recheck')!.classList.contains('is-busy')).toBe(true);
    available.resolve(true);
    await flush();
    expect(t.ready()).toBe(1);
    expect(t.calls('probe_tools')).toHaveLength(1);
  });

  it('probes again when the program is still missing, and survives a failing check', async () => {
    let fail = true;
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const t = setup('claude', {
      answer: (cmd) => {
        if (cmd === 'provider_available') {
          if (fail) throw new Error('down');
          return false;
        }
        return cmd === 'probe_tools' ? [false] : null;
      },
    });
    await flush();
    t.click('.install-recheck');
    await flush();
    expect(errors).toHaveBeenCalledWith('[install] recheck', expect.any(Error));
    expect(t.host.querySelector('.install-recheck')!.hasAttribute('disabled')).toBe(false);
    fail = false;
    t.click('.install-recheck');
    await flush();
    expect(t.calls('probe_tools')).toHaveLength(2);
    expect(t.ready()).toBe(0);
  });

  it('types the command into a shell once its prompt is drawn, without pressing Enter', async () => {
    vi.useFakeTimers();
    const t = setup('claude', { target: { kind: 'wsl', distro: 'Ubuntu' } });
    await flush();
    expect((t.host.querySelector('.install-termhost') as HTMLElement).hidden).toBe(true);
    t.click('.install-term');
    await flush();
    expect((t.host.querySelector('.install-termhost') as HTMLElement).hidden).toBe(false);
    expect(t.calls('shell_start')).toEqual([
      { id: 'install-claude-u1', cwd: '/home/me/app', target: { kind: 'wsl', distro: 'Ubuntu' } },
    ]);
    // Nothing is typed while the shell is still printing.
    t.fake.hub.emit('pty:data', { id: 'install-claude-u1', data: 'Welcome\r\n' });
    await vi.advanceTimersByTimeAsync(SHELL_SETTLE_MS - 50);
    t.fake.hub.emit('pty:data', { id: 'other', data: 'x' });
    t.fake.hub.emit('pty:data', { id: 'install-claude-u1', data: '$ ' });
    await vi.advanceTimersByTimeAsync(SHELL_SETTLE_MS - 1);
    expect(t.calls('pty_write')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.calls('pty_write')).toEqual([{ id: 'install-claude-u1', data: 'curl -fsSL https://claude.ai/install.sh | bash' }]);
    // A second terminal replaces the first; a silent shell gets the command after the limit.
    t.click('.install-term');
    await flush();
    expect(t.widgets.map((w) => w.disposed)).toEqual([true, false]);
    await vi.advanceTimersByTimeAsync(SHELL_SETTLE_LIMIT_MS);
    expect(t.calls('pty_write')).toHaveLength(2);
    expect(t.calls('pty_write').every((c) => !/[\r\n]/.test(String(c.data)))).toBe(true);
    expect(t.fake.hub.count()).toBe(0);
  });

  it('copies a command, opens a link, and shows the distribution escaped for a WSL project', async () => {
    const t = setup('opencode', { target: { kind: 'wsl', distro: 'Deb<i>an' } });
    await flush();
    expect(t.host.querySelector('.install-intro')!.innerHTML).toContain('<strong>Deb&lt;i&gt;an</strong>');
    expect(t.host.querySelector('.install-intro i')).toBeNull();
    expect([...t.host.querySelectorAll('.install-note')].map((n) => n.textContent)).toEqual([
      'Install inside the WSL distribution, not on the Windows side.',
    ]);
    t.click('.install-copy');
    expect(t.host.querySelector('.install-copy')!.classList.contains('copied')).toBe(true);
    t.click('.install-link');
    await flush();
    expect(t.calls('clipboard_set_text')).toEqual([{ text: 'sudo apt-get update && sudo apt-get install -y nodejs npm' }]);
    expect(t.calls('open_external')).toEqual([{ url: 'https://github.com/nvm-sh/nvm' }]);
  });

  it('redraws in the new language, and after disposal leaves nothing and drops late answers', async () => {
    const probe = deferred<unknown>();
    const globals = trackGlobalListeners();
    const t = setup('claude', { answer: (cmd) => (cmd === 'probe_tools' ? probe.promise : null) });
    t.click('.install-term');
    await flush();
    await setLocale('fr');
    t.panel.rerender();
    expect(t.host.querySelector('.install-title')!.textContent).toBe("Assistant d'installation");
    t.panel.dispose();
    expect(t.widgets.map((w) => w.disposed)).toEqual([true]);
    probe.resolve([true]);
    await flush();
    t.panel.rerender();
    expectLeftNothing(t.host, globals, t.fake.hub);
  });
});
