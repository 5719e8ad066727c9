// Rules of the page's layout that review should not have to catch.

import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { en } from './shared/locales/en.ts';

const SRC = dirname(fileURLToPath(import.meta.url));

function sourceFiles(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return /\.ts$/.test(entry.name) && !/\.test\.ts$/.test(entry.name) ? [path] : [];
  });
}

const files = sourceFiles(SRC).map((path) => ({
  name: relative(SRC, path).split('\\').join('/'),
  text: readFileSync(path, 'utf8'),
}));

function importsOf(name: string, text: string): string[] {
  const specifiers = [...text.matchAll(/(?:import|export)\s[^'"]*?from\s+['"]([^'"]+)['"]|import\s*\(\s*['"]([^'"]+)['"]\s*\)|import\s+['"]([^'"]+)['"]/g)];
  return specifiers
    .map((match) => match[1] ?? match[2] ?? match[3] ?? '')
    .filter((specifier) => specifier.startsWith('.'))
    .map((specifier) => relative(SRC, resolve(SRC, dirname(name), specifier)).split('\\').join('/'));
}

// A view is a folder under views/ (its modules, styles and helpers together), or a single
// module directly in views/.
function viewOf(name: string): string {
  const parts = name.split('/');
  return parts.length > 2 ? parts.slice(0, 2).join('/') : name;
}

describe('page layout', () => {
  it('finds the page sources', () => {
    expect(files.map((file) => file.name)).toEqual(expect.arrayContaining(['main.ts', 'shared/api.ts', 'shared/transport.ts']));
  });

  it.each([
    ['the window bridge', /window\.webkit|\bwebkit\s*\?*\.\s*messageHandlers/],
    ['the command endpoint', /['"`]\/invoke['"`]/],
    ['the event endpoint', /['"`]\/events/],
    ['the event entry point', /__TBK__/],
  ])('only shared/transport.ts touches %s', (_name, pattern) => {
    const touching = files.filter((file) => pattern.test(file.text)).map((file) => file.name);
    expect(touching).toEqual(['shared/transport.ts']);
  });

  it('only shared/api.ts imports the transport (test support in testing/ aside)', () => {
    const importers = files
      .filter((file) => importsOf(file.name, file.text).some((target) => target === 'shared/transport.ts'))
      .map((file) => file.name)
      .filter((name) => !name.startsWith('testing/'));
    expect(importers).toEqual(['shared/api.ts']);
  });

  it('shared/ never imports a view, and a view never imports another view', () => {
    const wrong: string[] = [];
    for (const file of files) {
      for (const target of importsOf(file.name, file.text)) {
        const fromShared = file.name.startsWith('shared/');
        if (target.startsWith('testing/') && !file.name.startsWith('testing/')) wrong.push(`${file.name} -> ${target}`);
        const fromView = file.name.startsWith('views/');
        if (fromShared && !target.startsWith('shared/')) wrong.push(`${file.name} -> ${target}`);
        if (fromView && target.startsWith('views/') && viewOf(target) !== viewOf(file.name)) wrong.push(`${file.name} -> ${target}`);
      }
    }
    // shared/ may use only shared/; views may use shared/ and their own folder, nothing of each other;
    // test support is for tests only.
    expect(wrong).toEqual([]);
  });

  it('only shared/settings-writes.ts saves the settings', () => {
    // The back end replaces the whole settings on every save: a second writer reading and
    // saving on its own could drop a change made in the same round trip.
    const writers = files.filter((file) => /\.saveSettings\s*\(/.test(file.text)).map((file) => file.name);
    expect(writers).toEqual(['shared/settings-writes.ts']);
  });

  it('views and shared code write no literal text into the page', () => {
    // Visible words come from the dictionaries; a literal here would stay English.
    const literal = /\.(textContent|innerText|title|placeholder)\s*=\s*(['"`])[^'"`]*[A-Za-z][^'"`]*\2/;
    const offenders = files
      .filter((file) => !file.name.startsWith('testing/') && !file.name.startsWith('shared/locales/'))
      .filter((file) => literal.test(file.text))
      .map((file) => file.name);
    expect(offenders).toEqual([]);
  });

  it('every dictionary key the sources name is in the dictionaries', () => {
    // A missing key shows itself raw on the page. Keys put together at run time are not seen
    // here; the French and Spanish dictionaries hold exactly the English keys (i18n tests).
    const prefixes = new Set(Object.keys(en).map((key) => key.split('.')[0]));
    const named = files
      .filter((file) => !file.name.startsWith('shared/locales/'))
      .flatMap((file) =>
        file.text
          .split('\n')
          // Stored values use names of the same shape.
          .filter((line) => !/localStorage/.test(line))
          .flatMap((line) => [...line.matchAll(/(['"`])([a-z]+(?:\.[A-Za-z0-9_-]+)+)\1/g)].map((match) => match[2]!))
          .filter((key) => prefixes.has(key.split('.')[0]))
          .map((key) => ({ file: file.name, key })),
      );
    // The reader finds the keys of both kinds of view.
    expect(named.map((entry) => entry.key)).toEqual(expect.arrayContaining(['mc.queue.empty', 'hb.settings.open', 'routing.quota.reserve']));
    const has = (key: string) => key in en || `${key}.one` in en;
    expect(named.filter((entry) => !has(entry.key))).toEqual([]);
  });

  it.each([
    ['views/topbar/topbar.ts', 'views/topbar/hotkeys.ts', true],
    ['views/topbar/topbar.ts', 'views/projects/paths.ts', false],
    ['views/a.ts', 'views/b.ts', false],
    ['views/a.ts', 'views/a.ts', true],
  ])('%s and %s are the same view: %s', (a, b, same) => {
    expect(viewOf(a) === viewOf(b)).toBe(same);
  });

  it('the import reader sees the imports this file relies on', () => {
    expect(importsOf('views/x.ts', "import { a } from '../shared/api.ts';\nimport '../views/y.ts';")).toEqual([
      'shared/api.ts',
      'views/y.ts',
    ]);
  });
});
