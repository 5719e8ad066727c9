import { describe, expect, it, vi } from 'vitest';

// The editor library as the loader sees it: its chunk can fail to load, as a lost download does.
const library = vi.hoisted(() => ({ failuresLeft: 0, loads: 0, created: 0 }));
vi.mock('monaco-editor', () => ({
  editor: {
    setTheme: () => {
      library.loads += 1;
      if (library.failuresLeft > 0) {
        library.failuresLeft -= 1;
        throw new Error('chunk lost');
      }
    },
    create: () => {
      library.created += 1;
      return { addCommand: () => {}, onDidChangeModelContent: () => {}, getModel: () => null, dispose: () => {} };
    },
  },
  KeyMod: { CtrlCmd: 2048 },
  KeyCode: { KeyS: 49 },
}));
vi.mock('monaco-editor/editor/editor.worker?worker', () => ({ default: class {} }));
vi.mock('monaco-editor/language/json/json.worker?worker', () => ({ default: class {} }));
vi.mock('monaco-editor/language/css/css.worker?worker', () => ({ default: class {} }));
vi.mock('monaco-editor/language/html/html.worker?worker', () => ({ default: class {} }));
vi.mock('monaco-editor/language/typescript/ts.worker?worker', () => ({ default: class {} }));

import { createEditor, editorTheme, languageForPath, wordWrapFor, workerRoleFor } from './code-editor.ts';

describe('languageForPath', () => {
  it.each([
    ['src/app.ts', 'typescript'],
    ['C:\\p\\View.TSX', 'typescript'],
    ['a.jsx', 'javascript'],
    ['package.json', 'json'],
    ['x.scss', 'scss'],
    ['x.less', 'less'],
    ['index.htm', 'html'],
    ['README.md', 'markdown'],
    ['notes.markdown', 'markdown'],
    ['doc.mdx', 'plaintext'],
    ['main.RS', 'rust'],
    ['Cargo.toml', 'ini'],
    ['x.h', 'c'],
    ['x.hpp', 'cpp'],
    ['x.cs', 'csharp'],
    ['run.sh', 'shell'],
    ['run.ps1', 'powershell'],
    ['ci.yml', 'yaml'],
    ['q.sql', 'sql'],
    ['Makefile', 'plaintext'],
    ['.gitignore', 'plaintext'],
    ['/home/u/dir.v2/file', 'plaintext'],
  ])('%s is %s', (path, language) => {
    expect(languageForPath(path)).toBe(language);
  });

  it('wraps lines for prose only', () => {
    expect([wordWrapFor(languageForPath('Makefile')), wordWrapFor('markdown'), wordWrapFor('rust')]).toEqual(['on', 'on', 'off']);
  });
});

describe('worker choice', () => {
  it.each([
    ['json', 'json'],
    ['css', 'css'],
    ['scss', 'css'],
    ['less', 'css'],
    ['html', 'html'],
    ['handlebars', 'html'],
    ['razor', 'html'],
    ['typescript', 'ts'],
    ['javascript', 'ts'],
    ['rust', 'editor'],
    ['editorWorkerService', 'editor'],
  ])('the label %s gets the %s worker', (label, role) => {
    expect(workerRoleFor(label)).toBe(role);
  });

  it('follows the page theme', () => {
    expect([editorTheme('light'), editorTheme('dark')]).toEqual(['vs', 'vs-dark']);
  });
});

describe('editor loader', () => {
  it('tries the library again after a failed load, and loads it once for the editors that follow', async () => {
    library.failuresLeft = 1;
    const host = document.createElement('div');
    await expect(createEditor(host)).rejects.toThrow('chunk lost');
    const [first, second] = await Promise.all([createEditor(host), createEditor(host)]);
    expect([typeof first.setFile, typeof second.setFile]).toEqual(['function', 'function']);
    await createEditor(host);
    expect(library.loads).toBe(2);
    expect(library.created).toBe(3);
  });
});
