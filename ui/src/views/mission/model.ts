// Mission Control's data and the pure rules its views draw from: the back end's records as the
// page reads them, tile numbering and order, the status filters, quota gauges, refuge chips, the
// queue selection, the panel sizes and the provider availability cache. No DOM here.

/** The states an agent snapshot can carry. */
export type AgentState = 'working' | 'waiting_confirmation' | 'waiting_input' | 'idle' | 'error' | 'rate_limited' | string;

/** One answer the agent's prompt offers. */
export interface ConfirmationChoice {
  key: string;
  label: string;
  kind: string;
}

/** A confirmation prompt as the engine recognised it. */
export interface Confirmation {
  prompt_excerpt: string;
  action_summary: string;
  choices: ConfirmationChoice[];
  default_index: number;
  signature_id: string;
}

/** One supervised agent (`mc_list_agents`, "agent:state"). */
export interface AgentSnapshot {
  id: string;
  project: string;
  provider: string;
  state: AgentState;
  confirmation: Confirmation | null;
  title: string | null;
  updated_at?: number;
}

/** One prompt waiting for a human decision. */
export interface QueueItem {
  item_id: string;
  agent_id: string;
  project: string;
  provider: string;
  confirmation: Confirmation;
  enqueued_at: number;
  priority: number;
  deny_flagged: boolean;
}

/** The decision queue and the kill switch ("mc:queue", `mc_list_queue`). */
export interface QueueState {
  items: QueueItem[];
  kill_switch: boolean;
}

/** A policy rule as policies.json stores it. */
export interface Policy {
  id: string;
  scope: { kind: 'global' } | { kind: 'project'; path: string };
  provider: string | null;
  matcher: { type: string; value: string };
  effect: string;
  created_at: number;
  origin: string;
  enabled: boolean;
}

/** One line of the audit log. */
export interface AuditEntry {
  ts: number;
  agent_id: string;
  project: string;
  provider: string;
  action_summary: string;
  decision: string;
  source: string;
  keystroke_sent: string | null;
  signature_id: string;
}

/** How a remembered decision becomes a rule. */
export interface RememberOpts {
  global?: boolean;
  generalize?: string | null;
  regex?: string | null;
  provider_scoped?: boolean;
}

/** The human decision on one queued prompt, as `mc_resolve` takes it. */
export type ResolveAction =
  | { kind: 'approve' }
  | { kind: 'reject' }
  | { kind: 'approve_remember'; opts: RememberOpts }
  | { kind: 'reject_remember'; opts: RememberOpts }
  | { kind: 'approve_remember_campaign' };

/** What the "a" key and the approve-and-remember button learn. */
export const DEFAULT_REMEMBER: RememberOpts = Object.freeze({ generalize: 'prefix', provider_scoped: true });

/** One quota gauge of the routing subsystem. */
export interface QuotaGauge {
  provider: string;
  status: string;
  consumptionPct: number;
  reservePct: number;
  launches: number;
}

/** A routing decision of one agent session. */
export interface RoutingDecision {
  provider?: string;
  requestedProvider?: string | null;
  tier?: string | null;
  source?: string;
  reason?: string;
}

/** A fallback provider of a project. */
export interface Refuge {
  provider: string;
  lastUsedMs: number;
  excluded: boolean;
}

/** The agent programs, in the order of the new-session buttons and the rule editor. */
export const PROVIDERS: readonly (readonly [string, string])[] = [
  ['claude', 'Claude Code'],
  ['codex', 'Codex'],
  ['opencode', 'OpenCode'],
  ['vibe', 'Mistral Vibe'],
  ['antigravity', 'Antigravity'],
  ['kimi', 'Kimi Code'],
  ['cursor', 'Cursor Agent'],
];

/** The display name of a provider id; an unknown id is shown as is. */
export function providerName(id: string): string {
  return PROVIDERS.find(([key]) => key === id)?.[1] ?? id;
}

/** The states whose text comes from the dictionary; others are shown raw. */
export const KNOWN_STATES: readonly string[] = ['working', 'waiting_confirmation', 'waiting_input', 'idle', 'error'];

const STATE_RANK: Record<string, number> = { waiting_confirmation: 0, error: 1, waiting_input: 2, working: 3, idle: 4 };

/** Where a state sorts within a group: waiting first, idle last, unknown states after idle. */
export function stateRank(state: string): number {
  return STATE_RANK[state] ?? 5;
}

/** The agents sorted by state; agents in one state keep their order (a stable sort). */
export function sortByState<T extends { state: string }>(agents: readonly T[]): T[] {
  return agents
    .map((agent, index) => ({ agent, index }))
    .sort((a, b) => stateRank(a.agent.state) - stateRank(b.agent.state) || a.index - b.index)
    .map((entry) => entry.agent);
}

/** Tile labels of one group, by agent id: the provider's name, numbered from 1 in the given
 *  order when the group holds more than one agent of that provider. */
export function tileLabels(agents: readonly { id: string; provider: string }[]): Map<string, string> {
  const totals = new Map<string, number>();
  for (const agent of agents) totals.set(agent.provider, (totals.get(agent.provider) ?? 0) + 1);
  const seen = new Map<string, number>();
  const labels = new Map<string, string>();
  for (const agent of agents) {
    const position = (seen.get(agent.provider) ?? 0) + 1;
    seen.set(agent.provider, position);
    const name = providerName(agent.provider);
    labels.set(agent.id, (totals.get(agent.provider) ?? 0) > 1 ? `${name} ${position}` : name);
  }
  return labels;
}

/** The status filters of the status bar. */
export type StatusFilter = 'all' | 'working' | 'idle';

/** Whether an agent counts as working: any state but idle and waiting for a confirmation. */
export function countsAsWorking(state: string): boolean {
  return state !== 'idle' && state !== 'waiting_confirmation';
}

/** Whether an agent passes the status filter. */
export function matchesStatus(state: string, filter: StatusFilter): boolean {
  if (filter === 'working') return countsAsWorking(state);
  if (filter === 'idle') return state === 'idle';
  return true;
}

/** The style modifier of a tile's state. */
export function stateClass(state: string): string {
  return `state-${state.replace(/_/g, '-')}`;
}

/** A path without its trailing separators. */
export function trimPath(path: string): string {
  return path.replace(/[\\/]+$/, '');
}

/** The project's folder name. */
export function displayName(path: string): string {
  const trimmed = trimPath(path);
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return cut < 0 ? trimmed : trimmed.slice(cut + 1);
}

/** Whether two paths name one project: equal once trailing separators are gone. Letter case
 *  counts: on this system two folders that differ only in case are two folders. */
export function sameProject(a: string, b: string): boolean {
  return trimPath(a) === trimPath(b);
}

/** The projects of the wall: the open ones in rail order, then those of agents not open, in
 *  agent order, each once. */
export function wallProjects(open: readonly string[], agents: readonly { project: string }[]): string[] {
  const out: string[] = [];
  for (const path of [...open, ...agents.map((agent) => agent.project)]) {
    if (!out.some((known) => sameProject(known, path))) out.push(path);
  }
  return out;
}

/** A gauge's fill in percent, clamped to 0..100; anything not a number is 0. */
export function gaugeFill(pct: unknown): number {
  const value = typeof pct === 'number' && Number.isFinite(pct) ? pct : 0;
  return Math.min(100, Math.max(0, value));
}

/** The colour of a gauge follows its status, never its percentage. */
export function gaugeTone(status: string): 'ok' | 'warm' | 'hot' | 'exhausted' {
  return status === 'warm' || status === 'hot' || status === 'exhausted' ? status : 'ok';
}

/** The refuge chips of a project: its fallbacks used before, none unless there are two. */
export function refugeChips(refuges: readonly Refuge[]): Refuge[] {
  const used = refuges.filter((refuge) => typeof refuge.lastUsedMs === 'number' && refuge.lastUsedMs > 0);
  return used.length >= 2 ? used : [];
}

/** A routing badge: the move "from → to", or "tier · source"; none without a tier. */
export function routingBadge(decision: RoutingDecision | undefined): { text: string; moved: boolean; title: string } | null {
  if (!decision || !decision.tier) return null;
  const title = decision.reason ?? '';
  if (decision.requestedProvider && decision.requestedProvider !== decision.provider) {
    return { text: `${decision.requestedProvider} → ${decision.provider ?? ''}`, moved: true, title };
  }
  return { text: `${decision.tier} · ${decision.source ?? ''}`, moved: false, title };
}

/** Lowest height of a side-pane panel. */
export const MIN_PANEL_HEIGHT = 80;
/** Room kept in the pane above a growing panel. */
export const PANE_RESERVE = 126;

/** A stored panel height: 240 when missing or unreadable, clamped to 80..4000. */
export function storedPanelHeight(raw: string | null): number {
  const value = raw === null ? NaN : Number.parseInt(raw, 10);
  if (!Number.isFinite(value)) return 240;
  return Math.min(4000, Math.max(MIN_PANEL_HEIGHT, value));
}

/** A panel's height after a drag of `dy` pixels (up is negative, and grows it). */
export function draggedPanelHeight(start: number, dy: number, paneHeight: number): number {
  return Math.min(Math.max(MIN_PANEL_HEIGHT, paneHeight - PANE_RESERVE), Math.max(MIN_PANEL_HEIGHT, start - dy));
}

/** The side pane's width after a drag of `dx` pixels, clamped to [320, container − 320]. */
export function draggedPaneWidth(start: number, dx: number, containerWidth: number): number {
  return Math.max(320, Math.min(containerWidth - 320, start - dx));
}

/** The quiet time the engine accepts, in milliseconds (the back end refuses any other). */
export const QUIESCENCE_MIN_MS = 200;
export const QUIESCENCE_MAX_MS = 60000;

/** The quiescence field read as whole milliseconds; 800 when that gives no number or 0; null
 *  (refused) outside QUIESCENCE_MIN_MS..QUIESCENCE_MAX_MS. */
export function readQuiescence(text: string): number | null {
  const value = Number.parseInt(text, 10);
  if (!Number.isFinite(value) || value === 0) return 800;
  return value >= QUIESCENCE_MIN_MS && value <= QUIESCENCE_MAX_MS ? value : null;
}

/** The back end's refusal of an answer when the agent shows another prompt than the one
 *  answered: nothing was typed, and the new prompt is queued within a tick. */
export const PROMPT_CHANGED_TEXT = "l'invite a changé : rien n'a été tapé";

/** Whether a failed answer failed because the prompt changed. */
export function isPromptChanged(error: unknown): boolean {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  return text.includes(PROMPT_CHANGED_TEXT);
}

/** The dictionary key of the notice for an answer's outcome: a remember that learned nothing
 *  says why; anything else needs no word. */
export function learnedNothingKey(outcome: unknown): string | null {
  const learned = outcome && typeof outcome === 'object' ? (outcome as { learned?: unknown }).learned : undefined;
  if (learned === 'already_present') return 'mc.queue.ruleExists';
  if (learned === 'not_learnable') return 'mc.queue.ruleNotLearnable';
  return null;
}

/** The dictionary key of an audit source, or null when it is shown raw. */
export function auditSourceKey(source: string): string | null {
  if (source.startsWith('rule:')) return 'mc.audit.src.rule';
  const known: Record<string, string> = {
    human: 'mc.audit.src.human',
    'manual-inject': 'mc.audit.src.manual-inject',
    'level:broad': 'mc.audit.src.level-broad',
    'level:human': 'mc.audit.src.level-human',
    'hard-deny': 'mc.audit.src.hard-deny',
    'engine:dispatch': 'mc.audit.src.engine-dispatch',
    'engine:park': 'mc.audit.src.engine-park',
  };
  return known[source] ?? null;
}

/** The dictionary key of a rule's matcher text. */
export function matcherKey(type: string): string {
  const keys: Record<string, string> = {
    action_exact: 'mc.rules.matcher.exact',
    action_prefix: 'mc.rules.matcher.prefix',
    command_regex: 'mc.rules.matcher.regex',
    path_glob: 'mc.rules.matcher.glob',
    signature_kind: 'mc.rules.matcher.kind',
  };
  return keys[type] ?? 'mc.rules.matcher.exact';
}

/** The queue item to select: the first of the selected agent, else the remembered index
 *  clamped to the list; -1 for an empty list. */
export function queueSelection(items: readonly QueueItem[], agentId: string | null, index: number): number {
  if (items.length === 0) return -1;
  if (agentId !== null) {
    const found = items.findIndex((item) => item.agent_id === agentId);
    if (found >= 0) return found;
  }
  return Math.min(Math.max(0, index), items.length - 1);
}

/** The key of the availability cache: provider, "|", then "local" or "wsl:" and the distribution. */
export function availabilityKey(provider: string, target: { kind: string; distro?: string }): string {
  return `${provider}|${target.kind === 'wsl' ? `wsl:${target.distro ?? ''}` : 'local'}`;
}

/** Whether each provider's program is installed, asked once per key: a cached answer is
 *  reused, a check in flight is shared, and a failed check counts as available. */
export class AvailabilityCache {
  readonly #known = new Map<string, boolean>();
  readonly #pending = new Map<string, Promise<boolean>>();
  constructor(private readonly check: (key: string) => Promise<boolean>) {}

  /** The cached answer, or undefined when none is known yet. */
  peek(key: string): boolean | undefined {
    return this.#known.get(key);
  }

  /** Sets the answer, as the install assistant does once the program is found. */
  mark(key: string, available: boolean): void {
    this.#known.set(key, available);
  }

  /** The answer for `key`, asking the back end at most once. */
  get(key: string): Promise<boolean> {
    const known = this.#known.get(key);
    if (known !== undefined) return Promise.resolve(known);
    const pending = this.#pending.get(key);
    if (pending) return pending;
    const asked = Promise.resolve(key).then(this.check).then(
      (answer) => answer !== false,
      (error: unknown) => {
        console.error('provider_available failed; the provider counts as available', error);
        return true;
      },
    );
    const settled = asked.then((answer) => {
      this.#pending.delete(key);
      if (!this.#known.has(key)) this.#known.set(key, answer);
      return this.#known.get(key) ?? answer;
    });
    this.#pending.set(key, settled);
    return settled;
  }
}

// ---- Readers: the back end's answers, kept only when they have the expected shape. -------

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** A snapshot from an answer or an event; null when it lacks an id, a project or a provider. */
export function readAgent(value: unknown): AgentSnapshot | null {
  if (!isRecord(value)) return null;
  const { id, project, provider, state } = value;
  if (typeof id !== 'string' || typeof project !== 'string' || typeof provider !== 'string') return null;
  return {
    id,
    project,
    provider,
    state: typeof state === 'string' ? state : 'idle',
    confirmation: readConfirmation(value.confirmation),
    title: typeof value.title === 'string' && value.title !== '' ? value.title : null,
  };
}

/** A prompt the back end typed and submitted but never saw leave the agent's input line
 *  ("agent:prompt-unsent"). */
export interface UnsentPrompt {
  id: string;
  text: string;
}

/** Reads an "agent:prompt-unsent" payload; null when it is not one. */
export function readUnsentPrompt(value: unknown): UnsentPrompt | null {
  if (!isRecord(value) || typeof value.id !== 'string' || typeof value.text !== 'string') return null;
  return { id: value.id, text: value.text };
}

function readConfirmation(value: unknown): Confirmation | null {
  if (!isRecord(value)) return null;
  const choices = Array.isArray(value.choices)
    ? value.choices.filter(isRecord).map((choice) => ({
        key: String(choice.key ?? ''),
        label: String(choice.label ?? ''),
        kind: String(choice.kind ?? ''),
      }))
    : [];
  return {
    prompt_excerpt: String(value.prompt_excerpt ?? ''),
    action_summary: String(value.action_summary ?? ''),
    choices,
    default_index: typeof value.default_index === 'number' ? value.default_index : 0,
    signature_id: String(value.signature_id ?? ''),
  };
}

/** A queue state; anything unreadable gives an empty queue with the switch off. */
export function readQueue(value: unknown): QueueState {
  if (!isRecord(value)) return { items: [], kill_switch: false };
  const items = Array.isArray(value.items)
    ? value.items.flatMap((item): QueueItem[] => {
        if (!isRecord(item) || typeof item.item_id !== 'string' || typeof item.agent_id !== 'string') return [];
        const confirmation = readConfirmation(item.confirmation);
        if (!confirmation) return [];
        return [
          {
            item_id: item.item_id,
            agent_id: item.agent_id,
            project: String(item.project ?? ''),
            provider: String(item.provider ?? ''),
            confirmation,
            enqueued_at: Number(item.enqueued_at ?? 0),
            priority: Number(item.priority ?? 0),
            deny_flagged: item.deny_flagged === true,
          },
        ];
      })
    : [];
  return { items, kill_switch: value.kill_switch === true };
}

/** An audit entry; null when it lacks the fields every row shows. */
export function readAudit(value: unknown): AuditEntry | null {
  if (!isRecord(value) || typeof value.source !== 'string' || typeof value.decision !== 'string') return null;
  return {
    ts: Number(value.ts ?? 0),
    agent_id: String(value.agent_id ?? ''),
    project: String(value.project ?? ''),
    provider: String(value.provider ?? ''),
    action_summary: String(value.action_summary ?? ''),
    decision: value.decision,
    source: value.source,
    keystroke_sent: typeof value.keystroke_sent === 'string' ? value.keystroke_sent : null,
    signature_id: String(value.signature_id ?? ''),
  };
}

/** The policies of an answer; malformed entries are skipped. */
export function readPolicies(value: unknown): Policy[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (policy): policy is Policy =>
      isRecord(policy) && typeof policy.id === 'string' && isRecord(policy.scope) && isRecord(policy.matcher),
  );
}

/** A list answer, or the empty list. */
export function readList(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}
