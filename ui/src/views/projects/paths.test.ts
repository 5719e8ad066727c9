import { describe, expect, it } from 'vitest';
import { badgeText, dropOrder, orderByPaths, projectName, projectParent, samePath, sameTarget } from './paths.ts';

describe('project path rules', () => {
  it.each([
    ['C:\\Work\\App', 'c:\\work\\app\\', true],
    ['/home/dev/app/', '/home/dev/app', true],
    ['/home/dev/app//', '/HOME/dev/APP', true],
    ['C:\\work\\app', 'C:\\work\\app2', false],
    ['/home/dev/app', '/home/dev', false],
  ])('%j and %j are the same path: %s', (a, b, same) => {
    expect(samePath(a, b)).toBe(same);
  });

  it.each([
    [{ kind: 'local' }, { kind: 'local' }, true],
    [{ kind: 'wsl', distro: 'Ubuntu' }, { kind: 'wsl', distro: 'Ubuntu' }, true],
    [{ kind: 'wsl', distro: 'Ubuntu' }, { kind: 'wsl', distro: 'Debian' }, false],
    [{ kind: 'local' }, { kind: 'wsl', distro: 'Ubuntu' }, false],
  ] as const)('targets %j and %j are the same: %s', (a, b, same) => {
    expect(sameTarget(a, b)).toBe(same);
  });

  it.each([
    ['C:\\work\\my-app', 'my-app', 'C:\\work', 'MY-'],
    ['/home/dev/app/', 'app', '/home/dev', 'APP'],
    ['/app', 'app', '/app', 'APP'],
    ['plain', 'plain', 'plain', 'PLA'],
    ['C:\\work\\é\u00e8xyz', 'é\u00e8xyz', 'C:\\work', 'ÉÈX'],
    ['/srv/ab', 'ab', '/srv', 'AB'],
  ])('%j is named %j in %j with the badge %j', (path, name, parent, badge) => {
    expect(projectName(path)).toBe(name);
    expect(projectParent(path)).toBe(parent);
    expect(badgeText(path)).toBe(badge);
  });
});

describe('dropOrder', () => {
  it.each([
    ['the first onto the last', 0, 2, ['B', 'A', 'C']],
    ['the last onto the first', 2, 0, ['C', 'A', 'B']],
    ['the second onto the first', 1, 0, ['B', 'A', 'C']],
    ['the first onto the second', 0, 1, ['A', 'B', 'C']],
    ['onto itself', 1, 1, ['A', 'B', 'C']],
    ['from outside the list', 5, 1, ['A', 'B', 'C']],
  ])('drops %s', (_name, dragged, target, order) => {
    expect(dropOrder(['A', 'B', 'C'], dragged, target)).toEqual(order);
  });
});

describe('orderByPaths', () => {
  it('follows the given paths by the path rule and keeps the unlisted ones last in their order', () => {
    const items = ['/a', '/b', '/c', '/d'];
    expect(orderByPaths(items, ['/D/', '/b', '/nowhere'], (item) => item)).toEqual(['/d', '/b', '/a', '/c']);
  });
});
