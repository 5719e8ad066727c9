// How the projects shell compares and names project paths, and its list orders.

import type { Target } from '../../shared/api.ts';

function trimSeparators(path: string): string {
  return path.replace(/[\\/]+$/, '');
}

/** Equal after removing trailing slashes and backslashes and ignoring case. */
export function samePath(a: string, b: string): boolean {
  return trimSeparators(a).toLowerCase() === trimSeparators(b).toLowerCase();
}

/** Same kind and, for two WSL targets, the same distribution. */
export function sameTarget(a: Target, b: Target): boolean {
  if (a.kind !== b.kind) return false;
  return a.kind !== 'wsl' || (b.kind === 'wsl' && a.distro === b.distro);
}

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
}

/** The folder name: what follows the last separator once trailing ones are gone. */
export function projectName(path: string): string {
  const trimmed = trimSeparators(path);
  return trimmed.slice(lastSeparator(trimmed) + 1);
}

/** The folder holding the project; the whole path when there is no separator or it comes first. */
export function projectParent(path: string): string {
  const trimmed = trimSeparators(path);
  const at = lastSeparator(trimmed);
  return at > 0 ? trimmed.slice(0, at) : trimmed;
}

/** The rail badge: the first three characters of the name, upper-cased. */
export function badgeText(path: string): string {
  return Array.from(projectName(path)).slice(0, 3).join('').toUpperCase();
}

/** The order after dropping the item at `dragged` on the item at `target`: the dragged one
 *  goes just before the one it was dropped on. */
export function dropOrder<T>(items: readonly T[], dragged: number, target: number): T[] {
  const moving = items[dragged];
  const onto = items[target];
  if (moving === undefined || onto === undefined || dragged === target) return [...items];
  const rest = items.filter((_, index) => index !== dragged);
  rest.splice(rest.indexOf(onto), 0, moving);
  return rest;
}

/** `items` in the order of `paths`; items whose path is not listed keep their order, last. */
export function orderByPaths<T>(items: readonly T[], paths: readonly string[], pathOf: (item: T) => string): T[] {
  const left = [...items];
  const ordered: T[] = [];
  for (const path of paths) {
    const at = left.findIndex((item) => samePath(pathOf(item), path));
    if (at >= 0) ordered.push(...left.splice(at, 1));
  }
  return [...ordered, ...left];
}
