import { afterEach, describe, expect, it, vi } from 'vitest';

// A locale change saves the settings file; here it saves nowhere.
vi.mock('../../shared/api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../shared/api.ts')>();
  return { ...original, api: { getSettings: async () => ({}), saveSettings: async () => null } };
});
import type { McpServerView } from '../../shared/api.ts';
import { setLocale } from '../../shared/i18n.ts';
import {
  NEW_MCP_SERVER,
  failureLine,
  formatEnvLines,
  mcpInputOf,
  mcpProbeLine,
  mcpSummaryLine,
  parseArgLines,
  parseEnvLines,
  vaultInputOf,
  vaultPortOf,
  vaultProbeLine,
  type McpFormFields,
} from './extension-rules.ts';

afterEach(async () => {
  await setLocale('en');
});

describe('parseEnvLines', () => {
  it.each<[string, string, Record<string, string>]>([
    ['one entry', 'API_KEY=abc', { API_KEY: 'abc' }],
    ['the four lines of a typical area', 'A=1\n=orphan\nno equals here\nB = x=y=z ', { A: '1', B: 'x=y=z' }],
    ['a value that holds "="', 'KEY=value=more', { KEY: 'value=more' }],
    ['blank and white lines', '\n   \nA=1\n\n\t\nB=2\n', { A: '1', B: '2' }],
    ['a key of white space only', '   =x', {}],
    ['key and value trimmed, inner spaces kept', '  MY KEY  =  some value  ', { 'MY KEY': 'some value' }],
    ['an empty value', 'EMPTY=', { EMPTY: '' }],
    ['a later key replaces the earlier one', 'A=1\nB=2\nA=3', { A: '3', B: '2' }],
    ['Windows line ends', 'A=1\r\nB=2\r\n', { A: '1', B: '2' }],
    ['nothing', '', {}],
  ])('%s', (_name, text, expected) => {
    expect(parseEnvLines(text)).toEqual(expected);
  });

  it('keeps a "__proto__" line as an entry of its own', () => {
    const env = parseEnvLines('__proto__=x\nA=1');
    expect(Object.keys(env)).toEqual(['__proto__', 'A']);
    expect(JSON.parse(JSON.stringify(env))).toEqual(JSON.parse('{"__proto__":"x","A":"1"}'));
    expect(Object.getPrototypeOf(env)).toBe(Object.prototype);
  });

  it('reads back what formatEnvLines writes, in the same order', () => {
    const env = { Z: '1', A: 'b=c', M: '' };
    expect(formatEnvLines(env)).toBe('Z=1\nA=b=c\nM=');
    expect(Object.entries(parseEnvLines(formatEnvLines(env)))).toEqual(Object.entries(env));
  });
});

describe('parseArgLines', () => {
  it.each<[string, string, string[]]>([
    ['one a line, trimmed', ' -y \n@scope/pkg-mcp', ['-y', '@scope/pkg-mcp']],
    ['blank lines between arguments dropped', '-y\n\n   \n--port\n\n8080\n', ['-y', '--port', '8080']],
    ['inner spaces kept', '--name  two words', ['--name  two words']],
    ['nothing', '\n\n', []],
  ])('%s', (_name, text, expected) => {
    expect(parseArgLines(text)).toEqual(expected);
  });
});

const SERVER: McpServerView = {
  id: 7,
  global: true,
  name: 'docs',
  transport: 'http',
  command: '',
  args: [],
  env: { A: '1' },
  url: 'http://127.0.0.1:9/mcp',
  hasToken: true,
  enabled: false,
};

describe('mcpSummaryLine', () => {
  it.each<[string, Pick<McpServerView, 'transport' | 'command' | 'args' | 'url'>, string]>([
    ['stdio: command and arguments', { transport: 'stdio', command: 'npx', args: ['-y', '@scope/pkg'], url: 'ignored' }, 'npx -y @scope/pkg'],
    ['stdio without arguments', { transport: 'stdio', command: 'srv', args: [], url: '' }, 'srv'],
    ['http: the address', { transport: 'http', command: 'ignored', args: ['x'], url: 'https://h/mcp' }, 'https://h/mcp'],
    ['sse: the address', { transport: 'sse', command: '', args: [], url: 'https://h/sse' }, 'https://h/sse'],
  ])('%s', (_name, server, expected) => {
    expect(mcpSummaryLine(server)).toBe(expected);
  });
});

describe('mcpInputOf', () => {
  const fields = (over: Partial<McpFormFields> = {}): McpFormFields => ({
    name: '  my-server ',
    transport: 'stdio',
    scope: 'project',
    command: ' node ',
    args: 'a\n\n b \n',
    url: ' http://127.0.0.1:1/mcp ',
    token: '',
    env: 'K=v\nbad line',
    ...over,
  });

  it.each<[string, Pick<McpServerView, 'id' | 'enabled'>, Partial<McpFormFields>, Record<string, unknown>]>([
    [
      'a new server: no id, on, both sections sent trimmed',
      NEW_MCP_SERVER,
      {},
      { global: false, name: 'my-server', transport: 'stdio', command: 'node', args: ['a', 'b'], env: { K: 'v' }, url: 'http://127.0.0.1:1/mcp', enabled: true },
    ],
    [
      'an edited server keeps its id and the enabled state it was opened with',
      SERVER,
      { scope: 'global', transport: 'http' },
      { id: 7, global: true, name: 'my-server', transport: 'http', command: 'node', args: ['a', 'b'], env: { K: 'v' }, url: 'http://127.0.0.1:1/mcp', enabled: false },
    ],
    [
      'a token typed is sent trimmed',
      SERVER,
      { token: '  s3cret  ' },
      { id: 7, global: false, name: 'my-server', transport: 'stdio', command: 'node', args: ['a', 'b'], env: { K: 'v' }, url: 'http://127.0.0.1:1/mcp', token: 's3cret', enabled: false },
    ],
    [
      'a token of white space keeps the stored one',
      SERVER,
      { token: '   ' },
      { id: 7, global: false, name: 'my-server', transport: 'stdio', command: 'node', args: ['a', 'b'], env: { K: 'v' }, url: 'http://127.0.0.1:1/mcp', enabled: false },
    ],
    [
      'a name with spaces goes as typed (trimmed) for the back end to judge',
      NEW_MCP_SERVER,
      { name: ' my server ' },
      { global: false, name: 'my server', transport: 'stdio', command: 'node', args: ['a', 'b'], env: { K: 'v' }, url: 'http://127.0.0.1:1/mcp', enabled: true },
    ],
  ])('%s', (_name, edited, over, expected) => {
    // toStrictEqual: a key present with undefined would reach the back end as a member.
    expect(mcpInputOf(edited, fields(over))).toStrictEqual(expected);
  });
});

describe('probe lines', () => {
  it.each<[string, Parameters<typeof mcpProbeLine>[1], string, string]>([
    ['reachable', { reachable: true, error: null }, 'docs: reachable.', 'success'],
    ['unreachable with a reason', { reachable: false, error: 'réponse 401 Unauthorized' }, 'docs: unreachable. réponse 401 Unauthorized', 'warning'],
    ['unreachable without a reason', { reachable: false, error: null }, 'docs: unreachable. ', 'warning'],
  ])('MCP server %s', (_name, result, text, tone) => {
    expect(mcpProbeLine('docs', result)).toEqual({ text, tone });
  });

  it('names the server in the current locale', async () => {
    await setLocale('fr');
    expect(mcpProbeLine('docs', { reachable: true, error: null }).text).toBe('docs : joignable.');
  });

  // The order matters: an unconfigured link is neither reachable nor refused.
  it.each<[string, Parameters<typeof vaultProbeLine>[0], string, string]>([
    ['not configured', { configured: false, reachable: false, authenticated: false, error: null }, 'Not configured: enter the plugin API key.', 'neutral'],
    ['unreachable', { configured: true, reachable: false, authenticated: false, error: 'connexion refusée' }, 'Vault unreachable. Is Obsidian running, with the Local REST API plugin enabled on this port?', 'warning'],
    ['key refused', { configured: true, reachable: true, authenticated: false, error: 'réponse 401 Unauthorized' }, 'Vault reachable but key rejected.', 'warning'],
    ['ok', { configured: true, reachable: true, authenticated: true, error: null }, 'Vault reachable and authenticated.', 'success'],
  ])('vault %s', (_name, result, text, tone) => {
    expect(vaultProbeLine(result)).toEqual({ text, tone });
  });
});

describe('vault form', () => {
  it.each<[string, number]>([
    ['27124', 27124],
    [' 8080 ', 8080],
    ['', 27123],
    ['   ', 27123],
    ['0', 27123],
    ['abc', 27123],
    // Out of range goes through: the back end's decoding refuses it with its own text.
    ['65536', 65536],
    ['-1', -1],
  ])('port field %j gives %d', (field, port) => {
    expect(vaultPortOf(field)).toBe(port);
  });

  it.each<[string, Parameters<typeof vaultInputOf>[0], Record<string, unknown>]>([
    ['an empty key field keeps the stored key', { enabled: true, scheme: 'http', port: '27123', token: '  ' }, { enabled: true, scheme: 'http', port: 27123 }],
    ['a key is sent trimmed', { enabled: false, scheme: 'https', port: '', token: ' k-1 ' }, { enabled: false, scheme: 'https', port: 27123, token: 'k-1' }],
  ])('%s', (_name, fields, expected) => {
    expect(vaultInputOf(fields)).toStrictEqual(expected);
  });
});

describe('failureLine', () => {
  it.each<[string, unknown, string]>([
    ['a back-end text, unchanged', 'nom invalide : lettres, chiffres, tiret et souligné uniquement', 'Error : nom invalide : lettres, chiffres, tiret et souligné uniquement'],
    ['an Error', new Error('HTTP 500'), 'Error : HTTP 500'],
    ['an "errors." text is not looked up', 'errors.unknown', 'Error : errors.unknown'],
    ['anything else', 42, 'Error : 42'],
  ])('%s', (_name, error, expected) => {
    expect(failureLine(error)).toBe(expected);
  });

  it('writes the error word of the current locale', async () => {
    await setLocale('fr');
    expect(failureLine('commande manquante')).toBe('Erreur : commande manquante');
  });
});
