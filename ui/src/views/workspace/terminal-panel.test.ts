import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});

import { setLocale } from '../../shared/i18n.ts';
import type { ShellTerminalOptions, TerminalWidget } from '../../shared/terminal.ts';
import { EventHub } from '../../shared/transport.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import { createTerminalPanel } from './terminal-panel.ts';

// Shells whose start the test settles by hand, recording what the panel does with them.
function fakeShells() {
  const log: string[] = [];
  const pending = new Map<string, { resolve: (w: TerminalWidget) => void; reject: (e: unknown) => void; options: ShellTerminalOptions }>();
  const widget = (id: string): TerminalWidget => ({
    id,
    fit: () => log.push(`fit ${id}`),
    focus: () => log.push(`focus ${id}`),
    insertText: () => {},
    dispose: () => log.push(`dispose ${id}`),
  });
  const startShell = (_host: HTMLElement, options: ShellTerminalOptions) =>
    new Promise<TerminalWidget>((resolve, reject) => pending.set(options.id, { resolve, reject, options }));
  return {
    log,
    pending,
    startShell,
    async start(id: string) {
      pending.get(id)!.resolve(widget(id));
      await Promise.resolve();
      await Promise.resolve();
    },
    async fail(id: string, error: unknown) {
      pending.get(id)!.reject(error);
      await Promise.resolve();
      await Promise.resolve();
    },
  };
}

function setup(extra: { restartAfterLastExit?: boolean } = {}) {
  const host = document.body.appendChild(document.createElement('div'));
  const hub = new EventHub();
  const shells = fakeShells();
  let next = 0;
  let hides = 0;
  const panel = createTerminalPanel(host, '/work/proj', { kind: 'wsl', distro: 'Debian' }, {
    ...extra,
    onHide: () => (hides += 1),
    startShell: shells.startShell,
    listen: (name, listener) => hub.listen(name, listener),
    newId: () => `id${++next}`,
  });
  const tabs = () =>
    [...host.querySelectorAll('.term-tab')].map(
      (t) => `${t.querySelector('.term-tab-label')!.textContent}${t.classList.contains('active') ? '*' : ''}${t.classList.contains('dead') ? ' dead' : ''}`,
    );
  const shown = () =>
    [...host.querySelectorAll<HTMLElement>('.term-termhost')].filter((h) => h.style.display !== 'none').length;
  const click = (selector: string) => (host.querySelector(selector) as HTMLElement).click();
  return { host, hub, shells, panel, tabs, shown, click, hides: () => hides };
}

beforeEach(async () => {
  await setLocale('en');
});

afterEach(() => {
  document.body.innerHTML = '';
});

describe('terminal panel', () => {
  it('opens numbered tabs, starts each shell in the project folder and focuses the active one when ready', async () => {
    const t = setup();
    t.click('#term-add');
    t.panel.newTerminal();
    expect(t.tabs()).toEqual(['Terminal 1', 'Terminal 2*']);
    expect(t.shown()).toBe(1);
    expect(t.shells.pending.get('id1')!.options).toEqual({ id: 'id1', cwd: '/work/proj', target: { kind: 'wsl', distro: 'Debian' } });
    await t.shells.start('id1');
    await t.shells.start('id2');
    // Only the tab that is still active when its shell is ready takes the focus.
    expect(t.shells.log).toEqual(['focus id2']);
    expect(t.panel.count()).toBe(2);
  });

  it('closing the active middle tab activates the one that took its place, and numbers are never reused', async () => {
    const t = setup();
    for (let i = 0; i < 3; i++) t.panel.newTerminal();
    for (const id of ['id1', 'id2', 'id3']) await t.shells.start(id);
    t.click('.term-tab[data-id="id2"]');
    t.shells.log.length = 0;
    t.click('.term-tab[data-id="id2"] .term-tab-close');
    expect(t.tabs()).toEqual(['Terminal 1', 'Terminal 3*']);
    expect(t.shells.log).toEqual(['dispose id2', 'fit id3', 'focus id3']);
    expect(t.host.querySelectorAll('.term-termhost')).toHaveLength(2);
    t.click('.term-tab[data-id="id3"] .term-tab-close');
    expect(t.tabs()).toEqual(['Terminal 1*']);
    t.click('.term-tab[data-id="id1"] .term-tab-close');
    expect(t.tabs()).toEqual([]);
    t.panel.newTerminal();
    expect(t.tabs()).toEqual(['Terminal 4*']);
  });

  it('closing an inactive tab keeps the active one', async () => {
    const t = setup();
    t.panel.newTerminal();
    t.panel.newTerminal();
    t.click('.term-tab[data-id="id1"] .term-tab-close');
    expect(t.tabs()).toEqual(['Terminal 2*']);
    expect(t.shown()).toBe(1);
  });

  it('a tab closed while its shell is starting kills the shell once the start resolves', async () => {
    const t = setup();
    t.panel.newTerminal();
    t.click('.term-tab-close');
    expect(t.shells.log).toEqual([]);
    await t.shells.start('id1');
    expect(t.shells.log).toEqual(['dispose id1']);
  });

  it('a failed start shows the translated error in the tab, which stays until closed', async () => {
    const t = setup();
    t.panel.newTerminal();
    await t.shells.fail('id1', 'errors.wslNotDetected|no wsl.exe');
    expect(t.host.querySelector('.term-error')!.textContent).toBe('Failed to start the terminal: WSL not detected: no wsl.exe');
    await setLocale('fr');
    t.panel.rerenderLabels();
    expect(t.host.querySelector('.term-error')!.textContent).toBe(
      'Impossible de démarrer le terminal : WSL non détecté : no wsl.exe',
    );
    expect(t.tabs()).toEqual(['Terminal 1*']);
    t.click('.term-tab-close');
    expect(t.tabs()).toEqual([]);
  });

  it('marks the tab of an ended session dead and keeps it', async () => {
    const t = setup();
    t.panel.newTerminal();
    t.panel.newTerminal();
    t.hub.emit('pty:exit', 'id1');
    t.hub.emit('pty:exit', 'unknown');
    expect(t.tabs()).toEqual(['Terminal 1 dead', 'Terminal 2*']);
    expect(t.host.querySelector('.term-tab.dead .term-tab-icon svg')).not.toBeNull();
  });

  it('asked to keep a shell, starts a new one when the last running shell exits, and only then', async () => {
    const t = setup({ restartAfterLastExit: true });
    t.panel.newTerminal();
    t.panel.newTerminal();
    await t.shells.start('id1');
    await t.shells.start('id2');
    t.hub.emit('pty:exit', 'id1');
    // Another shell still runs: nothing starts.
    expect(t.tabs()).toEqual(['Terminal 1 dead', 'Terminal 2*']);
    t.hub.emit('pty:exit', 'id2');
    expect(t.tabs()).toEqual(['Terminal 1 dead', 'Terminal 2 dead', 'Terminal 3*']);
    expect(t.shells.pending.get('id3')!.options).toEqual({ id: 'id3', cwd: '/work/proj', target: { kind: 'wsl', distro: 'Debian' } });
    // A second exit report of a dead shell starts nothing more.
    t.hub.emit('pty:exit', 'id2');
    expect(t.panel.count()).toBe(3);
    // A start that fails is not an exit: no new attempt follows on its own.
    await t.shells.fail('id3', 'no shell');
    expect(t.panel.count()).toBe(3);
  });

  it('the hide button only calls onHide; fit reaches the active tab', async () => {
    const t = setup();
    t.panel.newTerminal();
    await t.shells.start('id1');
    t.click('#term-hide');
    expect(t.hides()).toBe(1);
    t.panel.fit();
    expect(t.shells.log).toEqual(['focus id1', 'fit id1']);
  });

  it("draws the add button's plus instead of a character the usual Linux fonts lack", () => {
    const add = setup().host.querySelector('#term-add')!;
    expect([add.querySelectorAll('svg.ico').length, add.textContent]).toEqual([1, '']);
  });

  it('relabels its buttons and tabs in the current language', async () => {
    const t = setup();
    t.panel.newTerminal();
    await setLocale('es');
    t.panel.rerenderLabels();
    expect(t.host.querySelector('#term-add')!.getAttribute('title')).toBe('Nuevo terminal (Ctrl+Shift+5)');
    expect(t.host.querySelector('#term-hide')!.getAttribute('title')).toBe('Ocultar el panel de terminales');
    expect(t.host.querySelector('.term-tab-close')!.getAttribute('title')).toBe('Cerrar');
    await setLocale('en');
  });

  it('a shell that throws while ending stops neither the others on dispose nor its own tab on close', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const t = setup();
    for (let n = 0; n < 4; n++) t.panel.newTerminal();
    const failing = (id: string): TerminalWidget => ({
      id,
      fit: () => {},
      focus: () => {},
      insertText: () => {},
      dispose: () => {
        t.shells.log.push(`dispose ${id}`);
        throw new Error(`${id} would not end`);
      },
    });
    t.shells.pending.get('id1')!.resolve(failing('id1'));
    t.shells.pending.get('id2')!.resolve(failing('id2'));
    await t.shells.start('id3');
    await t.shells.start('id4');
    t.click('.term-tab[data-id="id2"] [data-close]');
    expect(t.tabs()).toEqual(['Terminal 1', 'Terminal 3', 'Terminal 4*']);
    expect(t.host.querySelectorAll('.term-termhost')).toHaveLength(3);
    expect(errors).toHaveBeenCalledWith('closeTerminal', expect.any(Error));
    expect(() => t.panel.dispose()).toThrow(AggregateError);
    expect(t.shells.log.filter((line) => line.startsWith('dispose'))).toEqual([
      'dispose id2',
      'dispose id1',
      'dispose id3',
      'dispose id4',
    ]);
  });

  it('dispose ends every shell, also one still starting, and leaves nothing behind', async () => {
    const globals = trackGlobalListeners();
    const t = setup();
    t.panel.newTerminal();
    t.panel.newTerminal();
    await t.shells.start('id1');
    t.panel.dispose();
    expect(t.shells.log).toEqual(['dispose id1']);
    await t.shells.start('id2');
    expect(t.shells.log).toEqual(['dispose id1', 'dispose id2']);
    expectLeftNothing(t.host, globals, t.hub);
  });
});
