// The page's only wrapper of the back-end commands: one method per command, the shared
// functions every view uses (targets, paths, HTML escaping, the file picker) and the
// defaults of the settings blocks. Only this module talks to the transport.

import type { Disposable } from './lifetime.ts';
import { pageTransport, type FileDialogOptions, type Transport, type Unlisten } from './transport.ts';

export type { FileDialogOptions, Unlisten } from './transport.ts';

/** Where a command runs: on Windows itself or inside a WSL distribution. */
export type Target = { kind: 'local' } | { kind: 'wsl'; distro: string };

/** The default target of every file, search, recents, past-conversation and terminal command. */
export const localTarget: Target = Object.freeze({ kind: 'local' }) as Target;

/** A project as the project-memory commands name it: its path and where it lives. */
export interface ProjectRef {
  path: string;
  target: Target;
}

// The MCP server registry and the vault link as the back end shares them with the page.

/** One registered MCP server as every registry command lists it. */
export interface McpServerView {
  id: number;
  global: boolean;
  name: string;
  transport: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  url: string;
  hasToken: boolean;
  enabled: boolean;
}

/** A server as the page saves it: no `id` for a new one, no `token` to keep the stored one. */
export interface McpServerInput {
  id?: number;
  global: boolean;
  name: string;
  transport: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  url: string;
  token?: string;
  enabled: boolean;
}

/** The outcome of probing one server; `error` is null when it is reachable. */
export interface McpProbeResult {
  reachable: boolean;
  error: string | null;
}

/** A project's vault link, with `hasToken` in place of its key. */
export interface ObsidianSettingsView {
  enabled: boolean;
  scheme: string;
  host: string;
  port: number;
  hasToken: boolean;
  vaultDetected: boolean;
}

/** The vault link as the page saves it; absent members keep the stored values. */
export interface ObsidianSettingsInput {
  enabled: boolean;
  scheme?: string;
  host?: string;
  port?: number;
  token?: string;
}

/** The outcome of a vault probe. */
export interface ObsidianProbeResult {
  configured: boolean;
  reachable: boolean;
  authenticated: boolean;
  error: string | null;
}

/** The settings file as the page sees it; views read the blocks they own. */
export type AppSettings = Record<string, unknown> & { locale?: string };

type Args = Record<string, unknown>;
type Json = unknown;

/** Replaces `&`, `<`, `>` and `"` by entities, in that order; a single quote stays. */
export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

/** A template tag that escapes every interpolated value. */
export function html(strings: TemplateStringsArray, ...values: unknown[]): string {
  return strings.reduce((out, part, index) => out + escapeHtml(String(values[index - 1])) + part);
}

// An argument marked "null when absent" must reach the back end as null, never missing.
const orNull = (value: unknown): unknown => (value === undefined ? null : value);

// The usage commands' answers and the pricing settings, as the back end writes them.

/** One provider and model of the collected usage. */
export interface SubscriptionUsageRow {
  provider: string;
  model: string | null;
  messages: number;
  tokensIn: number;
  tokensOut: number;
  cacheRead: number;
  cacheWrite: number;
  /** True when every sample came from recorded token counts, false when any was estimated. */
  tokensExact: boolean;
  /** When the provider's rate limit ends, epoch milliseconds. */
  resumeAt: number | null;
  capacityPct: number | null;
}

/** One project and provider of the campaigns' activity. */
export interface ActivityRow {
  project: string;
  provider: string;
  sessions: number;
  agentsLaunched: number;
  unitsDone: number;
  unitsFailed: number;
  activeMs: number;
}

/** One provider's estimated cost at API prices against its plan, US dollars. */
export interface EconomyRow {
  provider: string;
  apiCostUsd: number;
  planCostUsd: number;
  savedUsd: number;
}

export interface EconomySummary {
  savedUsdTotal: number;
  byProvider: EconomyRow[];
  catalogFetchedAt: number | null;
  catalogSource: string | null;
}

/** The answer of usage_summary, usage_refresh and usage_pricing_set. */
export interface UsageReport {
  subscriptions: SubscriptionUsageRow[];
  activity: ActivityRow[];
  economy: EconomySummary;
  generatedAt: number;
}

/** US dollars per million tokens. */
export interface ModelPrice {
  inPerMTok: number;
  outPerMTok: number;
  cacheReadPerMTok: number | null;
  cacheWritePerMTok: number | null;
}

/** The pricing settings (usage_pricing.json), sent back whole on every save. */
export interface PricingConfig {
  planMonthlyUsd: Record<string, number>;
  catalogSource: string;
  catalogRefreshDays: number;
  overrides: Record<string, ModelPrice>;
  providerFallback: Record<string, ModelPrice>;
  estimateTokensFromChars: boolean;
  charsPerToken: number;
}

export interface TelemetryState {
  enabled: boolean;
  pending: number;
  noticeShown: boolean;
}

/** What `mc_resolve` answers on success: null for an answer that learns nothing (approve,
 *  reject, a campaign answer with nothing to learn), else whether the remember added a rule,
 *  found it already there or could learn none from the prompt. */
export type ResolveOutcome = null | { learned: 'added' | 'already_present' | 'not_learnable' };

/** Builds the command methods over one transport. */
export function createApi(transport: Transport) {
  const call = <T = Json>(cmd: string, args: Args = {}): Promise<T> => transport.call(cmd, args) as Promise<T>;
  return {
    appVersion: () => call<string>('app_version'),
    readDir: (path: string, target: Target = localTarget) => call('read_dir', { path, target }),
    searchFiles: (path: string, query: string, maxResults: number, target: Target = localTarget) =>
      call('search_files', { path, query, maxResults, target }),
    readFile: (path: string, target: Target = localTarget) => call<string>('read_file', { path, target }),
    readFileDataUrl: (path: string, target: Target = localTarget) =>
      call<string>('read_file_data_url', { path, target }),
    writeFile: (path: string, content: string, target: Target = localTarget) =>
      call('write_file', { path, content, target }),
    createDir: (path: string, target: Target = localTarget) => call('create_dir', { path, target }),
    createFile: (path: string, target: Target = localTarget) => call('create_file', { path, target }),
    renamePath: (from: string, to: string, target: Target = localTarget) => call('rename_path', { from, to, target }),
    trashPath: (path: string, target: Target = localTarget) => call('trash_path', { path, target }),
    openExternal: (url: string) => call('open_external', { url }),
    revealInExplorer: (path: string) => call('reveal_in_explorer', { path }),
    clipboardSetText: (text: string) => call('clipboard_set_text', { text }),
    watchWorkspace: (path: string, target: Target = localTarget) => call('watch_workspace', { path, target }),
    unwatchWorkspace: () => call('unwatch_workspace'),
    cloneRepo: (url: string, destParent: string) => call<string>('clone_repo', { url, destParent }),
    providerAvailable: (provider: string, target: Target = localTarget) =>
      call<boolean>('provider_available', { provider, target }),
    probeTools: (tools: string[], target: Target = localTarget) => call('probe_tools', { tools, target }),
    wslListDistros: () => call<string[]>('wsl_list_distros'),
    wslToUnc: (distro: string, linuxPath: string) => call<string>('wsl_to_unc', { distro, linuxPath }),
    wslToLinux: (distro: string, winPath: string) => call<string>('wsl_to_linux', { distro, winPath }),
    listRecentWorkspaces: () => call('list_recent_workspaces'),
    addRecentWorkspace: (path: string, target: Target = localTarget) => call('add_recent_workspace', { path, target }),
    removeRecentWorkspace: (path: string, target: Target = localTarget) =>
      call('remove_recent_workspace', { path, target }),
    listOpenProjects: () => call('list_open_projects'),
    saveOpenProjects: (open: Json) => call('save_open_projects', { open }),
    listSessions: (cwd: string) => call('list_sessions', { cwd }),
    saveSessions: (cwd: string, sessions: Json) => call('save_sessions', { cwd, sessions }),
    listPastConversations: (cwd: string, target: Target = localTarget) =>
      call('list_past_conversations', { cwd, target }),
    claudeSessionExists: (cwd: string, uuid: string, target: Target = localTarget) =>
      call<boolean>('claude_session_exists', { cwd, uuid, target }),
    listShots: () => call('list_shots'),
    shotThumbnail: (path: string) => call<string>('shot_thumbnail', { path }),
    deleteShot: (path: string) => call('delete_shot', { path }),
    clearShots: () => call('clear_shots'),
    getSettings: () => call<AppSettings>('get_settings'),
    saveSettings: (settings: AppSettings) => call('save_settings', { settings }),
    routingPreview: (input: { provider?: string; brief: string; tier?: string }) => call('routing_preview', { ...input }),
    routingPick: (input: { project: string; brief: string; tier?: string }) => call('routing_pick', { ...input }),
    routingLlmTier: (brief: string) => call('routing_llm_tier', { brief }),
    routingQuotaGauges: () => call('routing_quota_gauges'),
    routingDecisions: () => call('routing_decisions'),
    routingNoteOutcome: (input: {
      project: string;
      kind: 'accepted' | 'forced' | 'second_opinion';
      provider: string;
      proposed?: string;
      tier?: string;
    }) => call('routing_note_outcome', { ...input }),
    routingOutcomeSummary: (project: string) => call('routing_outcome_summary', { project }),
    routingForgetOutcome: (project: string) => call('routing_forget_outcome', { project }),
    routingRefuges: (project: string) => call('routing_refuges', { project }),
    routingSetRefuge: (project: string, provider: string, excluded: boolean) =>
      call('routing_set_refuge', { project, provider, excluded }),
    routingDecision: (sessionId: string) => call('routing_decision', { sessionId }),
    routingNoteLimitHit: (provider: string) => call('routing_note_limit_hit', { provider }),
    routingResetQuota: () => call('routing_reset_quota'),
    providerSpecs: () => call('provider_specs'),
    ptyKillAll: () => call('pty_kill_all'),
    ptyKill: (id: string) => call('pty_kill', { id }),
    ptyQueuePrompt: (id: string, text: string, submit: boolean) => call('pty_queue_prompt', { id, text, submit }),
    mcListAgents: () => call('mc_list_agents'),
    mcListQueue: () => call('mc_list_queue'),
    /** `action` is a tagged record: {kind} for approve and reject, {kind, opts} for the
     *  remember forms (see the mission views' ResolveAction). */
    mcResolve: (itemId: string, action: { kind: string; opts?: Record<string, unknown> }) =>
      call<ResolveOutcome>('mc_resolve', { itemId, action }),
    mcInject: (agentId: string, keys: string) => call('mc_inject', { agentId, keys }),
    mcSetKillSwitch: (on: boolean) => call('mc_set_kill_switch', { on }),
    mcSetAutoLevel: (level: string, project: string | null = null) => call('mc_set_auto_level', { level, project }),
    mcListPolicies: () => call('mc_list_policies'),
    mcUpsertPolicy: (policy: Json) => call('mc_upsert_policy', { policy }),
    mcDeletePolicy: (id: string) => call('mc_delete_policy', { id }),
    mcListAudit: (filter: Json = {}) => call('mc_list_audit', { filter }),
    orchListWorkers: (campaignId: string | null = null) => call('orch_list_workers', { campaignId }),
    orchSetEnginePaused: (on: boolean) => call('orch_set_engine_paused', { on }),
    orchSetMaxSessions: (n: number) => call('orch_set_max_sessions', { n }),
    hbListSchedules: () => call('hb_list_schedules'),
    hbCreateSchedule: (input: Json) => call('hb_create_schedule', { input }),
    hbUpdateSchedule: (id: string, input: Json) => call('hb_update_schedule', { id, input }),
    hbSetPaused: (id: string, paused: boolean) => call('hb_set_paused', { id, paused }),
    hbDeleteSchedule: (id: string) => call('hb_delete_schedule', { id }),
    hbFireNow: (id: string, force = false) => call('hb_fire_now', { id, force }),
    hbCancelTurn: (id: string) => call('hb_cancel_turn', { id }),
    hbDefaultTemplate: (locale: string) => call('hb_default_template', { locale }),
    hbProjectIsGit: (project: string) => call<boolean>('hb_project_is_git', { project }),
    hbProjectHasObsidian: (project: string) => call<boolean>('hb_project_has_obsidian', { project }),
    hbSetTimezone: (offsetMin: number | null, name: string | null) => call('hb_set_timezone', { offsetMin, name }),
    hbLibList: () => call('hb_lib_list'),
    hbLibSave: (id: string | null, name: string, note: string | null, input: Json, origin: Json = null) =>
      call('hb_lib_save', { id, name, note, input, origin }),
    hbLibRename: (id: string, name: string) => call('hb_lib_rename', { id, name }),
    hbLibDelete: (id: string) => call('hb_lib_delete', { id }),
    hbLibUse: (id: string) => call('hb_lib_use', { id }),
    catalogList: (input: Json) => call('catalog_list', { input }),
    catalogGet: (slug: string, locale: string) => call('catalog_get', { slug, locale }),
    catalogInstallationStatus: (project: ProjectRef, slug: string, provider: string) =>
      call('catalog_installation_status', { project, slug, provider }),
    catalogInstall: (input: Json) => call('catalog_install', { input }),
    catalogUninstall: (project: ProjectRef, slug: string, provider: string) =>
      call('catalog_uninstall', { project, slug, provider }),
    hbGetSettings: () => call('hb_get_settings'),
    hbSetSettings: (settings: Json) => call('hb_set_settings', { settings }),
    memRemember: (input: Json) => call('mem_remember', { input }),
    memRecall: (query: Json) => call('mem_recall', { query }),
    memForget: (id: number) => call('mem_forget', { id }),
    memRestore: (id: number) => call('mem_restore', { id }),
    memStatus: () => call('mem_status'),
    memIngestProject: (project: string) => call('mem_ingest_project', { project }),
    memKbSearch: (text: string, project?: string | null, topK?: number | null) =>
      call('mem_kb_search', { text, project: orNull(project), topK: orNull(topK) }),
    memKbStatus: () => call('mem_kb_status'),
    memKbClear: (project?: string | null) => call('mem_kb_clear', { project: orNull(project) }),
    memKbBackfill: (batch?: number | null) => call('mem_kb_backfill', { batch: orNull(batch) }),
    memDistillSession: (sessionId: string, project: string, provider: string) =>
      call('mem_distill_session', { sessionId, project, provider }),
    memDistillReady: (outputPath: string) => call('mem_distill_ready', { outputPath }),
    memDistillCollect: (outputPath: string, project: string, sessionId: string) =>
      call('mem_distill_collect', { outputPath, project, sessionId }),
    memListPending: (project?: string | null) => call('mem_list_pending', { project: orNull(project) }),
    memApprove: (id: number) => call('mem_approve', { id }),
    memReject: (id: number) => call('mem_reject', { id }),
    projectMemoryEnsure: (project: ProjectRef) => call('project_memory_ensure', { project }),
    projectMemoryListProjects: () => call('project_memory_list_projects'),
    projectMemoryStatus: (project: ProjectRef) => call('project_memory_status', { project }),
    projectMemoryCreateFact: (input: Json) => call('project_memory_create_fact', { input }),
    projectMemoryListFacts: (project: ProjectRef, status?: string | null, limit?: number | null) =>
      call('project_memory_list_facts', { project, status: orNull(status), limit: orNull(limit) }),
    projectMemorySearch: (project: ProjectRef, query: string, topK?: number | null) =>
      call('project_memory_search', { project, query, topK: orNull(topK) }),
    projectMemorySetFactStatus: (input: { project: ProjectRef; id: number; status: string }) =>
      call('project_memory_set_fact_status', { input: { project: input.project, id: input.id, status: input.status } }),
    projectMemoryCreateLink: (input: Json) => call('project_memory_create_link', { input }),
    projectMemoryListLinks: (project: ProjectRef, status?: string | null) =>
      call('project_memory_list_links', { project, status: orNull(status) }),
    projectMemorySetLinkStatus: (input: { project: ProjectRef; id: number; status: string }) =>
      call('project_memory_set_link_status', { input: { project: input.project, id: input.id, status: input.status } }),
    projectMemoryIngest: (input: { project: ProjectRef; mode?: string; paths?: string[] | null }) =>
      call('project_memory_ingest', {
        input: { project: input.project, mode: input.mode ?? 'changed', paths: orNull(input.paths) },
      }),
    projectMemoryCollectDistill: (input: {
      project: ProjectRef;
      outputPath: string;
      sessionId?: string | null;
      provider?: string | null;
    }) =>
      call('project_memory_collect_distill', {
        input: {
          project: input.project,
          outputPath: input.outputPath,
          sessionId: orNull(input.sessionId),
          provider: orNull(input.provider),
        },
      }),
    projectMemoryAnalyze: (project: ProjectRef) => call('project_memory_analyze', { project }),
    // The vault link and the MCP server registry: a project is its path and target, a server
    // its integer id; the views carry `hasToken`, never a token or a key.
    obsidianGetSettings: (project: ProjectRef) => call<ObsidianSettingsView>('obsidian_get_settings', { project }),
    obsidianSetSettings: (project: ProjectRef, input: ObsidianSettingsInput) =>
      call<ObsidianSettingsView>('obsidian_set_settings', { project, input }),
    obsidianClearToken: (project: ProjectRef) => call<ObsidianSettingsView>('obsidian_clear_token', { project }),
    obsidianProbe: (project: ProjectRef) => call<ObsidianProbeResult>('obsidian_probe', { project }),
    mcpList: (project: ProjectRef) => call<McpServerView[]>('mcp_list', { project }),
    mcpUpsert: (project: ProjectRef, input: McpServerInput) => call<McpServerView[]>('mcp_upsert', { project, input }),
    mcpDelete: (project: ProjectRef, id: number) => call<McpServerView[]>('mcp_delete', { project, id }),
    mcpSetEnabled: (project: ProjectRef, id: number, enabled: boolean) =>
      call<McpServerView[]>('mcp_set_enabled', { project, id, enabled }),
    mcpProbe: (project: ProjectRef, id: number) => call<McpProbeResult>('mcp_probe', { project, id }),
    usageSummary: () => call<UsageReport>('usage_summary'),
    usageRefresh: (cwd?: string | null) => call<UsageReport>('usage_refresh', { cwd: orNull(cwd) }),
    usagePricingGet: () => call<PricingConfig>('usage_pricing_get'),
    usagePricingSet: (cfg: PricingConfig) => call<UsageReport>('usage_pricing_set', { cfg }),
    usageTelemetryState: () => call<TelemetryState>('usage_telemetry_state'),
    usageTelemetrySetEnabled: (on: boolean) => call('usage_telemetry_set_optin', { on }),
    usageTelemetryNoticeAck: () => call('usage_telemetry_notice_ack'),
    usageTelemetryPurge: () => call<number>('usage_telemetry_purge'),
    usageTelemetryFlush: () => call('usage_telemetry_flush'),
    // Usage counting must never disturb what the user is doing.
    trackFeature: (feature: string, action?: string | null): Promise<void> =>
      call('usage_track', { feature, action: orNull(action) }).then(
        () => undefined,
        () => undefined,
      ),
  };
}

/** The command methods. */
export type Api = ReturnType<typeof createApi>;

/** Everything of this module that depends on the transport, built over one transport. */
export function createPageBridge(transport: Transport) {
  const api = createApi(transport);

  /** Runs a command the terminal widget and clipboard code call without a method of `api`. */
  function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return transport.call(cmd, args) as Promise<T>;
  }

  /** Subscribes to a back-end event; the result stops the subscription. */
  function on(name: string, listener: (payload: unknown) => void): Unlisten {
    return transport.listen(name, listener);
  }

  /** The path as a terminal of `target` sees it: WSL targets get the Linux path;
   *  a failed conversion keeps the Windows path. Never rejects. */
  async function pathForTarget(target: Target, path: string): Promise<string> {
    if (target.kind !== 'wsl') return path;
    try {
      return await invoke<string>('wsl_to_linux', { distro: target.distro, winPath: path });
    } catch (e) {
      console.error('pathForTarget: wsl_to_linux failed, keeping raw path', e);
      return path;
    }
  }

  /** The native file and folder picker: a path, a list of paths when several were allowed,
   *  or null when cancelled or when the page runs without the desktop window. */
  function openFileDialog(options: FileDialogOptions = {}): Promise<string | string[] | null> {
    return transport.openFileDialog(Object.freeze({ ...options }));
  }

  return { api, invoke, on, pathForTarget, openFileDialog };
}

// The transport is chosen on first use, so importing this module has no side effect
// beyond defining functions.
const lazyTransport: Transport = {
  call: (cmd, args) => pageTransport().call(cmd, args),
  listen: (name, handler) => pageTransport().listen(name, handler),
  openFileDialog: (options) => pageTransport().openFileDialog(options),
  dispose: () => pageTransport().dispose(),
};

const bridge = createPageBridge(lazyTransport);

/** The page's command methods. */
export const api: Api = bridge.api;
/** Direct command calls (terminal and clipboard commands). */
export const invoke = bridge.invoke;
/** Back-end event subscription. */
export const on: (name: string, listener: (payload: unknown) => void) => Disposable & (() => void) = bridge.on;
/** See `createPageBridge`. */
export const pathForTarget = bridge.pathForTarget;
/** See `createPageBridge`. */
export const openFileDialog = bridge.openFileDialog;

// ---- Defaults of the settings blocks: each call returns a fresh object. -----------------

/** Defaults of the `heartbeat` block inside `mc`. */
export function defaultHeartbeatSettings() {
  return {
    enabled: true,
    defaultMaxTurnsPerDay: 24,
    minIntervalMs: 300000,
    defaultPriority: 40,
    scratchMaxBytes: 262144,
    failedRetention: 10,
    reserveSlotForHuman: false,
    tzOffsetMin: null as number | null,
    tzName: null as string | null,
  };
}

/** Defaults of the `mc` block. */
export function defaultMcSettings() {
  return {
    auto_level: 'allowlist',
    project_overrides: {} as Record<string, unknown>,
    kill_switch: false,
    auto_deny_hard: false,
    quiescence_ms: 800,
    notify_os: true,
    notify_sound: false,
    notify_badge: true,
    hotkey: 'ctrl+m',
    close_tab_hotkey: 'ctrl+w',
    engine_paused: false,
    max_sessions_global: 3,
    engine_tick_ms: 1000,
    quota_strategy: 'rush',
    default_max_attempts: 3,
    heartbeat: defaultHeartbeatSettings(),
  };
}

/** Defaults of the `memory` block. */
export function defaultMemorySettings() {
  return { injectFileEnabled: true, injectTopK: 8, wireMcpEnabled: true, autoDistillOnClose: false };
}

/** Defaults of the `routing` block. */
export function defaultRoutingSettings() {
  return {
    enabled: true,
    layers: { tag: true, heuristic: true, llm: true },
    map: {
      fast: { claude: { model: 'haiku', effort: 'low' } },
      std: { claude: { model: 'sonnet', effort: 'medium' } },
      deep: { claude: { model: 'opus', effort: 'high' } },
    },
    heuristic: { deepWords: [] as string[], fastWords: [] as string[], thresholds: { low: -1, high: 2 } },
    quota: { enabled: true, reservePct: 15, windowHours: 168, windowBudget: 200, alternates: [] as string[] },
  };
}
