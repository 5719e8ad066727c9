// The code editor: Monaco and its language workers, loaded on the first need of an editor
// (never at page start) as chunks of their own, and the editor instance the file panel uses.

import type * as MonacoApi from 'monaco-editor';
import { currentTheme, onThemeChange, type Theme } from '../../shared/theme.ts';

type Monaco = typeof MonacoApi;

const LANGUAGES: Readonly<Record<string, string>> = {
  ts: 'typescript',
  tsx: 'typescript',
  js: 'javascript',
  jsx: 'javascript',
  json: 'json',
  css: 'css',
  scss: 'scss',
  less: 'less',
  html: 'html',
  htm: 'html',
  md: 'markdown',
  markdown: 'markdown',
  rs: 'rust',
  py: 'python',
  go: 'go',
  java: 'java',
  c: 'c',
  h: 'c',
  cpp: 'cpp',
  hpp: 'cpp',
  cs: 'csharp',
  sh: 'shell',
  ps1: 'powershell',
  yml: 'yaml',
  yaml: 'yaml',
  toml: 'ini',
  xml: 'xml',
  sql: 'sql',
};

/** The editor language of a file: by the text after its last dot, ignoring case. */
export function languageForPath(path: string): string {
  const extension = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
  return Object.prototype.hasOwnProperty.call(LANGUAGES, extension) ? (LANGUAGES[extension] as string) : 'plaintext';
}

/** Prose languages wrap their lines; code does not. */
export function wordWrapFor(language: string): 'on' | 'off' {
  return language === 'markdown' || language === 'plaintext' ? 'on' : 'off';
}

/** The worker that serves a language label the editor asks for. */
export type WorkerRole = 'editor' | 'json' | 'css' | 'html' | 'ts';

export function workerRoleFor(label: string): WorkerRole {
  switch (label) {
    case 'json':
      return 'json';
    case 'css':
    case 'scss':
    case 'less':
      return 'css';
    case 'html':
    case 'handlebars':
    case 'razor':
      return 'html';
    case 'typescript':
    case 'javascript':
      return 'ts';
    default:
      return 'editor';
  }
}

export function editorTheme(theme: Theme): string {
  return theme === 'light' ? 'vs' : 'vs-dark';
}

type WorkerConstructor = new (options?: { name?: string }) => Worker;

let loading: Promise<Monaco> | null = null;

async function loadOnce(): Promise<Monaco> {
  // Requested together: the library's chunk (with its stylesheet) and the five workers, each
  // a script of the page's own origin.
  const [monaco, editorWorker, jsonWorker, cssWorker, htmlWorker, tsWorker] = await Promise.all([
    import('monaco-editor'),
    import('monaco-editor/editor/editor.worker?worker'),
    import('monaco-editor/language/json/json.worker?worker'),
    import('monaco-editor/language/css/css.worker?worker'),
    import('monaco-editor/language/html/html.worker?worker'),
    import('monaco-editor/language/typescript/ts.worker?worker'),
  ]);
  const workers: Record<WorkerRole, WorkerConstructor> = {
    editor: editorWorker.default,
    json: jsonWorker.default,
    css: cssWorker.default,
    html: htmlWorker.default,
    ts: tsWorker.default,
  };
  self.MonacoEnvironment = {
    getWorker: (_moduleId: string, label: string) => {
      const role = workerRoleFor(label);
      return new workers[role]({ name: `${role}.worker` });
    },
  };
  monaco.editor.setTheme(editorTheme(currentTheme()));
  onThemeChange((theme) => monaco.editor.setTheme(editorTheme(theme)));
  return monaco;
}

/** The editor library, loaded once per page: calls share the load under way or done. A load
 *  that failed is forgotten, so the next call tries again. */
export function loadMonaco(): Promise<Monaco> {
  loading ??= loadOnce().catch((error: unknown) => {
    loading = null;
    throw error;
  });
  return loading;
}

/** One editor as the file panel drives it. */
export interface CodeEditor {
  setFile(path: string, content: string): void;
  getValue(): string;
  onSave(callback: () => void): void;
  onChange(callback: () => void): void;
  layout(): void;
  dispose(): void;
}

/** Makes an editor in `host` once the library is loaded. */
export async function createEditor(host: HTMLElement): Promise<CodeEditor> {
  const monaco = await loadMonaco();
  const editor = monaco.editor.create(host, {
    value: '',
    theme: editorTheme(currentTheme()),
    automaticLayout: true,
    readOnly: false,
    minimap: { enabled: false },
    fontFamily: "'Cascadia Code', Consolas, monospace",
    fontSize: 13,
    scrollBeyondLastLine: false,
    tabSize: 2,
  });
  let save: () => void = () => {};
  let change: () => void = () => {};
  let models = 0;
  editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => save());
  // Fired by edits only: putting another model in raises a different event.
  editor.onDidChangeModelContent(() => change());
  return {
    setFile(path, content) {
      const language = languageForPath(path);
      const name = path.replace(/[\\/]+$/, '').split(/[\\/]/).pop() || 'file';
      // A path with the file's own name, so that the language services see its extension.
      const uri = monaco.Uri.from({ scheme: 'inmemory', path: `/${++models}/${name}` });
      const model = monaco.editor.createModel(content, language, uri);
      model.updateOptions({ tabSize: 2 });
      const previous = editor.getModel();
      editor.setModel(model);
      previous?.dispose();
      editor.updateOptions({ wordWrap: wordWrapFor(language) });
    },
    getValue: () => editor.getValue(),
    onSave(callback) {
      save = callback;
    },
    onChange(callback) {
      change = callback;
    },
    layout: () => editor.layout(),
    dispose() {
      const model = editor.getModel();
      editor.dispose();
      model?.dispose();
    },
  };
}
