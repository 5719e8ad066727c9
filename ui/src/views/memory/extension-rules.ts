// The rules of the MCP servers tab and the vault tab, as pure functions of data: the server form
// read into the registry's input, the environment and argument lines, the summary of a row, how a
// probe is told, and how a failed command is written. No DOM, no commands.

import type { McpProbeResult, McpServerInput, McpServerView, ObsidianProbeResult, ObsidianSettingsInput } from '../../shared/api.ts';
import { translate } from '../../shared/i18n.ts';

/** What the form starts from for a new server. */
export const NEW_MCP_SERVER: Readonly<McpServerView> = Object.freeze({
  id: 0,
  global: false,
  name: '',
  transport: 'stdio',
  command: '',
  args: [],
  env: {},
  url: '',
  hasToken: false,
  enabled: true,
});

/** The transports the form offers, in order. */
export const MCP_TRANSPORTS = ['stdio', 'http', 'sse'] as const;

/** The port the vault link falls back to when the field gives none. */
export const DEFAULT_VAULT_PORT = 27123;

/** The fields of the server form as the user left them. */
export interface McpFormFields {
  name: string;
  transport: string;
  scope: string;
  command: string;
  args: string;
  url: string;
  token: string;
  env: string;
}

/** One argument a line: every line trimmed, empty ones dropped. */
export function parseArgLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

/** "KEY=value" lines into an object: a line without "=" or with an empty key is skipped, the
 *  value is everything after the first "=" (trimmed), and a later key replaces an earlier one. */
export function parseEnvLines(text: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const line of text.split(/\r?\n/)) {
    const at = line.indexOf('=');
    if (at <= 0) continue;
    const key = line.slice(0, at).trim();
    if (key === '') continue;
    // A key such as "__proto__" must land as an own entry, never reach the prototype.
    Object.defineProperty(env, key, { value: line.slice(at + 1).trim(), enumerable: true, writable: true, configurable: true });
  }
  return env;
}

/** One "KEY=value" line an entry, in the order of the object. */
export function formatEnvLines(env: Record<string, string>): string {
  return Object.entries(env)
    .map(([key, value]) => `${key}=${value}`)
    .join('\n');
}

/** The second line of a row: the command and its arguments for stdio, the address otherwise. */
export function mcpSummaryLine(server: Pick<McpServerView, 'transport' | 'command' | 'args' | 'url'>): string {
  return server.transport === 'stdio' ? [server.command, ...server.args].join(' ') : server.url;
}

/** The registry input of the form: `edited` is the server the form was opened on (id 0 for a
 *  new one). Both sections are sent whatever the transport; an empty token keeps the stored one. */
export function mcpInputOf(edited: Pick<McpServerView, 'id' | 'enabled'>, fields: McpFormFields): McpServerInput {
  const input: McpServerInput = {
    global: fields.scope === 'global',
    name: fields.name.trim(),
    transport: fields.transport,
    command: fields.command.trim(),
    args: parseArgLines(fields.args),
    env: parseEnvLines(fields.env),
    url: fields.url.trim(),
    enabled: edited.id === 0 ? true : edited.enabled,
  };
  if (edited.id !== 0) input.id = edited.id;
  const token = fields.token.trim();
  if (token !== '') input.token = token;
  return input;
}

/** The colour family of a state line. */
export type StateTone = 'neutral' | 'success' | 'warning';

/** A state line: its text and tone. */
export interface StateLine {
  text: string;
  tone: StateTone;
}

/** How the state line tells a finished probe of the server `name`. */
export function mcpProbeLine(name: string, result: McpProbeResult): StateLine {
  if (result.reachable) return { text: translate('mcp.stateOk', { name }), tone: 'success' };
  const reason = result.error ?? '';
  return { text: `${translate('mcp.stateFail', { name })} ${reason}`, tone: 'warning' };
}

/** How the vault tab tells a probe: not configured, then unreachable, then refused, else ok.
 *  The probe's own error text is not shown. */
export function vaultProbeLine(result: ObsidianProbeResult): StateLine {
  if (!result.configured) return { text: translate('memory.vault.stateUnconfigured'), tone: 'neutral' };
  if (!result.reachable) return { text: translate('memory.vault.stateUnreachable'), tone: 'warning' };
  if (!result.authenticated) return { text: translate('memory.vault.stateUnauthorized'), tone: 'warning' };
  return { text: translate('memory.vault.stateOk'), tone: 'success' };
}

/** The port of the vault form: the field read as a number, or the default port when it is
 *  empty, zero or not a number. Out-of-range numbers go through, for the back end to refuse. */
export function vaultPortOf(field: string): number {
  const trimmed = field.trim();
  const port = trimmed === '' ? Number.NaN : Number(trimmed);
  return Number.isFinite(port) && port !== 0 ? port : DEFAULT_VAULT_PORT;
}

/** The vault link's input from its form; an empty key field keeps the stored key. */
export function vaultInputOf(fields: { enabled: boolean; scheme: string; port: string; token: string }): ObsidianSettingsInput {
  const input: ObsidianSettingsInput = { enabled: fields.enabled, scheme: fields.scheme, port: vaultPortOf(fields.port) };
  const token = fields.token.trim();
  if (token !== '') input.token = token;
  return input;
}

/** A failed command as the tabs write it: the error word, " : " and the back end's text as it
 *  came. */
export function failureLine(error: unknown): string {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  return `${translate('common.error')} : ${text}`;
}
