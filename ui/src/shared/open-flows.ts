// The ways a project comes into the program: a folder picked on this machine, a git
// repository cloned into a picked folder, or a folder inside a WSL distribution. Each flow
// ends with nothing (cancelled, or failed after telling the user) or with a project that has
// just been added to the recent projects; the caller opens it.

import { api, localTarget, openFileDialog, type Target } from './api.ts';
import { confirmDialog, pickFromList, promptText } from './dialogs.ts';
import { translate, translateError } from './i18n.ts';

/** A project to open: its folder and where that folder lives. */
export interface OpenedProject {
  path: string;
  target: Target;
}

/** One entry of the recent projects as the back end lists them. */
export interface RecentWorkspace {
  path: string;
  name: string;
  last_opened?: number;
  target?: Target;
}

/** The target of a recent entry; an entry without one is local. */
export function recentTarget(entry: RecentWorkspace): Target {
  return entry.target ?? localTarget;
}

// Marks the "enter a new path" row of the recent-paths list; no path can hold a NUL.
const NEW_PATH = '\u0000new';

/** Adds a project to the recents. A failure (a folder that vanished, a file that cannot be
 *  written) is logged and never stops the flow that asked. */
export async function addRecent(path: string, target: Target): Promise<void> {
  try {
    await api.addRecentWorkspace(path, target);
  } catch (e) {
    console.error('addRecentWorkspace', e);
  }
}

/** The recent projects, or none when they cannot be read. */
export async function listRecents(): Promise<RecentWorkspace[]> {
  try {
    const list = await api.listRecentWorkspaces();
    return Array.isArray(list) ? (list as RecentWorkspace[]) : [];
  } catch (e) {
    console.error('listRecentWorkspaces', e);
    return [];
  }
}

/** The installed WSL distributions, or none when they cannot be listed. */
export async function listDistros(): Promise<string[]> {
  try {
    const list = await api.wslListDistros();
    return Array.isArray(list) ? list.filter((name): name is string => typeof name === 'string') : [];
  } catch (e) {
    console.error('wslListDistros', e);
    return [];
  }
}

async function pickFolder(titleKey: string): Promise<string | null> {
  const chosen = await openFileDialog({ directory: true, multiple: false, title: translate(titleKey) });
  return typeof chosen === 'string' ? chosen : null;
}

/** Picks a folder on this machine. */
export async function openFolderFlow(): Promise<OpenedProject | null> {
  const path = await pickFolder('openflows.pickFolder');
  if (path === null) return null;
  await addRecent(path, localTarget);
  return { path, target: localTarget };
}

/** Asks for a repository address and a destination folder, and clones it there. */
export async function cloneRepoFlow(): Promise<OpenedProject | null> {
  const url = await promptText({
    title: translate('openflows.cloneTitle'),
    placeholder: 'https://github.com/user/repository.git',
    okLabel: translate('common.next'),
  });
  if (url === null) return null;
  const destParent = await pickFolder('openflows.destFolder');
  if (destParent === null) return null;
  let path: string;
  try {
    path = await api.cloneRepo(url, destParent);
  } catch (e) {
    await confirmDialog({
      title: translate('openflows.cloneFailed'),
      message: translateError(e),
      okLabel: translate('common.ok'),
    });
    return null;
  }
  await addRecent(path, localTarget);
  return { path, target: localTarget };
}

async function chooseDistro(distros: string[], wanted: string | undefined): Promise<string | null> {
  if (wanted !== undefined && distros.includes(wanted)) return wanted;
  if (distros.length === 1) return distros[0]!;
  return pickFromList({
    title: translate('openflows.pickDistro'),
    items: distros.map((name) => ({ label: name, value: name })),
  });
}

/** Chooses a WSL distribution (skipped when `distro` is given and installed, or when only
 *  one is installed) and a folder inside it, which must be readable. */
export async function openWslFolderFlow(distro?: string): Promise<OpenedProject | null> {
  const distros = await listDistros();
  if (distros.length === 0) {
    await confirmDialog({
      title: translate('openflows.wslMissing.title'),
      message: translate('openflows.wslMissing.message'),
      okLabel: translate('common.ok'),
    });
    return null;
  }
  const chosen = await chooseDistro(distros, distro);
  if (chosen === null) return null;
  const target: Target = { kind: 'wsl', distro: chosen };

  const recentPaths = (await listRecents())
    .filter((entry) => entry.target?.kind === 'wsl' && entry.target.distro === chosen)
    .map((entry) => entry.path);

  let folder: string | null = null;
  if (recentPaths.length > 0) {
    const picked = await pickFromList({
      title: translate('openflows.recentInDistro', { distro: chosen }),
      items: [
        ...recentPaths.map((path) => ({ label: path, sub: chosen, value: path })),
        { label: translate('openflows.newPath'), value: NEW_PATH },
      ],
    });
    if (picked === null) return null;
    if (picked !== NEW_PATH) folder = picked;
  }
  if (folder === null) {
    folder = await promptText({
      title: translate('openflows.folderInDistro', { distro: chosen }),
      placeholder: '/home/<user>/project',
      value: recentPaths[0] ?? '/home/',
      okLabel: translate('common.open'),
    });
    if (folder === null) return null;
  }

  try {
    const hostPath = await api.wslToUnc(chosen, folder);
    await api.readDir(hostPath, localTarget);
  } catch (e) {
    await confirmDialog({
      title: translate('openflows.folderNotFound.title'),
      message: translate('openflows.folderNotFound.message', { path: folder, distro: chosen, error: translateError(e) }),
      okLabel: translate('common.ok'),
    });
    return null;
  }
  await addRecent(folder, target);
  return { path: folder, target };
}
