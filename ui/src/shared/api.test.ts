import { describe, expect, it, vi } from 'vitest';
import {
  createApi,
  createPageBridge,
  defaultHeartbeatSettings,
  defaultMcSettings,
  defaultMemorySettings,
  defaultRoutingSettings,
  escapeHtml,
  html,
  localTarget,
  type Api,
} from './api.ts';
import { createFakeTransport } from '../testing/fake-transport.ts';

// A project of the project-memory commands.
const REF = { path: 'p', target: { kind: 'wsl', distro: 'Debian' } } as const;

// Method, command, and the argument keys in parameter order. Every method receives
// distinct values so a swapped parameter shows up as a wrong key.
const PLAIN_METHODS: [keyof Api, string, string[]][] = [
  ['appVersion', 'app_version', []],
  ['readDir', 'read_dir', ['path', 'target']],
  ['searchFiles', 'search_files', ['path', 'query', 'maxResults', 'target']],
  ['readFile', 'read_file', ['path', 'target']],
  ['readFileDataUrl', 'read_file_data_url', ['path', 'target']],
  ['writeFile', 'write_file', ['path', 'content', 'target']],
  ['createDir', 'create_dir', ['path', 'target']],
  ['createFile', 'create_file', ['path', 'target']],
  ['renamePath', 'rename_path', ['from', 'to', 'target']],
  ['trashPath', 'trash_path', ['path', 'target']],
  ['openExternal', 'open_external', ['url']],
  ['revealInExplorer', 'reveal_in_explorer', ['path']],
  ['clipboardSetText', 'clipboard_set_text', ['text']],
  ['watchWorkspace', 'watch_workspace', ['path', 'target']],
  ['unwatchWorkspace', 'unwatch_workspace', []],
  ['cloneRepo', 'clone_repo', ['url', 'destParent']],
  ['providerAvailable', 'provider_available', ['provider', 'target']],
  ['probeTools', 'probe_tools', ['tools', 'target']],
  ['wslListDistros', 'wsl_list_distros', []],
  ['wslToUnc', 'wsl_to_unc', ['distro', 'linuxPath']],
  ['wslToLinux', 'wsl_to_linux', ['distro', 'winPath']],
  ['listRecentWorkspaces', 'list_recent_workspaces', []],
  ['addRecentWorkspace', 'add_recent_workspace', ['path', 'target']],
  ['removeRecentWorkspace', 'remove_recent_workspace', ['path', 'target']],
  ['listOpenProjects', 'list_open_projects', []],
  ['saveOpenProjects', 'save_open_projects', ['open']],
  ['listSessions', 'list_sessions', ['cwd']],
  ['saveSessions', 'save_sessions', ['cwd', 'sessions']],
  ['listPastConversations', 'list_past_conversations', ['cwd', 'target']],
  ['claudeSessionExists', 'claude_session_exists', ['cwd', 'uuid', 'target']],
  ['listShots', 'list_shots', []],
  ['shotThumbnail', 'shot_thumbnail', ['path']],
  ['deleteShot', 'delete_shot', ['path']],
  ['clearShots', 'clear_shots', []],
  ['getSettings', 'get_settings', []],
  ['saveSettings', 'save_settings', ['settings']],
  ['routingLlmTier', 'routing_llm_tier', ['brief']],
  ['routingQuotaGauges', 'routing_quota_gauges', []],
  ['routingDecisions', 'routing_decisions', []],
  ['routingOutcomeSummary', 'routing_outcome_summary', ['project']],
  ['routingForgetOutcome', 'routing_forget_outcome', ['project']],
  ['routingRefuges', 'routing_refuges', ['project']],
  ['routingSetRefuge', 'routing_set_refuge', ['project', 'provider', 'excluded']],
  ['routingDecision', 'routing_decision', ['sessionId']],
  ['routingNoteLimitHit', 'routing_note_limit_hit', ['provider']],
  ['routingResetQuota', 'routing_reset_quota', []],
  ['providerSpecs', 'provider_specs', []],
  ['ptyKillAll', 'pty_kill_all', []],
  ['ptyKill', 'pty_kill', ['id']],
  ['ptyQueuePrompt', 'pty_queue_prompt', ['id', 'text', 'submit']],
  ['mcListAgents', 'mc_list_agents', []],
  ['mcListQueue', 'mc_list_queue', []],
  ['mcResolve', 'mc_resolve', ['itemId', 'action']],
  ['mcInject', 'mc_inject', ['agentId', 'keys']],
  ['mcSetKillSwitch', 'mc_set_kill_switch', ['on']],
  ['mcSetAutoLevel', 'mc_set_auto_level', ['level', 'project']],
  ['mcListPolicies', 'mc_list_policies', []],
  ['mcUpsertPolicy', 'mc_upsert_policy', ['policy']],
  ['mcDeletePolicy', 'mc_delete_policy', ['id']],
  ['mcListAudit', 'mc_list_audit', ['filter']],
  ['orchListWorkers', 'orch_list_workers', ['campaignId']],
  ['orchSetEnginePaused', 'orch_set_engine_paused', ['on']],
  ['orchSetMaxSessions', 'orch_set_max_sessions', ['n']],
  ['hbListSchedules', 'hb_list_schedules', []],
  ['hbCreateSchedule', 'hb_create_schedule', ['input']],
  ['hbUpdateSchedule', 'hb_update_schedule', ['id', 'input']],
  ['hbSetPaused', 'hb_set_paused', ['id', 'paused']],
  ['hbDeleteSchedule', 'hb_delete_schedule', ['id']],
  ['hbFireNow', 'hb_fire_now', ['id', 'force']],
  ['hbCancelTurn', 'hb_cancel_turn', ['id']],
  ['hbDefaultTemplate', 'hb_default_template', ['locale']],
  ['hbProjectIsGit', 'hb_project_is_git', ['project']],
  ['hbProjectHasObsidian', 'hb_project_has_obsidian', ['project']],
  ['hbSetTimezone', 'hb_set_timezone', ['offsetMin', 'name']],
  ['hbLibList', 'hb_lib_list', []],
  ['hbLibSave', 'hb_lib_save', ['id', 'name', 'note', 'input', 'origin']],
  ['hbLibRename', 'hb_lib_rename', ['id', 'name']],
  ['hbLibDelete', 'hb_lib_delete', ['id']],
  ['hbLibUse', 'hb_lib_use', ['id']],
  ['catalogList', 'catalog_list', ['input']],
  ['catalogGet', 'catalog_get', ['slug', 'locale']],
  ['catalogInstallationStatus', 'catalog_installation_status', ['project', 'slug', 'provider']],
  ['catalogInstall', 'catalog_install', ['input']],
  ['catalogUninstall', 'catalog_uninstall', ['project', 'slug', 'provider']],
  ['hbGetSettings', 'hb_get_settings', []],
  ['hbSetSettings', 'hb_set_settings', ['settings']],
  ['memRemember', 'mem_remember', ['input']],
  ['memRecall', 'mem_recall', ['query']],
  ['memForget', 'mem_forget', ['id']],
  ['memRestore', 'mem_restore', ['id']],
  ['memStatus', 'mem_status', []],
  ['memIngestProject', 'mem_ingest_project', ['project']],
  ['memKbSearch', 'mem_kb_search', ['text', 'project', 'topK']],
  ['memKbStatus', 'mem_kb_status', []],
  ['memKbClear', 'mem_kb_clear', ['project']],
  ['memKbBackfill', 'mem_kb_backfill', ['batch']],
  ['memDistillSession', 'mem_distill_session', ['sessionId', 'project', 'provider']],
  ['memDistillReady', 'mem_distill_ready', ['outputPath']],
  ['memDistillCollect', 'mem_distill_collect', ['outputPath', 'project', 'sessionId']],
  ['memListPending', 'mem_list_pending', ['project']],
  ['memApprove', 'mem_approve', ['id']],
  ['memReject', 'mem_reject', ['id']],
  ['projectMemoryEnsure', 'project_memory_ensure', ['project']],
  ['projectMemoryListProjects', 'project_memory_list_projects', []],
  ['projectMemoryStatus', 'project_memory_status', ['project']],
  ['projectMemoryCreateFact', 'project_memory_create_fact', ['input']],
  ['projectMemoryListFacts', 'project_memory_list_facts', ['project', 'status', 'limit']],
  ['projectMemorySearch', 'project_memory_search', ['project', 'query', 'topK']],
  ['projectMemoryCreateLink', 'project_memory_create_link', ['input']],
  ['projectMemoryListLinks', 'project_memory_list_links', ['project', 'status']],
  ['projectMemoryAnalyze', 'project_memory_analyze', ['project']],
  ['obsidianGetSettings', 'obsidian_get_settings', ['project']],
  ['obsidianSetSettings', 'obsidian_set_settings', ['project', 'input']],
  ['obsidianClearToken', 'obsidian_clear_token', ['project']],
  ['obsidianProbe', 'obsidian_probe', ['project']],
  ['mcpList', 'mcp_list', ['project']],
  ['mcpUpsert', 'mcp_upsert', ['project', 'input']],
  ['mcpDelete', 'mcp_delete', ['project', 'id']],
  ['mcpSetEnabled', 'mcp_set_enabled', ['project', 'id', 'enabled']],
  ['mcpProbe', 'mcp_probe', ['project', 'id']],
  ['usageSummary', 'usage_summary', []],
  ['usageRefresh', 'usage_refresh', ['cwd']],
  ['usagePricingGet', 'usage_pricing_get', []],
  ['usagePricingSet', 'usage_pricing_set', ['cfg']],
  ['usageTelemetryState', 'usage_telemetry_state', []],
  ['usageTelemetrySetEnabled', 'usage_telemetry_set_optin', ['on']],
  ['usageTelemetryNoticeAck', 'usage_telemetry_notice_ack', []],
  ['usageTelemetryPurge', 'usage_telemetry_purge', []],
  ['usageTelemetryFlush', 'usage_telemetry_flush', []],
  ['trackFeature', 'usage_track', ['feature', 'action']],
];

// Methods whose one parameter is an object handled specially (sent as the argument
// object itself, or as `input` with defaults filled).
const OBJECT_METHODS = [
  'routingPreview',
  'routingPick',
  'routingNoteOutcome',
  'projectMemorySetFactStatus',
  'projectMemorySetLinkStatus',
  'projectMemoryIngest',
  'projectMemoryCollectDistill',
];

function recordOne(invoke: (api: Api) => Promise<unknown>) {
  const { transport, calls } = createFakeTransport();
  return invoke(createApi(transport)).then(() => {
    expect(calls).toHaveLength(1);
    return calls[0]!;
  });
}

describe('api', () => {
  it('has one method per command and nothing else', () => {
    const { transport } = createFakeTransport();
    const names = Object.keys(createApi(transport)).sort();
    expect(names).toEqual([...PLAIN_METHODS.map(([name]) => name), ...OBJECT_METHODS].sort());
    expect(names).toHaveLength(137);
  });

  it.each(PLAIN_METHODS)('%s sends %s with its arguments in order', async (method, cmd, keys) => {
    const values = keys.map((key, index) => `${key}-${index}`);
    const call = await recordOne((api) => (api[method] as (...args: unknown[]) => Promise<unknown>)(...values));
    expect(call.cmd).toBe(cmd);
    expect(call.args).toEqual(Object.fromEntries(keys.map((key, index) => [key, values[index]])));
  });

  it.each<[string, (api: Api) => Promise<unknown>, string, Record<string, unknown>]>([
    ['default local target', (api) => api.readDir('C:\\p'), 'read_dir', { path: 'C:\\p', target: { kind: 'local' } }],
    [
      'explicit wsl target',
      (api) => api.searchFiles('/p', 'q', 50, { kind: 'wsl', distro: 'Ubuntu' }),
      'search_files',
      { path: '/p', query: 'q', maxResults: 50, target: { kind: 'wsl', distro: 'Ubuntu' } },
    ],
    ['project default null', (api) => api.mcSetAutoLevel('manual'), 'mc_set_auto_level', { level: 'manual', project: null }],
    ['audit filter default {}', (api) => api.mcListAudit(), 'mc_list_audit', { filter: {} }],
    ['campaign default null', (api) => api.orchListWorkers(), 'orch_list_workers', { campaignId: null }],
    ['force default false', (api) => api.hbFireNow('h1'), 'hb_fire_now', { id: 'h1', force: false }],
    [
      'origin default null',
      (api) => api.hbLibSave('i', 'n', 'note', { a: 1 }),
      'hb_lib_save',
      { id: 'i', name: 'n', note: 'note', input: { a: 1 }, origin: null },
    ],
    ['nulls when absent', (api) => api.memKbSearch('t'), 'mem_kb_search', { text: 't', project: null, topK: null }],
    [
      'null for undefined in the middle',
      (api) => api.projectMemoryListFacts(REF, undefined, 5),
      'project_memory_list_facts',
      { project: REF, status: null, limit: 5 },
    ],
    ['cwd null', (api) => api.usageRefresh(), 'usage_refresh', { cwd: null }],
    ['batch null', (api) => api.memKbBackfill(), 'mem_kb_backfill', { batch: null }],
    ['action null', (api) => api.trackFeature('open'), 'usage_track', { feature: 'open', action: null }],
    [
      'caller object as arguments',
      (api) => api.routingPick({ project: 'p', brief: 'b' }),
      'routing_pick',
      { project: 'p', brief: 'b' },
    ],
    [
      'outcome object as arguments',
      (api) =>
        api.routingNoteOutcome({ project: 'p', kind: 'forced', provider: 'codex', proposed: 'claude', tier: 'deep' }),
      'routing_note_outcome',
      { project: 'p', kind: 'forced', provider: 'codex', proposed: 'claude', tier: 'deep' },
    ],
    [
      'preview object as arguments',
      (api) => api.routingPreview({ provider: 'claude', brief: 'b', tier: 'fast' }),
      'routing_preview',
      { provider: 'claude', brief: 'b', tier: 'fast' },
    ],
    [
      'ingest defaults',
      (api) => api.projectMemoryIngest({ project: REF }),
      'project_memory_ingest',
      { input: { project: REF, mode: 'changed', paths: null } },
    ],
    [
      'ingest given values',
      (api) => api.projectMemoryIngest({ project: REF, mode: 'full', paths: ['a'] }),
      'project_memory_ingest',
      { input: { project: REF, mode: 'full', paths: ['a'] } },
    ],
    [
      'collect distill nulls',
      (api) => api.projectMemoryCollectDistill({ project: REF, outputPath: 'o' }),
      'project_memory_collect_distill',
      { input: { project: REF, outputPath: 'o', sessionId: null, provider: null } },
    ],
    [
      'fact status input',
      (api) => api.projectMemorySetFactStatus({ project: REF, id: 7, status: 'active' }),
      'project_memory_set_fact_status',
      { input: { project: REF, id: 7, status: 'active' } },
    ],
    [
      'link status input',
      (api) => api.projectMemorySetLinkStatus({ project: REF, id: 9, status: 'rejected' }),
      'project_memory_set_link_status',
      { input: { project: REF, id: 9, status: 'rejected' } },
    ],
  ])('%s', async (_name, invoke, cmd, args) => {
    const call = await recordOne(invoke);
    expect(call).toEqual({ cmd, args });
  });

  it('passes results and rejections through unchanged', async () => {
    const { transport } = createFakeTransport((cmd) => {
      if (cmd === 'read_file') throw 'Fichier trop volumineux (> 2 Mo)';
      return '1.2.3';
    });
    const api = createApi(transport);
    await expect(api.appVersion()).resolves.toBe('1.2.3');
    await expect(api.readFile('a')).rejects.toBe('Fichier trop volumineux (> 2 Mo)');
  });

  it('trackFeature swallows a failure', async () => {
    const { transport } = createFakeTransport(() => {
      throw 'usage store closed';
    });
    await expect(createApi(transport).trackFeature('x', 'y')).resolves.toBeUndefined();
  });

  it('localTarget is the frozen local target', () => {
    expect(localTarget).toEqual({ kind: 'local' });
    expect(Object.isFrozen(localTarget)).toBe(true);
  });
});

describe('page bridge', () => {
  it('pathForTarget leaves local paths alone without a call', async () => {
    const { transport, calls } = createFakeTransport();
    const { pathForTarget } = createPageBridge(transport);
    await expect(pathForTarget(localTarget, 'C:\\a b\\c.png')).resolves.toBe('C:\\a b\\c.png');
    expect(calls).toEqual([]);
  });

  it('pathForTarget converts for a WSL target', async () => {
    const { transport, calls } = createFakeTransport(() => '/mnt/c/shots/1.png');
    const { pathForTarget } = createPageBridge(transport);
    await expect(pathForTarget({ kind: 'wsl', distro: 'Debian' }, 'C:\\shots\\1.png')).resolves.toBe('/mnt/c/shots/1.png');
    expect(calls).toEqual([{ cmd: 'wsl_to_linux', args: { distro: 'Debian', winPath: 'C:\\shots\\1.png' } }]);
  });

  it('pathForTarget keeps the Windows path when the conversion fails, and logs it', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { transport } = createFakeTransport(() => {
      throw 'wsl.exe timeout';
    });
    const { pathForTarget } = createPageBridge(transport);
    await expect(pathForTarget({ kind: 'wsl', distro: 'Debian' }, 'C:\\x')).resolves.toBe('C:\\x');
    expect(logged).toHaveBeenCalledWith('pathForTarget: wsl_to_linux failed, keeping raw path', 'wsl.exe timeout');
  });

  it('openFileDialog hands the transport a frozen copy of the options', async () => {
    const { transport } = createFakeTransport();
    const seen = vi.spyOn(transport, 'openFileDialog').mockResolvedValue(['a', 'b']);
    const options = { directory: false, multiple: true, title: 'Pick' };
    await expect(createPageBridge(transport).openFileDialog(options)).resolves.toEqual(['a', 'b']);
    const sent = seen.mock.calls[0]![0];
    expect(sent).toEqual(options);
    expect(sent).not.toBe(options);
    expect(Object.isFrozen(sent)).toBe(true);
  });

  it('on subscribes and the result stops it', () => {
    const { transport, hub } = createFakeTransport();
    const listener = vi.fn();
    const stop = createPageBridge(transport).on('fs:changed', listener);
    hub.emit('fs:changed', { path: 'a' });
    stop.dispose();
    hub.emit('fs:changed', { path: 'b' });
    expect(listener).toHaveBeenCalledExactlyOnceWith({ path: 'a' });
    expect(hub.count()).toBe(0);
  });

  it('invoke sends a direct command', async () => {
    const { transport, calls } = createFakeTransport();
    await createPageBridge(transport).invoke('pty_write', { id: 's1', data: 'ls\r' });
    expect(calls).toEqual([{ cmd: 'pty_write', args: { id: 's1', data: 'ls\r' } }]);
  });
});

describe('escapeHtml', () => {
  it.each([
    ['a & b', 'a &amp; b'],
    ['<img src=x>', '&lt;img src=x&gt;'],
    ['say "hi"', 'say &quot;hi&quot;'],
    ["it's", "it's"],
    ['&amp;', '&amp;amp;'],
    ['plain', 'plain'],
  ])('%s', (input, output) => {
    expect(escapeHtml(input)).toBe(output);
  });

  it('html escapes every interpolation and none of the template', () => {
    expect(html`<b title="${'"x"'}">${'<i>'}</b>`).toBe('<b title="&quot;x&quot;">&lt;i&gt;</b>');
  });
});

describe('settings defaults', () => {
  it('are fresh objects on every call', () => {
    const first = defaultMcSettings();
    first.project_overrides.p = 'x';
    first.heartbeat.tzName = 'Europe/Paris';
    expect(defaultMcSettings().project_overrides).toEqual({});
    expect(defaultMcSettings().heartbeat.tzName).toBeNull();
    const routing = defaultRoutingSettings();
    routing.heuristic.deepWords.push('x');
    expect(defaultRoutingSettings().heuristic.deepWords).toEqual([]);
  });

  it('hold the documented values', () => {
    expect(defaultMcSettings()).toEqual({
      auto_level: 'allowlist',
      project_overrides: {},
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
    });
    expect(defaultHeartbeatSettings()).toEqual({
      enabled: true,
      defaultMaxTurnsPerDay: 24,
      minIntervalMs: 300000,
      defaultPriority: 40,
      scratchMaxBytes: 262144,
      failedRetention: 10,
      reserveSlotForHuman: false,
      tzOffsetMin: null,
      tzName: null,
    });
    expect(defaultMemorySettings()).toEqual({
      injectFileEnabled: true,
      injectTopK: 8,
      wireMcpEnabled: true,
      autoDistillOnClose: false,
    });
    expect(defaultRoutingSettings()).toEqual({
      enabled: true,
      layers: { tag: true, heuristic: true, llm: true },
      map: {
        fast: { claude: { model: 'haiku', effort: 'low' } },
        std: { claude: { model: 'sonnet', effort: 'medium' } },
        deep: { claude: { model: 'opus', effort: 'high' } },
      },
      heuristic: { deepWords: [], fastWords: [], thresholds: { low: -1, high: 2 } },
      quota: { enabled: true, reservePct: 15, windowHours: 168, windowBudget: 200, alternates: [] },
    });
  });
});
