// The rules of the memory modal that need no page: how a hit, a report or a list reads, and
// when the long loops stop. The modal applies them; tests check them with tables.

/** How long typing waits before a search runs, in milliseconds. */
export const SEARCH_DEBOUNCE_MS = 220;
/** How many hits a search asks for. */
export const SEARCH_TOP_K = 20;
/** How much of a hit's content is shown, in characters. */
export const HIT_EXCERPT_CHARS = 800;
/** Chunks encoded per backfill call. */
export const BACKFILL_BATCH = 256;
/** The most backfill calls one Encode click makes. */
export const BACKFILL_MAX_CALLS = 1002;
/** Time between two checks of a distillation's output, in milliseconds. */
export const DISTILL_POLL_MS = 3000;
/** Checks of a distillation's output before giving up: 3 s each, until more than 300 s passed. */
export const DISTILL_POLL_LIMIT = 101;
/** Facts listed when no search is typed, and facts a search returns at most. */
export const FACT_LIST_LIMIT = 200;
export const FACT_SEARCH_TOP_K = 50;
/** The kinds offered when a fact is added by hand. */
export const FACT_KINDS: readonly string[] = ['project', 'decision', 'constraint', 'reference'];

/** One hit of the knowledge-base search, as far as the modal reads it. */
export interface KbHit {
  id: number;
  sessionId: string | null;
  segmentKind: string;
  content: string;
}

/** A past conversation as the back end lists it, most recent first. */
export interface PastConversation {
  uuid: string;
  provider: string;
}

/** How a segment kind shows: its label (a dictionary key, or the kind itself), its icon, and
 *  whether its text is code. */
export interface KindDisplay {
  labelKey: string | null;
  label: string;
  icon: string;
  mono: boolean;
}

const KINDS: Readonly<Record<string, { labelKey: string; icon: string; mono: boolean }>> = {
  userMsg: { labelKey: 'memory.kind.userMsg', icon: 'user', mono: false },
  fileEdit: { labelKey: 'memory.kind.fileEdit', icon: 'pencil', mono: true },
  command: { labelKey: 'memory.kind.command', icon: 'terminal', mono: true },
  error: { labelKey: 'memory.kind.error', icon: 'alert', mono: true },
};

/** The display of a segment kind; an unknown kind shows its own name with the file icon. */
export function kindDisplay(kind: string): KindDisplay {
  const known = Object.prototype.hasOwnProperty.call(KINDS, kind) ? KINDS[kind] : undefined;
  if (known) return { ...known, label: kind };
  return { labelKey: null, label: kind, icon: 'file', mono: true };
}

/** The provider a hit came from: what its session id holds before the first ":", unless that
 *  colon opens the id; a hit without a session id, or with no such prefix, is Claude's. */
export function hitProvider(sessionId: string | null | undefined): string {
  if (typeof sessionId !== 'string') return 'claude';
  const colon = sessionId.indexOf(':');
  return colon > 0 ? sessionId.slice(0, colon) : 'claude';
}

/** Whether a click on the hit reopens its conversation: the modal has a way to, and the hit
 *  is a Claude session's. */
export function hitCanReopen(hit: Pick<KbHit, 'sessionId'>, hasReopen: boolean): boolean {
  return hasReopen && typeof hit.sessionId === 'string' && hit.sessionId !== '' && hitProvider(hit.sessionId) === 'claude';
}

/** The first `HIT_EXCERPT_CHARS` characters of a hit (whole characters, never half of a pair). */
export function hitExcerpt(content: string): string {
  // A code unit count is enough to know when nothing is cut.
  if (content.length <= HIT_EXCERPT_CHARS) return content;
  let taken = 0;
  let end = 0;
  for (const character of content) {
    if (taken === HIT_EXCERPT_CHARS) break;
    taken += 1;
    end += character.length;
  }
  return content.slice(0, end);
}

/** The name of a project in the modal's title: the last component of its path, trailing
 *  slashes and backslashes left out. */
export function projectName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] ?? '';
}

/** The per-provider tail of the indexed status: " (claude 2, codex 1)", or nothing when the
 *  report has no per-provider rows. */
export function ingestDetail(report: unknown): string {
  const byProvider = (report as { byProvider?: unknown } | null)?.byProvider;
  if (typeof byProvider !== 'object' || byProvider === null || Array.isArray(byProvider)) return '';
  const entries = Object.entries(byProvider as Record<string, unknown>).map(([provider, counts]) => {
    const sessions = (counts as { sessions?: unknown } | null)?.sessions;
    return `${provider} ${typeof sessions === 'number' ? sessions : 0}`;
  });
  return entries.length > 0 ? ` (${entries.join(', ')})` : '';
}

/** What follows the To validate label: " (n)" for n pending memories, nothing for none. */
export function pendingSuffix(count: number): string {
  return count > 0 ? ` (${count})` : '';
}

/** The conversation a distillation summarises: the newest Claude one. A newer Codex (or other)
 *  conversation is passed over: the distiller reads Claude transcripts only. */
export function newestClaudeConversation(list: unknown): PastConversation | null {
  if (!Array.isArray(list)) return null;
  for (const entry of list) {
    const conversation = entry as Partial<PastConversation> | null;
    if (conversation && conversation.provider === 'claude' && typeof conversation.uuid === 'string' && conversation.uuid !== '')
      return { uuid: conversation.uuid, provider: 'claude' };
  }
  return null;
}

/** Whether the Encode loop stops after its `calls`-th call answered `answer`: nothing remains,
 *  the batch encoded nothing (it would never end), or the call budget is spent. */
export function backfillDone(answer: unknown, calls: number): boolean {
  const { encoded, remaining } = (answer ?? {}) as { encoded?: unknown; remaining?: unknown };
  if (typeof remaining !== 'number' || typeof encoded !== 'number') return true;
  return remaining <= 0 || encoded <= 0 || calls >= BACKFILL_MAX_CALLS;
}

/** A number field of a report, 0 when it is missing. */
export function count(report: unknown, key: string): number {
  const value = (report as Record<string, unknown> | null)?.[key];
  return typeof value === 'number' ? value : 0;
}
