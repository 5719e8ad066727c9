import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApi, type Target } from '../../shared/api.ts';
import { setLocale } from '../../shared/i18n.ts';
import { expectLeftNothing, trackGlobalListeners } from '../../testing/component-check.ts';
import { createFakeTransport } from '../../testing/fake-transport.ts';
import { openMemoryModal, type MemoryModalOptions } from './memory-modal.ts';

const PATH = '/home/me/app';
const WSL: Target = { kind: 'wsl', distro: 'Debian' };
const REF = { path: PATH, target: WSL };

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/** A promise the test settles by hand. */
function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const REPORT = {
  byProvider: { claude: { chunks: 3, sessions: 1 }, codex: { chunks: 2, sessions: 1 } },
  chunks: 5,
  sessionsIngested: 2,
  transcriptsFound: 3,
};

// Every modal a test opened; each is closed after the test, so none hears the next test's keys.
const opened: { close(): void }[] = [];

function setup(
  answers: Record<string, Answer> = {},
  { path = PATH as string | null, reopen = undefined as ((id: string) => void) | undefined, options = {} as MemoryModalOptions } = {},
) {
  const table: Record<string, Answer> = {
    project_memory_ensure: { id: 'project_1' },
    mem_ingest_project: REPORT,
    mem_list_pending: [],
    project_memory_list_facts: [],
    ...answers,
  };
  const fake = createFakeTransport((cmd, args) => {
    const answer = table[cmd];
    return typeof answer === 'function' ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer ?? null;
  });
  const modal = openMemoryModal(path, reopen, WSL, { backend: createApi(fake.transport), ...options });
  opened.push(modal);
  const $ = <T extends HTMLElement = HTMLElement>(selector: string): T => document.querySelector(selector) as T;
  const calls = (cmd: string) => fake.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  const status = () => $('.memory-status')?.textContent ?? null;
  const type = (selector: string, text: string) => {
    const input = $<HTMLInputElement>(selector);
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const tab = (name: string) => $(`.memory-tab[data-tab="${name}"]`).click();
  return { table, fake, modal, $, calls, status, type, tab };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(async () => {
  for (const modal of opened.splice(0)) modal.close();
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.innerHTML = '';
  await setLocale('en');
});

describe('memory modal frame', () => {
  it('without a project shows only its message and Close, and calls nothing', async () => {
    const globals = trackGlobalListeners();
    const t = setup({}, { path: null });
    await settle();
    expect(t.$('.memory-title').textContent).toBe('Memory — no project open');
    expect(t.$('.memory-body').textContent).toBe('Open a project to manage its memory.');
    expect(document.querySelectorAll('.memory-tab, .memory-distill')).toHaveLength(0);
    expect(t.fake.calls).toEqual([]);
    t.$('[data-act="close"]').click();
    await t.modal.closed;
    expectLeftNothing(document.body, globals);
  });

  it('registers the project, ingests it with a status line, and shows the search tab only once the ingest answered', async () => {
    const ingest = deferred();
    const t = setup({ mem_ingest_project: () => ingest.promise, mem_list_pending: [{ id: 1 }, { id: 2 }] });
    await settle();
    expect(t.$('.memory-title').textContent).toBe('Memory — project app');
    expect(t.calls('project_memory_ensure')).toEqual([{ project: REF }]);
    expect(t.calls('mem_ingest_project')).toEqual([{ project: PATH }]);
    expect(t.status()).toBe('Indexing project…');
    expect(t.$('.memory-body').childNodes).toHaveLength(0);
    // A tab clicked before the ingest answered opens nothing yet.
    t.tab('knowledge');
    await settle();
    expect(t.calls('project_memory_list_facts')).toEqual([]);

    ingest.resolve(REPORT);
    await settle();
    expect(t.status()).toBe('Indexed: 2/3 sessions, 5 fragments (claude 1, codex 1).');
    expect(t.$('.memory-search')).not.toBeNull();
    expect(t.$('.memory-tab[data-tab="validate"]').textContent).toBe('To validate (2)');
    expect(t.$('.memory-tab.active').dataset.tab).toBe('search');
  });

  it('keeps the status line when the ingest fails, and only logs a failed registration', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const t = setup({
      project_memory_ensure: () => Promise.reject('verrou projects.db indisponible'),
      mem_ingest_project: () => Promise.reject('verrou mémoire empoisonné'),
      mem_list_pending: () => Promise.reject('verrou mémoire empoisonné'),
    });
    await settle();
    expect(t.status()).toBe('Indexing project…');
    expect(t.$('.memory-search')).not.toBeNull();
    expect(t.$('.memory-tab[data-tab="validate"]').textContent).toBe('To validate');
    expect(logged).toHaveBeenCalledWith('project_memory_ensure', 'verrou projects.db indisponible');
  });

  it.each([
    ['Escape', (_t: ReturnType<typeof setup>) => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['a press outside', (t: ReturnType<typeof setup>) => t.$('.memory-overlay').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
    ['Close', (t: ReturnType<typeof setup>) => t.$('[data-act="close"]').click()],
  ])('%s closes it and leaves nothing behind', async (_name, act) => {
    const globals = trackGlobalListeners();
    const t = setup();
    await settle();
    act(t);
    await t.modal.closed;
    expectLeftNothing(document.body, globals);
  });

  it('keeps the vault and MCP tabs disabled until the page gives them, then hosts them with the project', async () => {
    const bare = setup();
    await settle();
    expect(['m-tab-vault', 'm-tab-mcp'].map((id) => (document.getElementById(id) as HTMLButtonElement).disabled)).toEqual([true, true]);
    expect(document.getElementById('m-tab-mcp')!.textContent).toBe('MCP servers');
    bare.modal.close();

    const hosted: string[] = [];
    const t = setup(
      {},
      {
        options: {
          renderVaultTab: (body, project) => {
            hosted.push(`vault ${JSON.stringify(project)}`);
            body.textContent = 'vault here';
            return { dispose: () => hosted.push('vault gone') };
          },
        },
      },
    );
    await settle();
    document.getElementById('m-tab-vault')!.click();
    expect(t.$('.memory-body').textContent).toBe('vault here');
    t.tab('search');
    expect(hosted).toEqual([`vault ${JSON.stringify(REF)}`, 'vault gone']);
  });
});

describe('search tab', () => {
  const hit = (fields: Record<string, unknown>) => ({ id: 1, project: PATH, sessionId: 'c1', segmentKind: 'command', content: 'npm test', source: null, createdAt: 0, score: 1, ...fields });

  it('searches once typing pauses for 220 ms, with the trimmed text; blank text clears the list without a call', async () => {
    const t = setup({ mem_kb_search: [hit({})] });
    await settle();
    t.type('.memory-search', 'np');
    await vi.advanceTimersByTimeAsync(100);
    t.type('.memory-search', ' npm test ');
    await vi.advanceTimersByTimeAsync(219);
    expect(t.calls('mem_kb_search')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.calls('mem_kb_search')).toEqual([{ text: 'npm test', project: PATH, topK: 20 }]);
    expect(document.querySelectorAll('.memory-hit')).toHaveLength(1);

    t.type('.memory-search', '    ');
    await vi.advanceTimersByTimeAsync(220);
    expect(t.calls('mem_kb_search')).toHaveLength(1);
    expect(t.$('.memory-results').childNodes).toHaveLength(0);
  });

  it('shows each hit escaped, cut to 800 characters, with its kind and provider', async () => {
    const huge = `<img src=x onerror="alert(1)">${'y'.repeat(100 * 1024)}`;
    const hits = [
      hit({ segmentKind: 'userMsg', sessionId: 'codex:0199', content: '<script>alert(1)</script>' }),
      ...Array.from({ length: 19 }, (_, index) => hit({ id: index + 2, content: huge })),
    ];
    const t = setup({ mem_kb_search: hits });
    await settle();
    t.type('.memory-search', 'alert');
    await vi.advanceTimersByTimeAsync(220);
    const rows = [...document.querySelectorAll<HTMLElement>('.memory-hit')];
    expect(rows).toHaveLength(20);
    expect(t.$('.memory-results').querySelector('img, script')).toBeNull();
    expect(rows[0]!.querySelector('.memory-hit-kind')!.textContent).toBe('Your message');
    expect(rows[0]!.querySelector('.memory-hit-provider')!.textContent).toBe('CODEX');
    expect(rows[0]!.querySelector('.memory-hit-text')!.textContent).toBe('<script>alert(1)</script>');
    expect(rows[0]!.querySelector('.memory-hit-text')!.classList.contains('mono')).toBe(false);
    expect(rows.slice(1).map((row) => row.querySelector('.memory-hit-text')!.textContent!.length)).toEqual(Array(19).fill(800));
    expect(rows[1]!.querySelector('.memory-hit-kind')!.textContent).toBe('Command / output');
  });

  it('says when nothing is found and shows a failed search', async () => {
    let answer: () => unknown = () => [];
    const t = setup({ mem_kb_search: () => answer() });
    await settle();
    t.type('.memory-search', 'nothing');
    await vi.advanceTimersByTimeAsync(220);
    expect(t.$('.memory-results').textContent).toBe('No results.');
    answer = () => Promise.reject('verrou mémoire empoisonné');
    t.type('.memory-search', 'again');
    await vi.advanceTimersByTimeAsync(220);
    expect(t.$('.memory-results').textContent).toBe('Error : verrou mémoire empoisonné');
  });

  it.each<[string, Record<string, unknown>, boolean, string, string | null, string]>([
    ['a Codex hit is copied, not reopened', { sessionId: 'codex:0199' }, true, '.memory-hit', 'Copied (codex session cannot be reopened).', 'Copy'],
    ['a Claude hit without a reopen action is copied', { sessionId: 'c1' }, false, '.memory-hit', 'Copied.', 'Copy'],
    ['the copy button copies a reopenable hit', { sessionId: 'c1' }, true, '.memory-hit-copy', 'Copied to clipboard.', 'Reopen the original conversation'],
    ['a Claude hit with a reopen action reopens it and closes the modal', { sessionId: 'c1' }, true, '.memory-hit', null, 'Reopen the original conversation'],
  ])('%s', async (_name, fields, withReopen, selector, statusText, tooltip) => {
    const reopened: string[] = [];
    const t = setup({ mem_kb_search: [hit({ ...fields, content: 'cargo build --release' })] }, { reopen: withReopen ? (id) => reopened.push(id) : undefined });
    await settle();
    t.type('.memory-search', 'cargo');
    await vi.advanceTimersByTimeAsync(220);
    expect(t.$('.memory-hit').getAttribute('title')).toBe(tooltip);
    t.$(selector).click();
    await settle();
    if (statusText === null) {
      expect(reopened).toEqual(['c1']);
      expect(t.calls('clipboard_set_text')).toEqual([]);
      expect(document.querySelector('.memory-overlay')).toBeNull();
    } else {
      expect(reopened).toEqual([]);
      expect(t.calls('clipboard_set_text')).toEqual([{ text: 'cargo build --release' }]);
      expect(t.status()).toBe(statusText);
    }
  });
});

describe('encoding', () => {
  const batch = (encoded: number, remaining: number) => ({ encoded, remaining });

  it.each<[string, (call: number) => unknown, number, string]>([
    ['until nothing remains', (call) => [batch(256, 300), batch(256, 44), batch(44, 0)][call - 1], 3, 'Encoding complete.'],
    ['stops when a batch encodes nothing', () => batch(0, 500), 1, 'Encoding complete.'],
    ['stops after 1002 calls', () => batch(1, 1000), 1002, 'Encoding complete.'],
    [
      'stops at a failure and says why',
      () => Promise.reject('vectoriel indisponible (sqlite-vec non chargé)'),
      1,
      'Encoding unavailable: vectoriel indisponible (sqlite-vec non chargé)',
    ],
  ])('%s', async (_name, answer, calls, finalStatus) => {
    let call = 0;
    const first = deferred();
    const t = setup({
      mem_kb_backfill: () => {
        call += 1;
        return call === 1 ? first.promise.then(() => answer(1)) : answer(call);
      },
    });
    await settle();
    const button = t.$<HTMLButtonElement>('.memory-encode');
    button.click();
    await settle();
    expect(button.disabled).toBe(true);
    first.resolve(null);
    await settle();
    expect(t.calls('mem_kb_backfill')).toHaveLength(calls);
    expect(t.calls('mem_kb_backfill')[0]).toEqual({ batch: 256 });
    expect(t.status()).toBe(finalStatus);
    expect(button.disabled).toBe(false);
  });

  it('shows what remains after each batch', async () => {
    const gate = deferred();
    let call = 0;
    const t = setup({ mem_kb_backfill: () => (++call === 1 ? batch(256, 300) : gate.promise) });
    await settle();
    t.$('.memory-encode').click();
    await settle();
    expect(t.status()).toBe('Encoding… 300 remaining');
  });
});

describe('to validate tab', () => {
  it('lists the pending memories escaped; validating the last one removes it and the count, and says so', async () => {
    let pending: unknown[] = [{ id: 7, kind: 'feedback', content: '<b>use pnpm</b>', status: 'pending' }];
    const t = setup({ mem_list_pending: () => pending, mem_approve: () => ((pending = []), true) });
    await settle();
    expect(t.$('.memory-tab[data-tab="validate"]').textContent).toBe('To validate (1)');
    t.tab('validate');
    await settle();
    const row = t.$('.memory-row');
    expect(row.querySelector('.memory-row-kind')!.textContent).toBe('[feedback]');
    expect(row.querySelector('.memory-row-text')!.textContent).toBe('<b>use pnpm</b>');
    expect(row.querySelector('b')).toBeNull();
    expect(row.querySelector('.memory-approve')!.getAttribute('title')).toBe('Validate');
    expect(row.querySelector('.memory-reject')!.getAttribute('title')).toBe('Reject');

    (row.querySelector('.memory-approve') as HTMLElement).click();
    await settle();
    expect(t.calls('mem_approve')).toEqual([{ id: 7 }]);
    expect(document.querySelector('.memory-row')).toBeNull();
    expect(t.$('.memory-body').textContent).toBe('');
    expect(t.$('.memory-tab[data-tab="validate"]').textContent).toBe('To validate');
    expect(t.status()).toBe('Fact validated: it will now be used in agent context.');
  });

  it('rejects with its own command, and leaves the row without a word when the command fails', async () => {
    let fail = true;
    const t = setup({
      mem_list_pending: [{ id: 3, kind: 'user', content: 'prefers tabs' }],
      mem_reject: () => (fail ? Promise.reject('verrou mémoire empoisonné') : true),
    });
    await settle();
    t.tab('validate');
    await settle();
    const before = t.status();
    t.$('.memory-reject').click();
    await settle();
    expect(t.calls('mem_reject')).toEqual([{ id: 3 }]);
    expect(document.querySelectorAll('.memory-row')).toHaveLength(1);
    expect(t.status()).toBe(before);
    fail = false;
    t.$('.memory-reject').click();
    await settle();
    expect(document.querySelectorAll('.memory-row')).toHaveLength(0);
  });

  it.each<[string, Answer, string]>([
    ['an empty list', [], 'No fact to validate. Run “Distill latest session”.'],
    ['a failure', () => Promise.reject('verrou mémoire empoisonné'), 'Error : verrou mémoire empoisonné'],
  ])('shows %s', async (_name, answer, text) => {
    const t = setup({ mem_list_pending: answer });
    await settle();
    t.tab('validate');
    await settle();
    expect(t.$('.memory-body').textContent).toBe(text);
  });
});

describe('distillation from the header', () => {
  const conversations = [
    { uuid: 'cx-newer', provider: 'codex', name: 'codex run', modified: 200 },
    { uuid: 'c1', provider: 'claude', name: 'claude run', modified: 100 },
  ];
  const started = { distillSessionId: 'distill-1', outputPath: '/home/me/app/.lorecask/out.md', inputSegments: 12 };

  it('distils the newest Claude conversation, polls every 3 s, collects, and opens the review', async () => {
    let readyAfter = 3;
    const t = setup({
      list_past_conversations: conversations,
      mem_distill_session: started,
      mem_distill_ready: () => (--readyAfter === 0 ? true : readyAfter === 1 ? Promise.reject('io') : false),
      mem_distill_collect: 3,
    });
    await settle();
    const button = t.$<HTMLButtonElement>('.memory-distill');
    button.click();
    await settle();
    expect(t.calls('list_past_conversations')).toEqual([{ cwd: PATH, target: { kind: 'local' } }]);
    expect(t.calls('mem_distill_session')).toEqual([{ sessionId: 'c1', project: PATH, provider: 'claude' }]);
    expect(t.status()).toBe('Distilling 12 excerpts… the Claude session is working.');
    expect(button.disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(2999);
    expect(t.calls('mem_distill_ready')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.calls('mem_distill_ready')).toEqual([{ outputPath: started.outputPath }]);
    await vi.advanceTimersByTimeAsync(6000);
    expect(t.calls('mem_distill_ready')).toHaveLength(3);
    expect(t.calls('mem_distill_collect')).toEqual([{ outputPath: started.outputPath, project: PATH, sessionId: 'c1' }]);
    expect(t.status()).toBe('3 distilled facts to validate.');
    expect(t.$('.memory-tab.active').dataset.tab).toBe('validate');
    expect(button.disabled).toBe(false);
    await vi.advanceTimersByTimeAsync(30000);
    expect(t.calls('mem_distill_ready')).toHaveLength(3);
  });

  it('gives up after 101 checks without an output, says so, and checks no more', async () => {
    const t = setup({ list_past_conversations: conversations, mem_distill_session: started, mem_distill_ready: false });
    await settle();
    t.$('.memory-distill').click();
    await vi.advanceTimersByTimeAsync(100 * 3000);
    expect(t.calls('mem_distill_ready')).toHaveLength(100);
    expect(t.status()).toBe('Distilling 12 excerpts… the Claude session is working.');
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.calls('mem_distill_ready')).toHaveLength(101);
    expect(t.status()).toBe('The distiller did not finish in time (check its session).');
    expect(t.$<HTMLButtonElement>('.memory-distill').disabled).toBe(false);
    await vi.advanceTimersByTimeAsync(30000);
    expect(t.calls('mem_distill_ready')).toHaveLength(101);
  });

  it('stops polling when the modal closes', async () => {
    const t = setup({ list_past_conversations: conversations, mem_distill_session: started, mem_distill_ready: false });
    await settle();
    t.$('.memory-distill').click();
    await vi.advanceTimersByTimeAsync(6000);
    expect(t.calls('mem_distill_ready')).toHaveLength(2);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await t.modal.closed;
    await vi.advanceTimersByTimeAsync(60000);
    expect(t.calls('mem_distill_ready')).toHaveLength(2);
  });

  it.each<[string, Record<string, Answer>, string]>([
    ['only a Codex conversation', { list_past_conversations: [conversations[0]] }, 'No Claude session found for this project.'],
    [
      'a start that fails',
      { list_past_conversations: conversations, mem_distill_session: () => Promise.reject('transcript introuvable : /x/c1.jsonl') },
      'Distillation impossible: transcript introuvable : /x/c1.jsonl',
    ],
    [
      'a collect that fails',
      {
        list_past_conversations: conversations,
        mem_distill_session: started,
        mem_distill_ready: true,
        mem_distill_collect: () => Promise.reject('No such file'),
      },
      'Collection failed: No such file',
    ],
  ])('reports %s and gives the button back', async (_name, answers, text) => {
    const t = setup(answers);
    await settle();
    t.$('.memory-distill').click();
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.status()).toBe(text);
    expect(t.$<HTMLButtonElement>('.memory-distill').disabled).toBe(false);
    if (text.startsWith('No Claude')) expect(t.calls('mem_distill_session')).toEqual([]);
  });
});

describe('project knowledge tab', () => {
  const facts = [
    { id: 4, kind: 'constraint', content: 'never <i>push</i> on Friday\nreally', status: 'pending' },
    { id: 5, kind: 'decision', content: 'SQLite with WAL', status: 'approved' },
  ];

  async function openKnowledge(answers: Record<string, Answer> = {}) {
    const t = setup({ project_memory_list_facts: facts, ...answers });
    await settle();
    t.tab('knowledge');
    await settle();
    const factStatus = () => t.$('.memory-fact-status').textContent;
    const knowledge = (act: string) => t.$<HTMLButtonElement>(`[data-knowledge="${act}"]`);
    return { ...t, factStatus, knowledge };
  }

  it('lists every fact of the project, with review buttons on the pending ones only', async () => {
    const t = await openKnowledge({ project_memory_set_fact_status: true });
    expect(t.calls('project_memory_list_facts')).toEqual([{ project: REF, status: null, limit: 200 }]);
    const rows = [...document.querySelectorAll<HTMLElement>('.memory-facts .memory-row')];
    expect(rows.map((row) => row.querySelector('.memory-row-kind')!.textContent)).toEqual(['[constraint] · pending', '[decision] · approved']);
    expect(rows[0]!.querySelector('.memory-row-text')!.textContent).toBe('never <i>push</i> on Friday\nreally');
    expect(rows[0]!.querySelector('i')).toBeNull();
    expect(rows.map((row) => row.querySelectorAll('[data-review]').length)).toEqual([2, 0]);

    (rows[0]!.querySelector('.memory-approve') as HTMLElement).click();
    await settle();
    expect(t.calls('project_memory_set_fact_status')).toEqual([{ input: { project: REF, id: 4, status: 'approved' } }]);
    expect(t.calls('project_memory_list_facts')).toHaveLength(2);
    (t.$('.memory-facts .memory-reject') as HTMLElement).click();
    await settle();
    expect(t.calls('project_memory_set_fact_status')[1]).toEqual({ input: { project: REF, id: 4, status: 'rejected' } });
  });

  it('searches the validated facts after a pause in typing, and lists them all again when the field is emptied', async () => {
    const t = await openKnowledge({ project_memory_search: [] });
    t.type('.memory-fact-search', ' wal ');
    await vi.advanceTimersByTimeAsync(219);
    expect(t.calls('project_memory_search')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.calls('project_memory_search')).toEqual([{ project: REF, query: 'wal', topK: 50 }]);
    expect(t.$('.memory-facts').textContent).toBe("No fact in this project's database.");
    t.type('.memory-fact-search', '  ');
    await vi.advanceTimersByTimeAsync(220);
    expect(t.calls('project_memory_list_facts')).toHaveLength(2);
  });

  it('adds a pending fact of the chosen kind, ignores empty content, and refreshes the list and the count', async () => {
    const t = await openKnowledge({ project_memory_create_fact: 9 });
    const form = t.$('.memory-add');
    expect(form.hidden).toBe(true);
    t.knowledge('add').click();
    expect(form.hidden).toBe(false);
    expect([...t.$<HTMLSelectElement>('.memory-add-kind').options].map((option) => option.value)).toEqual([
      'project', 'decision', 'constraint', 'reference',
    ]);
    const content = t.$<HTMLTextAreaElement>('.memory-add-content');
    content.value = '   ';
    t.$('.memory-add-save').click();
    await settle();
    expect(t.calls('project_memory_create_fact')).toEqual([]);

    t.$<HTMLSelectElement>('.memory-add-kind').value = 'constraint';
    content.value = '  builds run offline  ';
    const pendingCalls = t.calls('mem_list_pending').length;
    t.$('.memory-add-save').click();
    await settle();
    expect(t.calls('project_memory_create_fact')).toEqual([
      { input: { project: REF, kind: 'constraint', content: 'builds run offline', status: 'pending' } },
    ]);
    expect(content.value).toBe('');
    expect(t.factStatus()).toBe('Fact added: pending validation.');
    expect(t.calls('project_memory_list_facts')).toHaveLength(2);
    expect(t.calls('mem_list_pending').length).toBe(pendingCalls + 1);
  });

  it.each<[string, string, Record<string, Answer>, string, string, unknown]>([
    [
      'analyses the project',
      'analyze',
      { project_memory_analyze: { filesScanned: 40, candidatesCreated: 3, alreadyKnown: 1, evidenceCreated: 3 } },
      'Analysis: 40 files, 3 candidates created, 1 already known.',
      'project_memory_analyze',
      { project: REF },
    ],
    [
      'indexes the changed files',
      'index',
      { project_memory_ingest: { filesFound: 9, filesIngested: 7, chunks: 7, skippedUnchanged: 2 } },
      'Indexed: 7/9 files, 2 unchanged.',
      'project_memory_ingest',
      { input: { project: REF, mode: 'changed', paths: null } },
    ],
    [
      'shows a failed index',
      'index',
      { project_memory_ingest: () => Promise.reject('chemin de projet vide') },
      'Error : chemin de projet vide',
      'project_memory_ingest',
      { input: { project: REF, mode: 'changed', paths: null } },
    ],
  ])('%s with its button disabled meanwhile', async (_name, act, answers, text, cmd, args) => {
    const gate = deferred();
    const command = Object.keys(answers)[0]!;
    const answer = answers[command];
    const t = await openKnowledge({ [command]: () => gate.promise.then(() => (typeof answer === 'function' ? (answer as () => unknown)() : answer)) });
    t.knowledge(act).click();
    await settle();
    expect(t.knowledge(act).disabled).toBe(true);
    gate.resolve(null);
    await settle();
    expect(t.calls(cmd)).toEqual([args]);
    expect(t.factStatus()).toBe(text);
    expect(t.knowledge(act).disabled).toBe(false);
  });

  it('distils the newest Claude conversation into pending facts of the project', async () => {
    const t = await openKnowledge({
      list_past_conversations: [
        { uuid: 'cx', provider: 'codex' },
        { uuid: 'c1', provider: 'claude' },
      ],
      mem_distill_session: { distillSessionId: 'distill-1', outputPath: '/o.md', inputSegments: 4 },
      mem_distill_ready: true,
      project_memory_collect_distill: 2,
    });
    t.knowledge('distill').click();
    await settle();
    expect(t.factStatus()).toBe('Distilling 4 excerpts…');
    expect(t.knowledge('distill').disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(3000);
    expect(t.calls('mem_distill_session')).toEqual([{ sessionId: 'c1', project: PATH, provider: 'claude' }]);
    expect(t.calls('project_memory_collect_distill')).toEqual([
      { input: { project: REF, outputPath: '/o.md', sessionId: 'c1', provider: 'claude' } },
    ]);
    expect(t.calls('mem_distill_collect')).toEqual([]);
    expect(t.factStatus()).toBe('2 facts added for validation.');
    expect(t.calls('project_memory_list_facts')).toHaveLength(2);
    expect(t.knowledge('distill').disabled).toBe(false);
  });

  it('shows a list that cannot be read', async () => {
    const t = await openKnowledge({ project_memory_list_facts: () => Promise.reject('verrou projects.db indisponible') });
    expect(t.$('.memory-facts').textContent).toBe('Error : verrou projects.db indisponible');
  });
});

describe('languages', () => {
  it('shows its tabs in the current language', async () => {
    await setLocale('fr');
    setup();
    await settle();
    expect([...document.querySelectorAll('.memory-tab')].map((tab) => tab.textContent)).toEqual([
      'Recherche', 'À valider', 'Connaissances du projet', 'Coffre Obsidian', 'Serveurs MCP',
    ]);
    expect(document.querySelector('.memory-distill')!.textContent).toBe('Distiller la dernière session');
  });
});
