import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const backend = vi.hoisted(() => ({
  api: {
    getSettings: vi.fn(async () => ({})),
    saveSettings: vi.fn(async () => null),
    addRecentWorkspace: vi.fn(async (_path: string, _target?: unknown): Promise<unknown> => []),
    removeRecentWorkspace: vi.fn(async (_path: string, _target?: unknown): Promise<unknown> => []),
    listRecentWorkspaces: vi.fn(async (): Promise<unknown> => []),
    wslListDistros: vi.fn(async (): Promise<unknown> => []),
    cloneRepo: vi.fn(async (_url: string, _dest: string): Promise<string> => ''),
  },
  openFileDialog: vi.fn(async (_options: unknown): Promise<string | string[] | null> => null),
}));

vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: backend.api, openFileDialog: backend.openFileDialog };
});

import { setLocale } from '../../shared/i18n.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import { recentFolderLabel, renderWelcome } from './welcome.ts';

const { api, openFileDialog } = backend;
const LOCAL = { kind: 'local' };
const RECENTS = [
  { path: 'C:\\work\\app', name: 'app', last_opened: 3, target: LOCAL },
  { path: '/home/dev/api', name: 'api', last_opened: 2, target: { kind: 'wsl', distro: 'Ubuntu' } },
  { path: '/srv/<b>web', name: '<b>web</b>', last_opened: 1 },
];

let host: HTMLElement;

function callbacks() {
  return { onOpenWorkspace: vi.fn(), onSkip: vi.fn() };
}

function rowTexts(): string[][] {
  return Array.from(host.querySelectorAll<HTMLElement>('.recent-row')).map((row) => [
    row.dataset.idx ?? '',
    row.querySelector('.recent-name')!.textContent ?? '',
    row.querySelector('.recent-path')!.textContent ?? '',
  ]);
}

function click(selector: string): void {
  host.querySelector<HTMLElement>(selector)!.click();
}

beforeEach(async () => {
  await setLocale('en');
  vi.spyOn(console, 'error').mockImplementation(() => {});
  api.listRecentWorkspaces.mockReset().mockResolvedValue(RECENTS.map((entry) => ({ ...entry })));
  api.wslListDistros.mockReset().mockRejectedValue('errors.wslWindowsOnly');
  api.addRecentWorkspace.mockReset().mockResolvedValue([]);
  api.removeRecentWorkspace.mockReset().mockResolvedValue([]);
  openFileDialog.mockReset().mockResolvedValue(null);
  host = document.body.appendChild(document.createElement('div'));
});

afterEach(() => {
  document.body.innerHTML = '';
});

describe('recentFolderLabel', () => {
  it.each([
    ['C:\\work\\app', 'C:\\work'],
    ['/home/dev/app', '/home/dev'],
    ['/app', '/app'],
    ['/home/dev/app///', '/home/dev'],
    ['C:\\work\\app\\', 'C:\\work'],
    ['app', 'app'],
    ['\\\\wsl.localhost\\Ubuntu\\home', '\\\\wsl.localhost\\Ubuntu'],
  ])('the folder line of %s reads %s', (path, label) => {
    expect(recentFolderLabel(path)).toBe(label);
  });
});

describe('renderWelcome', () => {
  it('shows the actions and the recents without anything of WSL when no distribution is listed', async () => {
    const globals = trackGlobalListeners();
    const screen = renderWelcome(host, callbacks());
    await screen.ready;
    expect(host.querySelector('.welcome-title')!.textContent).toBe('Tallow Brook IDE');
    expect(host.querySelector('#btn-open')!.textContent!.trim()).toBe('Open Folder');
    expect(host.querySelector('#btn-clone')!.textContent!.trim()).toBe('Clone Repository');
    expect(host.querySelector('#btn-wsl')).toBeNull();
    expect(host.querySelector('.wsl-distros')).toBeNull();
    expect(host.querySelector('#btn-skip')!.getAttribute('title')).toBe('Enter the IDE without opening a project');
    expect(rowTexts()).toEqual([
      ['0', 'app', 'C:\\work'],
      ['1', 'api WSL · Ubuntu', '/home/dev'],
      ['2', '<b>web</b>', '/srv'],
    ]);
    expect(host.querySelector('.recent-row b')).toBeNull();
    expect(host.querySelector('.recent-wsl')!.getAttribute('title')).toBe('WSL: Ubuntu');
    expect(host.querySelector('.recent-row')!.getAttribute('title')).toBe('C:\\work\\app');
    expect(console.error).toHaveBeenCalledWith('wslListDistros', 'errors.wslWindowsOnly');

    screen.dispose();
    expectLeftNothing(host, globals);
  });

  it('offers one chip per distribution and opens a chip without asking for the distribution', async () => {
    api.wslListDistros.mockResolvedValue(['Ubuntu', 'Debian']);
    api.listRecentWorkspaces.mockResolvedValue([]);
    const screen = renderWelcome(host, callbacks());
    await screen.ready;
    expect(host.querySelector('#btn-wsl')!.textContent!.trim()).toBe('Open a WSL folder');
    const chips = Array.from(host.querySelectorAll<HTMLElement>('.wsl-chip'));
    expect(chips.map((chip) => [chip.dataset.distro, chip.textContent!.trim(), chip.title])).toEqual([
      ['Ubuntu', 'Ubuntu', 'Open a folder in Ubuntu'],
      ['Debian', 'Debian', 'Open a folder in Debian'],
    ]);
    expect(host.querySelector('.recents-empty')!.textContent).toBe('No recent project. Open a folder to get started.');

    chips[1]!.click();
    const prompt = await vi.waitFor(() => {
      const title = document.querySelector('.modal-overlay .modal-title');
      if (!title) throw new Error('no prompt yet');
      return title;
    });
    expect(prompt.textContent).toBe('Folder in Debian');
    screen.dispose();
  });

  it('removing a recent renumbers the rows, so a later click opens the entry now in that place', async () => {
    const cb = callbacks();
    const screen = renderWelcome(host, cb);
    await screen.ready;
    click('.recent-row[data-idx="0"] .recent-remove');
    await vi.waitFor(() => expect(rowTexts()).toHaveLength(2));
    expect(api.removeRecentWorkspace).toHaveBeenCalledWith('C:\\work\\app', LOCAL);
    expect(cb.onOpenWorkspace).not.toHaveBeenCalled();
    expect(rowTexts().map(([idx, name]) => [idx, name])).toEqual([
      ['0', 'api WSL · Ubuntu'],
      ['1', '<b>web</b>'],
    ]);

    click('.recent-row[data-idx="0"] .recent-path');
    await vi.waitFor(() => expect(cb.onOpenWorkspace).toHaveBeenCalled());
    expect(cb.onOpenWorkspace).toHaveBeenCalledWith('/home/dev/api', { kind: 'wsl', distro: 'Ubuntu' });
    expect(api.addRecentWorkspace).toHaveBeenCalledWith('/home/dev/api', { kind: 'wsl', distro: 'Ubuntu' });
    screen.dispose();
  });

  it('keeps a row whose removal failed', async () => {
    api.removeRecentWorkspace.mockRejectedValue('read-only');
    const screen = renderWelcome(host, callbacks());
    await screen.ready;
    click('.recent-row[data-idx="1"] .recent-remove');
    await vi.waitFor(() => expect(console.error).toHaveBeenCalledWith('removeRecentWorkspace', 'read-only'));
    expect(rowTexts().map(([idx]) => idx)).toEqual(['0', '1', '2']);
    screen.dispose();
  });

  it('opens a recent whose folder is gone: the failed add is only logged', async () => {
    api.addRecentWorkspace.mockRejectedValue('Dossier introuvable : /srv/<b>web');
    const cb = callbacks();
    const screen = renderWelcome(host, cb);
    await screen.ready;
    click('.recent-row[data-idx="2"]');
    await vi.waitFor(() => expect(cb.onOpenWorkspace).toHaveBeenCalledWith('/srv/<b>web', LOCAL));
    expect(console.error).toHaveBeenCalledWith('addRecentWorkspace', 'Dossier introuvable : /srv/<b>web');
    screen.dispose();
  });

  it('opens a picked folder, skips, and keeps the clone button disabled while cloning', async () => {
    const cb = callbacks();
    const screen = renderWelcome(host, cb);
    await screen.ready;

    openFileDialog.mockResolvedValueOnce('/home/dev/picked');
    click('#btn-open');
    await vi.waitFor(() => expect(cb.onOpenWorkspace).toHaveBeenCalledWith('/home/dev/picked', LOCAL));

    click('#btn-skip');
    expect(cb.onSkip).toHaveBeenCalledTimes(1);

    const clone = host.querySelector<HTMLButtonElement>('#btn-clone')!;
    clone.click();
    expect(clone.disabled).toBe(true);
    const cancel = await vi.waitFor(() => {
      const button = document.querySelector<HTMLElement>('.modal-overlay [data-act="cancel"]');
      if (!button) throw new Error('no prompt yet');
      return button;
    });
    cancel.click();
    await vi.waitFor(() => expect(clone.disabled).toBe(false));
    expect(cb.onOpenWorkspace).toHaveBeenCalledTimes(1);
    screen.dispose();
  });

  it('relabels in the new language and ignores answers that arrive after disposal', async () => {
    const screen = renderWelcome(host, callbacks());
    await screen.ready;
    await setLocale('fr');
    screen.rerenderLabels();
    expect(host.querySelector('#btn-open')!.textContent!.trim()).toBe('Ouvrir un dossier');
    expect(host.querySelector('.recents-head')!.textContent).toBe('Espaces de travail');
    expect(rowTexts()).toHaveLength(3);

    const globals = trackGlobalListeners();
    let answer!: (value: unknown) => void;
    api.listRecentWorkspaces.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    const other = document.body.appendChild(document.createElement('div'));
    const late = renderWelcome(other, callbacks());
    late.dispose();
    answer(RECENTS);
    await late.ready;
    expectLeftNothing(other, globals);
    screen.dispose();
  });
});
