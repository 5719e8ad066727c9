// The routing settings and router answers as the page reads them: the working copy of the
// routing block, the tier-mapping eligibility, list and number fields, member writes, and the
// reason, flags and command line of a decision. Shared by the routing tab and the router dialog.

import { defaultRoutingSettings } from './api.ts';
import { translate } from './i18n.ts';

export const TIERS = ['fast', 'std', 'deep'] as const;
export type TierName = (typeof TIERS)[number];

/** How long the bench waits after the last keystroke before asking for a preview. */
export const BENCH_DEBOUNCE_MS = 180;

export type Block = Record<string, unknown>;

export const isObject = (value: unknown): value is Block => typeof value === 'object' && value !== null && !Array.isArray(value);
export const objectAt = (value: unknown): Block => (isObject(value) ? value : {});
export const textAt = (value: unknown): string => (typeof value === 'string' ? value : '');
export const listAt = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : []);

/** The working copy: the page's defaults with the saved block laid over them key by key. */
export function overlayRouting(saved: unknown): Block {
  return { ...defaultRoutingSettings(), ...objectAt(saved) };
}

/** Whether a tier-mapping entry may take its tier: its explicit switch, else whether it names a
 *  model or an effort. */
export function isEligible(entry: unknown): boolean {
  const mapping = objectAt(entry);
  if (typeof mapping.enabled === 'boolean') return mapping.enabled;
  return textAt(mapping.model).trim() !== '' || textAt(mapping.effort).trim() !== '';
}

/** A comma-separated list as stored: each piece trimmed, empty pieces dropped. */
export function splitList(text: string): string[] {
  return text
    .split(',')
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
}

/** The number fields of the tab. */
export type NumberField = 'low' | 'high' | 'reservePct' | 'windowHours' | 'windowBudget';

/** The value a number field stores for `text`: the reserve kept within 0 to 90, the window and
 *  the budget raised to at least 1, the thresholds as typed; `current` when the text is no
 *  finite number. */
export function numberFieldValue(field: NumberField, text: string, current: unknown): unknown {
  const value = text.trim() === '' ? Number.NaN : Number(text);
  if (!Number.isFinite(value)) return current;
  if (field === 'reservePct') return Math.min(90, Math.max(0, value));
  if (field === 'windowHours' || field === 'windowBudget') return Math.max(1, value);
  return value;
}

/** The routing block with the member at `path` set to `value` (removed when undefined); the
 *  objects along the path are copied, created when missing. */
export function withMember(block: Block, path: readonly string[], value: unknown): Block {
  const [head, ...rest] = path;
  if (head === undefined) return block;
  const copy = { ...block };
  if (rest.length === 0) {
    if (value === undefined) delete copy[head];
    else copy[head] = value;
  } else copy[head] = withMember(objectAt(block[head]), rest, value);
  return copy;
}

/** One member change: where in the routing block, and the value (undefined removes the key). */
export type MemberChange = readonly [path: readonly string[], value: unknown];

/** The decision of a preview or a pick, as far as the views read it. */
export interface DecisionView {
  provider?: string;
  requestedProvider?: string;
  tier?: string;
  source?: string;
  overrides?: Record<string, unknown>;
  deferred?: unknown;
  mappingEmpty?: boolean;
  llmUseful?: boolean;
  quotaStatus?: string;
  downgradedFrom?: string;
  reason?: string;
}

/** A preview or a pick, as far as the views read it. */
export interface PreviewView {
  decision: DecisionView;
  heuristic?: { score?: number; deepHits?: string[]; fastHits?: string[]; scopeFiles?: number; length?: number };
  heuristicTier?: string;
  argv?: string[];
  argvBaseline?: string[];
  argvError?: string;
  candidates?: string[];
}

/** A back-end answer read as a preview; null when it is none. */
export function readPreview(answer: unknown): PreviewView | null {
  if (!isObject(answer) || !isObject(answer.decision)) return null;
  return answer as unknown as PreviewView;
}

/** The parts of the reason line of a decision, in their order. */
export function reasonParts(decision: DecisionView): string[] {
  const parts: string[] = [];
  if (decision.source === 'off') parts.push(translate('routing.reason.off'));
  else if (decision.source === 'pinned') parts.push(translate('routing.reason.pinned'));
  else if (!decision.tier) parts.push(translate('routing.reason.noTier'));
  if (decision.mappingEmpty) parts.push(translate('routing.reason.mapEmpty'));
  if (decision.downgradedFrom) parts.push(translate('routing.reason.downgraded', { from: decision.downgradedFrom }));
  if (decision.quotaStatus && decision.quotaStatus !== 'ok') parts.push(translate('routing.reason.quota', { status: decision.quotaStatus }));
  if (decision.deferred) parts.push(translate('routing.reason.parked'));
  return parts;
}

/** The overrides as the flags they stand for ("--model opus --effort high"); empty without any. */
export function flagsText(overrides: unknown): string {
  return Object.entries(objectAt(overrides))
    .map(([key, value]) => `--${key} ${typeof value === 'string' ? value : JSON.stringify(value)}`)
    .join(' ');
}

/** The command-line rows of a preview: an error, nothing, one line, or the line without and
 *  with routing when they differ. */
export type ArgvRows =
  | { kind: 'error'; error: string }
  | { kind: 'none' }
  | { kind: 'one'; line: string }
  | { kind: 'two'; before: string; after: string };

export function argvRows(preview: PreviewView): ArgvRows {
  if (preview.argvError) return { kind: 'error', error: preview.argvError };
  if (!Array.isArray(preview.argv)) return { kind: 'none' };
  const line = preview.argv.join(' ');
  const before = Array.isArray(preview.argvBaseline) ? preview.argvBaseline.join(' ') : null;
  return before === null || before === line ? { kind: 'one', line } : { kind: 'two', before, after: line };
}
