import { describe, expect, it } from 'vitest';
import {
  BACKFILL_MAX_CALLS,
  backfillDone,
  hitCanReopen,
  hitExcerpt,
  hitProvider,
  ingestDetail,
  kindDisplay,
  newestClaudeConversation,
  pendingSuffix,
  projectName,
} from './memory-rules.ts';

describe('hits', () => {
  it.each<[string | null | undefined, string]>([
    [null, 'claude'],
    [undefined, 'claude'],
    ['', 'claude'],
    ['6f1e2c9a-3b4d-4e5f-8a7b-9c0d1e2f3a4b', 'claude'],
    ['codex:0199a3b2-7c4d', 'codex'],
    ['vibe:session:with:colons', 'vibe'],
    [':leading-colon', 'claude'],
    ['hb:sched-1:1700000000000', 'hb'],
  ])('session %j comes from %s', (sessionId, provider) => {
    expect(hitProvider(sessionId)).toBe(provider);
  });

  it.each<[string | null, boolean, boolean]>([
    ['6f1e2c9a', true, true],
    ['6f1e2c9a', false, false],
    ['codex:0199a3b2', true, false],
    [null, true, false],
    ['', true, false],
  ])('session %j with a reopen action %s can be reopened: %s', (sessionId, hasReopen, expected) => {
    expect(hitCanReopen({ sessionId }, hasReopen)).toBe(expected);
  });

  it.each([
    ['userMsg', 'memory.kind.userMsg', 'user', false],
    ['fileEdit', 'memory.kind.fileEdit', 'pencil', true],
    ['command', 'memory.kind.command', 'terminal', true],
    ['error', 'memory.kind.error', 'alert', true],
    ['toolResult', null, 'file', true],
    ['constructor', null, 'file', true],
  ])('kind %s shows as %s with the %s icon (code font: %s)', (kind, labelKey, iconName, mono) => {
    expect(kindDisplay(kind)).toEqual({ labelKey, label: kind, icon: iconName, mono });
  });

  it('cuts a hit to its first 800 characters, never inside a character, and leaves a short one whole', () => {
    const huge = 'x'.repeat(100 * 1024);
    expect(hitExcerpt(huge)).toBe('x'.repeat(800));
    const pairAtTheEdge = `${'a'.repeat(799)}😀${'b'.repeat(10)}`;
    expect(hitExcerpt(pairAtTheEdge)).toBe(`${'a'.repeat(799)}😀`);
    const emoji = '😀'.repeat(900);
    expect([...hitExcerpt(emoji)]).toHaveLength(800);
    expect(hitExcerpt('short <b>text</b>')).toBe('short <b>text</b>');
  });
});

describe('modal texts', () => {
  it.each([
    ['/home/me/app', 'app'],
    ['/home/me/app///', 'app'],
    ['C:\\work\\proj\\\\', 'proj'],
    ['\\\\wsl.localhost\\Debian\\home\\me\\site', 'site'],
    ['solo', 'solo'],
  ])('names the project %s as %s', (path, name) => {
    expect(projectName(path)).toBe(name);
  });

  it.each<[unknown, string]>([
    [{ byProvider: { claude: { sessions: 2, chunks: 9 }, codex: { sessions: 1, chunks: 4 } } }, ' (claude 2, codex 1)'],
    [{ byProvider: {} }, ''],
    [{ transcriptsFound: 0 }, ''],
    [null, ''],
    [{ byProvider: { vibe: {} } }, ' (vibe 0)'],
  ])('the ingest report %j adds %j', (report, detail) => {
    expect(ingestDetail(report)).toBe(detail);
  });

  it.each([
    [0, ''],
    [1, ' (1)'],
    [12, ' (12)'],
  ])('%i pending memories add %j to the tab label', (n, suffix) => {
    expect(pendingSuffix(n)).toBe(suffix);
  });
});

describe('distillation', () => {
  it.each<[string, unknown, string | null]>([
    ['a newer Codex conversation is passed over', [{ uuid: 'cx', provider: 'codex' }, { uuid: 'c1', provider: 'claude' }, { uuid: 'c0', provider: 'claude' }], 'c1'],
    ['the first Claude one is the newest', [{ uuid: 'c1', provider: 'claude' }, { uuid: 'cx', provider: 'codex' }], 'c1'],
    ['only Codex conversations give none', [{ uuid: 'cx', provider: 'codex' }], null],
    ['an empty list gives none', [], null],
    ['an answer that is no list gives none', { uuid: 'c1', provider: 'claude' }, null],
    ['an entry without a uuid is skipped', [{ provider: 'claude' }, { uuid: 'c2', provider: 'claude' }], 'c2'],
  ])('%s', (_name, list, uuid) => {
    expect(newestClaudeConversation(list)?.uuid ?? null).toBe(uuid);
    if (uuid) expect(newestClaudeConversation(list)?.provider).toBe('claude');
  });
});

describe('encoding loop', () => {
  it.each<[string, unknown, number, boolean]>([
    ['more to do', { encoded: 256, remaining: 10 }, 1, false],
    ['nothing remains', { encoded: 10, remaining: 0 }, 3, true],
    ['a batch that encodes nothing would never end', { encoded: 0, remaining: 500 }, 1, true],
    ['the last call of the budget', { encoded: 1, remaining: 5 }, BACKFILL_MAX_CALLS, true],
    ['the call before it', { encoded: 1, remaining: 5 }, BACKFILL_MAX_CALLS - 1, false],
    ['an answer without counts', { ok: true }, 1, true],
  ])('%s', (_name, answer, calls, done) => {
    expect(backfillDone(answer, calls)).toBe(done);
  });
});
