import { describe, expect, it } from 'vitest';
import { editorTheme, languageForPath, wordWrapFor, workerRoleFor } from './code-editor.ts';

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
