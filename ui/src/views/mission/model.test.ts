import { describe, expect, it, vi } from 'vitest';
import {
  auditSourceKey,
  AvailabilityCache,
  availabilityKey,
  countsAsWorking,
  displayName,
  draggedPaneWidth,
  draggedPanelHeight,
  gaugeFill,
  gaugeTone,
  matchesStatus,
  queueSelection,
  readAgent,
  readQueue,
  readQuiescence,
  refugeChips,
  routingBadge,
  sameProject,
  sortByState,
  storedPanelHeight,
  tileLabels,
  wallProjects,
  type QueueItem,
} from './model.ts';

describe('tiles', () => {
  it('numbers the agents of a provider only when the group holds several of them', () => {
    const labels = tileLabels([
      { id: 'a', provider: 'codex' },
      { id: 'b', provider: 'claude' },
      { id: 'c', provider: 'codex' },
      { id: 'd', provider: 'mystery' },
    ]);
    expect([...labels]).toEqual([
      ['a', 'Codex 1'],
      ['b', 'Claude Code'],
      ['c', 'Codex 2'],
      ['d', 'mystery'],
    ]);
  });

  it('sorts waiting first and idle last, unknown states after idle, keeping the order within a state', () => {
    const agents = ['idle', 'rate_limited', 'working', 'waiting_input', 'error', 'waiting_confirmation', 'working', 'idle'].map(
      (state, index) => ({ id: `${state}-${index}`, state }),
    );
    expect(sortByState(agents).map((agent) => agent.id)).toEqual([
      'waiting_confirmation-5',
      'error-4',
      'waiting_input-3',
      'working-2',
      'working-6',
      'idle-0',
      'idle-7',
      'rate_limited-1',
    ]);
  });

  it.each([
    ['working', true, true, false],
    ['error', true, true, false],
    ['waiting_input', true, true, false],
    ['rate_limited', true, true, false],
    ['idle', false, false, true],
    ['waiting_confirmation', false, false, false],
  ])('state %s: counts as working %s, passes "working" %s, passes "idle" %s', (state, working, passWorking, passIdle) => {
    expect(countsAsWorking(state)).toBe(working);
    expect(matchesStatus(state, 'working')).toBe(passWorking);
    expect(matchesStatus(state, 'idle')).toBe(passIdle);
    expect(matchesStatus(state, 'all')).toBe(true);
  });
});

describe('projects', () => {
  it.each([
    ['/home/me/app', '/home/me/app/', true],
    ['/home/me/app//', '/home/me/app', true],
    ['/home/me/App', '/home/me/app', false],
    ['/home/me/app', '/home/me/app2', false],
  ])('%s and %s are one project: %s', (a, b, same) => {
    expect(sameProject(a, b)).toBe(same);
  });

  it.each([
    ['/home/me/app/', 'app'],
    ['C:\\work\\site\\', 'site'],
    ['plain', 'plain'],
    ['/home/me/مشروع', 'مشروع'],
  ])('the display name of %s is %s', (path, name) => {
    expect(displayName(path)).toBe(name);
  });

  it('lists the open projects in rail order, then those of agents not open, each once', () => {
    expect(wallProjects(['/b', '/a/'], [{ project: '/c' }, { project: '/a' }, { project: '/c/' }, { project: '/d' }])).toEqual([
      '/b',
      '/a/',
      '/c',
      '/d',
    ]);
  });
});

describe('routing pieces', () => {
  it.each([
    [130, 100],
    [-4, 0],
    [42.5, 42.5],
    [Number.NaN, 0],
    ['80', 0],
    [undefined, 0],
  ])('a gauge at %s is drawn at %s %%', (pct, fill) => {
    expect(gaugeFill(pct)).toBe(fill);
  });

  it.each([
    ['ok', 'ok'],
    ['warm', 'warm'],
    ['hot', 'hot'],
    ['exhausted', 'exhausted'],
    ['something-new', 'ok'],
  ])('status %s takes the colour %s', (status, tone) => {
    expect(gaugeTone(status)).toBe(tone);
  });

  it('shows refuge chips only when two fallbacks or more were used', () => {
    const used = (provider: string, lastUsedMs: number, excluded = false) => ({ provider, lastUsedMs, excluded });
    expect(refugeChips([used('codex', 5)])).toEqual([]);
    expect(refugeChips([used('codex', 5), used('kimi', 0)])).toEqual([]);
    expect(refugeChips([used('codex', 5), used('kimi', 9, true), used('vibe', 0)])).toEqual([used('codex', 5), used('kimi', 9, true)]);
  });

  it.each([
    [undefined, null],
    [{ provider: 'claude', source: 'tag' }, null],
    [{ tier: 'deep', source: 'heuristic', provider: 'claude', reason: 'long brief' }, { text: 'deep · heuristic', moved: false, title: 'long brief' }],
    [
      { tier: 'std', source: 'quota', provider: 'codex', requestedProvider: 'claude', reason: 'quota hot' },
      { text: 'claude → codex', moved: true, title: 'quota hot' },
    ],
    [{ tier: 'std', source: 'tag', provider: 'codex', requestedProvider: 'codex' }, { text: 'std · tag', moved: false, title: '' }],
  ])('routing badge of %j', (decision, badge) => {
    expect(routingBadge(decision)).toEqual(badge);
  });
});

describe('sizes', () => {
  it.each([
    ['10', 80],
    ['abc', 240],
    [null, 240],
    ['', 240],
    ['300', 300],
    ['99999', 4000],
  ])('a stored panel height of %j opens at %d', (raw, height) => {
    expect(storedPanelHeight(raw)).toBe(height);
  });

  it.each([
    // start, dy, pane height, result
    [240, -100, 1000, 340],
    [240, 500, 1000, 80],
    [240, -2000, 1000, 874],
    [240, -50, 150, 80],
  ])('a panel of %d dragged by %d in a pane of %d is %d high', (start, dy, pane, height) => {
    expect(draggedPanelHeight(start, dy, pane)).toBe(height);
  });

  it.each([
    [500, -100, 1400, 600],
    [500, -5000, 1400, 1080],
    [500, 400, 1400, 320],
  ])('a pane of %d dragged by %d in a wall of %d is %d wide', (start, dx, wall, width) => {
    expect(draggedPaneWidth(start, dx, wall)).toBe(width);
  });

  it.each([
    ['abc', 800],
    ['0', 800],
    ['', 800],
    ['1200', 1200],
    ['450.7', 450],
    // The bounds are kept; what lies outside them is refused (null), not stored.
    ['200', 200],
    ['60000', 60000],
    ['199', null],
    ['60001', null],
    ['-5', null],
    ['99999999999999999999', null],
  ])('the quiescence field %j stores %s', (text, value) => {
    expect(readQuiescence(text)).toBe(value);
  });
});

describe('audit and queue', () => {
  it.each([
    ['rule:p17', 'mc.audit.src.rule'],
    ['rule:p17+campaign', 'mc.audit.src.rule'],
    ['human', 'mc.audit.src.human'],
    ['manual-inject', 'mc.audit.src.manual-inject'],
    ['level:broad', 'mc.audit.src.level-broad'],
    ['level:human', 'mc.audit.src.level-human'],
    ['hard-deny', 'mc.audit.src.hard-deny'],
    ['engine:dispatch', 'mc.audit.src.engine-dispatch'],
    ['engine:park', 'mc.audit.src.engine-park'],
    ['session-closed', null],
    ['engine:reroute', null],
  ])('the source %s is labelled by %s', (source, key) => {
    expect(auditSourceKey(source)).toBe(key);
  });

  const item = (id: string, agent: string) => ({ item_id: id, agent_id: agent }) as QueueItem;

  it.each([
    // The selected agent's first item wins over the remembered index.
    [['a', 'b', 'b'], 'b', 0, 1],
    // Its item was answered: the item now at the same index.
    [['a', 'c'], 'b', 1, 1],
    // Past the end: the last item.
    [['a'], 'b', 3, 0],
    [[], 'a', 0, -1],
  ])('in %j with agent %s and index %d the selection is %d', (agents, agent, index, selected) => {
    expect(queueSelection(agents.map((a, i) => item(`q${i}`, a)), agent, index)).toBe(selected);
  });

  it('reads what the back end sends and skips what it cannot show', () => {
    expect(readAgent({ id: 'a', project: '/p', provider: 'claude', state: 'idle', title: '', confirmation: null })).toMatchObject({
      title: null,
      confirmation: null,
    });
    expect(readAgent({ id: 'a', provider: 'claude' })).toBeNull();
    const queue = readQueue({
      items: [{ item_id: 'q1', agent_id: 'a', confirmation: { action_summary: 'Bash(ls)', choices: [{ key: '1', label: 'Yes', kind: 'approve' }] } }, { item_id: 'q2' }],
      kill_switch: true,
    });
    expect(queue.items.map((entry) => entry.item_id)).toEqual(['q1']);
    expect(queue.kill_switch).toBe(true);
    expect(readQueue(null)).toEqual({ items: [], kill_switch: false });
  });
});

describe('provider availability', () => {
  it('keys by provider and target', () => {
    expect(availabilityKey('codex', { kind: 'local' })).toBe('codex|local');
    expect(availabilityKey('codex', { kind: 'wsl', distro: 'Ubuntu' })).toBe('codex|wsl:Ubuntu');
  });

  it('shares a check in flight, caches the answer and counts a failed check as available', async () => {
    const answers: Record<string, () => Promise<boolean>> = {
      'claude|local': async () => false,
      'codex|local': async () => {
        throw new Error('no such command');
      },
    };
    const check = vi.fn((key: string) => answers[key]!());
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const cache = new AvailabilityCache(check);
    expect(await Promise.all([cache.get('claude|local'), cache.get('claude|local')])).toEqual([false, false]);
    expect(await cache.get('claude|local')).toBe(false);
    expect(await cache.get('codex|local')).toBe(true);
    expect(check.mock.calls.map((call) => call[0])).toEqual(['claude|local', 'codex|local']);
    cache.mark('claude|local', true);
    expect(await cache.get('claude|local')).toBe(true);
    expect(check).toHaveBeenCalledTimes(2);
    errors.mockRestore();
  });
});
