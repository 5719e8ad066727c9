import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const backend = vi.hoisted(() => ({
  api: {
    getSettings: vi.fn(async () => ({})),
    saveSettings: vi.fn(async () => null),
    addRecentWorkspace: vi.fn(async (_path: string, _target?: unknown): Promise<unknown> => []),
    listRecentWorkspaces: vi.fn(async (): Promise<unknown> => []),
    wslListDistros: vi.fn(async (): Promise<unknown> => []),
    wslToUnc: vi.fn(async (distro: string, linuxPath: string) => `\\\\wsl.localhost\\${distro}${linuxPath.split('/').join('\\')}`),
    readDir: vi.fn(async (_path: string, _target?: unknown): Promise<unknown> => []),
    cloneRepo: vi.fn(async (_url: string, _dest: string): Promise<string> => ''),
  },
  openFileDialog: vi.fn(async (_options: unknown): Promise<string | string[] | null> => null),
}));

vi.mock('./api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('./api.ts')>();
  return { ...original, api: backend.api, openFileDialog: backend.openFileDialog };
});

import { setLocale } from './i18n.ts';
import { cloneRepoFlow, openFolderFlow, openWslFolderFlow } from './open-flows.ts';

const { api, openFileDialog } = backend;
const LOCAL = { kind: 'local' };

// Waits for the next dialog of the flow and returns it.
async function dialog(): Promise<HTMLElement> {
  return vi.waitFor(() => {
    const found = document.querySelector<HTMLElement>('.modal-overlay .modal');
    if (!found) throw new Error('no dialog yet');
    return found;
  });
}

async function answerPrompt(text: string | null): Promise<HTMLElement> {
  const modal = await dialog();
  const input = modal.querySelector<HTMLInputElement>('input.modal-input')!;
  if (text === null) {
    modal.querySelector<HTMLElement>('[data-act="cancel"]')!.click();
  } else {
    input.value = text;
    modal.querySelector<HTMLElement>('[data-act="ok"]')!.click();
  }
  return modal;
}

function rows(modal: HTMLElement): string[][] {
  return Array.from(modal.querySelectorAll('.pick-item')).map((row) => [
    row.querySelector('.pick-label')!.textContent ?? '',
    row.querySelector('.pick-sub')?.textContent ?? '',
  ]);
}

function pick(modal: HTMLElement, label: string): void {
  const row = Array.from(modal.querySelectorAll<HTMLElement>('.pick-item')).find(
    (candidate) => candidate.querySelector('.pick-label')!.textContent === label,
  );
  if (!row) throw new Error(`no row ${label}`);
  row.click();
}

function texts(modal: HTMLElement): { title: string; message: string } {
  return {
    title: modal.querySelector('.modal-title')!.textContent ?? '',
    message: modal.querySelector('.modal-msg')?.textContent ?? '',
  };
}

beforeEach(async () => {
  await setLocale('en');
  vi.spyOn(console, 'error').mockImplementation(() => {});
  api.addRecentWorkspace.mockReset().mockResolvedValue([]);
  api.listRecentWorkspaces.mockReset().mockResolvedValue([]);
  api.wslListDistros.mockReset().mockResolvedValue([]);
  api.readDir.mockReset().mockResolvedValue([]);
  api.cloneRepo.mockReset();
  api.wslToUnc.mockClear();
  openFileDialog.mockReset().mockResolvedValue(null);
});

afterEach(() => {
  document.body.innerHTML = '';
});

describe('openFolderFlow', () => {
  it('asks for one folder, adds it to the recents as local and returns it', async () => {
    openFileDialog.mockResolvedValue('C:\\work\\app');
    await expect(openFolderFlow()).resolves.toEqual({ path: 'C:\\work\\app', target: LOCAL });
    expect(openFileDialog).toHaveBeenCalledWith({ directory: true, multiple: false, title: 'Open a folder' });
    expect(api.addRecentWorkspace).toHaveBeenCalledWith('C:\\work\\app', LOCAL);
  });

  it.each([
    ['cancelled', null],
    ['a list instead of one path', ['C:\\a']],
  ])('ends with nothing when the picker answers %s', async (_name, answer) => {
    openFileDialog.mockResolvedValue(answer);
    await expect(openFolderFlow()).resolves.toBeNull();
    expect(api.addRecentWorkspace).not.toHaveBeenCalled();
  });

  it('still returns the folder when the recents cannot be written', async () => {
    openFileDialog.mockResolvedValue('/srv/app');
    api.addRecentWorkspace.mockRejectedValue('disk full');
    await expect(openFolderFlow()).resolves.toEqual({ path: '/srv/app', target: LOCAL });
    expect(console.error).toHaveBeenCalledWith('addRecentWorkspace', 'disk full');
  });
});

describe('cloneRepoFlow', () => {
  it('clones the address into the picked folder and returns the new clone', async () => {
    openFileDialog.mockResolvedValue('/home/dev/src');
    api.cloneRepo.mockResolvedValue('/home/dev/src/repo');
    const flow = cloneRepoFlow();
    const prompt = await answerPrompt('  https://example.com/repo.git  ');
    expect(texts(prompt).title).toBe('Clone a git repository');
    expect(prompt.querySelector('[data-act="ok"]')!.textContent).toBe('Next');
    await expect(flow).resolves.toEqual({ path: '/home/dev/src/repo', target: LOCAL });
    expect(openFileDialog).toHaveBeenCalledWith({ directory: true, multiple: false, title: 'Destination folder' });
    expect(api.cloneRepo).toHaveBeenCalledWith('https://example.com/repo.git', '/home/dev/src');
    expect(api.addRecentWorkspace).toHaveBeenCalledWith('/home/dev/src/repo', LOCAL);
  });

  it('stops before the picker when the address is left empty, and before cloning without a folder', async () => {
    const empty = cloneRepoFlow();
    await answerPrompt('   ');
    await expect(empty).resolves.toBeNull();
    expect(openFileDialog).not.toHaveBeenCalled();

    const noFolder = cloneRepoFlow();
    await answerPrompt('https://example.com/r');
    await expect(noFolder).resolves.toBeNull();
    expect(api.cloneRepo).not.toHaveBeenCalled();
  });

  it('shows a failed clone with the translated error and adds nothing', async () => {
    openFileDialog.mockResolvedValue('/home/dev/src');
    api.cloneRepo.mockRejectedValue('errors.folderExists|repo');
    const flow = cloneRepoFlow();
    await answerPrompt('https://example.com/repo');
    await vi.waitFor(() => expect(api.cloneRepo).toHaveBeenCalled());
    const message = await dialog();
    expect(texts(message)).toEqual({ title: 'Clone failed', message: 'The folder “repo” already exists.' });
    message.querySelector<HTMLElement>('[data-act="ok"]')!.click();
    await expect(flow).resolves.toBeNull();
    expect(api.addRecentWorkspace).not.toHaveBeenCalled();
  });
});

describe('openWslFolderFlow', () => {
  const ubuntu = { kind: 'wsl', distro: 'Ubuntu' };

  it('tells the user WSL is missing when no distribution can be listed', async () => {
    api.wslListDistros.mockRejectedValue('errors.wslWindowsOnly');
    const flow = openWslFolderFlow('Ubuntu');
    const message = await dialog();
    expect(texts(message)).toEqual({
      title: 'WSL not detected',
      message: 'No WSL distribution available. Install WSL2 and a distribution (e.g. Ubuntu).',
    });
    message.querySelector<HTMLElement>('[data-act="ok"]')!.click();
    await expect(flow).resolves.toBeNull();
    expect(console.error).toHaveBeenCalledWith('wslListDistros', 'errors.wslWindowsOnly');
  });

  it('on a first visit of the only distribution goes straight to the path prompt', async () => {
    api.wslListDistros.mockResolvedValue(['Ubuntu']);
    api.listRecentWorkspaces.mockResolvedValue([{ path: '/home/x', name: 'x', target: { kind: 'wsl', distro: 'Debian' } }]);
    const flow = openWslFolderFlow();
    const prompt = await dialog();
    expect(texts(prompt).title).toBe('Folder in Ubuntu');
    const input = prompt.querySelector<HTMLInputElement>('input')!;
    expect([input.value, input.placeholder]).toEqual(['/home/', '/home/<user>/project']);
    expect(prompt.querySelector('[data-act="ok"]')!.textContent).toBe('Open');
    await answerPrompt('/home/dev/proj');
    await expect(flow).resolves.toEqual({ path: '/home/dev/proj', target: ubuntu });
    expect(api.wslToUnc).toHaveBeenCalledWith('Ubuntu', '/home/dev/proj');
    expect(api.readDir).toHaveBeenCalledWith('\\\\wsl.localhost\\Ubuntu\\home\\dev\\proj', LOCAL);
    expect(api.addRecentWorkspace).toHaveBeenCalledWith('/home/dev/proj', ubuntu);
  });

  it.each([
    ['a chip of an installed distribution', 'Debian', false],
    ['no distribution', undefined, true],
    ['a distribution no longer installed', 'Gone', true],
  ])('with several distributions asks which one only for %s', async (_name, given, asks) => {
    api.wslListDistros.mockResolvedValue(['Ubuntu', 'Debian']);
    const flow = openWslFolderFlow(given);
    if (asks) {
      const list = await dialog();
      expect(texts(list).title).toBe('Choose a WSL distribution');
      expect(rows(list)).toEqual([
        ['Ubuntu', ''],
        ['Debian', ''],
      ]);
      pick(list, 'Debian');
    }
    const prompt = await dialog();
    expect(texts(prompt).title).toBe('Folder in Debian');
    await answerPrompt(null);
    await expect(flow).resolves.toBeNull();
    expect(api.addRecentWorkspace).not.toHaveBeenCalled();
  });

  it('offers the recent paths of that distribution, newest first, then a new path', async () => {
    api.wslListDistros.mockResolvedValue(['Ubuntu']);
    api.listRecentWorkspaces.mockResolvedValue([
      { path: '/home/dev/new', name: 'new', target: ubuntu },
      { path: 'C:\\local', name: 'local', target: LOCAL },
      { path: '/home/dev/other', name: 'other', target: { kind: 'wsl', distro: 'ubuntu' } },
      { path: '/home/dev/old', name: 'old', target: ubuntu },
      { path: '/no/target', name: 'nt' },
    ]);
    const first = openWslFolderFlow();
    const list = await dialog();
    expect(texts(list).title).toBe('Recent projects in Ubuntu');
    expect(rows(list)).toEqual([
      ['/home/dev/new', 'Ubuntu'],
      ['/home/dev/old', 'Ubuntu'],
      ['✏️ Enter a new path…', ''],
    ]);
    pick(list, '/home/dev/old');
    await expect(first).resolves.toEqual({ path: '/home/dev/old', target: ubuntu });

    const second = openWslFolderFlow();
    pick(await dialog(), '✏️ Enter a new path…');
    const prompt = await dialog();
    expect(prompt.querySelector<HTMLInputElement>('input')!.value).toBe('/home/dev/new');
    await answerPrompt('/srv/x');
    await expect(second).resolves.toEqual({ path: '/srv/x', target: ubuntu });
  });

  it.each([
    ['the path cannot be converted', 'wsl_to_unc'],
    ['the folder cannot be listed', 'read_dir'],
  ])('reports "Folder not found" when %s and adds nothing', async (_name, failing) => {
    api.wslListDistros.mockResolvedValue(['Ubuntu']);
    if (failing === 'wsl_to_unc') api.wslToUnc.mockRejectedValueOnce('errors.wslPathFailed|/nope');
    else api.readDir.mockRejectedValueOnce('No such file or directory (os error 2)');
    const flow = openWslFolderFlow();
    await answerPrompt('/nope');
    await vi.waitFor(() => expect(api.wslToUnc).toHaveBeenCalled());
    const message = await dialog();
    const error = failing === 'wsl_to_unc' ? 'wslpath failed for /nope' : 'No such file or directory (os error 2)';
    expect(texts(message)).toEqual({ title: 'Folder not found', message: `Cannot open “/nope” in Ubuntu.\n${error}` });
    message.querySelector<HTMLElement>('[data-act="ok"]')!.click();
    await expect(flow).resolves.toBeNull();
    expect(api.addRecentWorkspace).not.toHaveBeenCalled();
  });
});
