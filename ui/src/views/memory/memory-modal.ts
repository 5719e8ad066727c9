// The memory modal of one project: the knowledge base of its past agent sessions (search,
// encode), the memories waiting for review, the project's own facts, and the distillation of its
// latest Claude conversation. The vault and MCP server tabs are hosted here when the page gives
// their renderers. Transcript text is untrusted: every text goes in escaped or as plain text.

import { api, escapeHtml, localTarget, type ProjectRef, type Target } from '../../shared/api.ts';
import { translate, translateError } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, disposable, type Component } from '../../shared/lifetime.ts';
import {
  BACKFILL_BATCH,
  DISTILL_POLL_LIMIT,
  DISTILL_POLL_MS,
  FACT_KINDS,
  FACT_LIST_LIMIT,
  FACT_SEARCH_TOP_K,
  SEARCH_DEBOUNCE_MS,
  SEARCH_TOP_K,
  backfillDone,
  count,
  hitCanReopen,
  hitExcerpt,
  hitProvider,
  ingestDetail,
  kindDisplay,
  newestClaudeConversation,
  pendingSuffix,
  projectName,
  type KbHit,
  type PastConversation,
} from './memory-rules.ts';
import '../../shared/option-forms.css';
import './memory-modal.css';

/** The commands the modal calls; tests pass ones built over a fake transport. */
export type MemoryBackend = Pick<
  typeof api,
  | 'projectMemoryEnsure'
  | 'memIngestProject'
  | 'memListPending'
  | 'memApprove'
  | 'memReject'
  | 'memKbSearch'
  | 'memKbBackfill'
  | 'clipboardSetText'
  | 'listPastConversations'
  | 'memDistillSession'
  | 'memDistillReady'
  | 'memDistillCollect'
  | 'projectMemoryCollectDistill'
  | 'projectMemoryListFacts'
  | 'projectMemorySearch'
  | 'projectMemorySetFactStatus'
  | 'projectMemoryCreateFact'
  | 'projectMemoryAnalyze'
  | 'projectMemoryIngest'
>;

/** Renders a hosted tab into the modal's body; what it returns is disposed when another tab
 *  replaces it or the modal closes. */
export type HostedTabRenderer = (body: HTMLElement, project: ProjectRef) => Partial<Component> | void;

/** What the page may add to the modal; without a renderer its tab button stays disabled. */
export interface MemoryModalOptions {
  backend?: MemoryBackend;
  renderVaultTab?: HostedTabRenderer;
  renderMcpTab?: HostedTabRenderer;
}

/** An open memory modal. */
export interface MemoryModal {
  close(): void;
  /** Settles when the modal closes. */
  closed: Promise<void>;
}

/** Opens the memory modal on the project at `path` (none: only a message and Close). `reopen`
 *  resumes a Claude conversation by its session id; without it Claude hits are copied. */
export function openMemoryModal(
  path: string | null | undefined,
  reopen?: ((sessionId: string) => void) | null,
  target: Target = localTarget,
  options: MemoryModalOptions = {},
): MemoryModal {
  const backend: MemoryBackend = options.backend ?? api;
  const bag = new DisposableBag();
  const t = (key: string, params?: Record<string, unknown>): string => translate(key, params);
  const e = (key: string, params?: Record<string, unknown>): string => escapeHtml(translate(key, params));
  const errorText = (error: unknown): string => `${t('common.error')} : ${translateError(error)}`;
  const project = typeof path === 'string' && path !== '' ? path : null;
  const ref: ProjectRef | null = project ? { path: project, target } : null;

  const scope = project ? t('memory.scope.project', { project: projectName(project) }) : t('memory.scope.none');
  const overlay = document.createElement('div');
  overlay.className = 'modal-overlay memory-overlay';
  overlay.innerHTML =
    '<div class="modal memory-modal" role="dialog">' +
    `<div class="modal-title memory-title">${icon('history', 16)}<span></span></div>` +
    (project
      ? '<div class="memory-tabs">' +
        tabButton('search', 'history', e('memory.tab.search')) +
        tabButton('validate', 'check', `${e('memory.tab.validate')}<span class="memory-pending"></span>`) +
        tabButton('knowledge', 'layers', e('memory.tab.knowledge')) +
        tabButton('vault', 'folder', e('memory.tab.vault'), 'm-tab-vault', !options.renderVaultTab) +
        tabButton('mcp', 'plug', e('mcp.tab'), 'm-tab-mcp', !options.renderMcpTab) +
        `<button type="button" class="btn btn-secondary memory-distill" title="${e('memory.distill.title')}">` +
        `${icon('sparkles', 13)}<span>${e('memory.distill.button')}</span></button></div>` +
        '<div class="memory-status muted" aria-live="polite"></div>' +
        '<div class="memory-body"></div>'
      : `<div class="memory-body memory-empty muted">${e('memory.noProject')}</div>`) +
    `<div class="modal-actions"><button type="button" class="btn btn-secondary" data-act="close">${e('common.close')}</button></div>` +
    '</div>';
  (overlay.querySelector('.memory-title span') as HTMLElement).textContent = t('memory.title', { scope });
  document.body.appendChild(overlay);
  bag.add(disposable(() => overlay.remove()));

  const dialog = overlay.querySelector('.memory-modal') as HTMLElement;
  const body = overlay.querySelector('.memory-body') as HTMLElement;
  const status = overlay.querySelector<HTMLElement>('.memory-status');
  const distillButton = overlay.querySelector<HTMLButtonElement>('.memory-distill');
  const pendingLabel = overlay.querySelector<HTMLElement>('.memory-pending');

  let resolveClosed: () => void = () => {};
  const closed = new Promise<void>((resolve) => (resolveClosed = resolve));
  // The shown tab's own timers and listeners; replaced with the tab.
  let tabBag: DisposableBag | null = null;
  // The tabs open once the ingest has answered: their bodies show what it stored.
  let ready = false;

  function close(): void {
    if (bag.disposed) return;
    tabBag?.dispose();
    bag.dispose();
    resolveClosed();
  }

  bag.listen(overlay, 'mousedown', (event) => {
    if (event.target === overlay) close();
  });
  const handleKey = (event: KeyboardEvent): void => {
    if (event.key === 'Escape') close();
  };
  document.addEventListener('keydown', handleKey);
  bag.add(disposable(() => document.removeEventListener('keydown', handleKey)));
  bag.listen(dialog, 'click', (event) => {
    const element = event.target as HTMLElement;
    if (element.closest('[data-act="close"]')) {
      close();
      return;
    }
    const tab = element.closest<HTMLButtonElement>('.memory-tab');
    if (tab && ready && !tab.disabled && tab.dataset.tab) showTab(tab.dataset.tab);
    else if (element.closest('.memory-distill') && distillButton && !distillButton.disabled) void distillLatest();
  });

  function setStatus(text: string): void {
    if (status && !bag.disposed) status.textContent = text;
  }

  async function refreshPending(): Promise<void> {
    if (!project) return;
    try {
      const list = await backend.memListPending(project);
      if (!bag.disposed && pendingLabel && Array.isArray(list)) pendingLabel.textContent = pendingSuffix(list.length);
    } catch {
      // The count stays as it was.
    }
  }

  function showTab(name: string): void {
    if (!ref || bag.disposed) return;
    tabBag?.dispose();
    const current = new DisposableBag();
    tabBag = current;
    body.replaceChildren();
    for (const button of overlay.querySelectorAll<HTMLElement>('.memory-tab')) {
      button.classList.toggle('active', button.dataset.tab === name);
    }
    const hosted = name === 'vault' ? options.renderVaultTab : name === 'mcp' ? options.renderMcpTab : undefined;
    if (hosted) {
      const shown = hosted(body, ref);
      if (shown?.dispose) current.add({ dispose: () => shown.dispose?.() });
    } else if (name === 'validate') renderValidate(current);
    else if (name === 'knowledge') renderKnowledge(current, ref);
    else renderSearch(current);
  }

  // ---- Search ----

  function renderSearch(tab: DisposableBag): void {
    body.innerHTML =
      '<div class="memory-search-row">' +
      `<input type="text" class="field-input memory-search" spellcheck="false" placeholder="${e('memory.search.placeholder')}">` +
      `<button type="button" class="btn btn-secondary memory-encode" title="${e('memory.search.encodeTitle')}">` +
      `${icon('sparkles', 13)}<span>${e('memory.search.encode')}</span></button></div>` +
      `<div class="memory-hint muted">${e('memory.search.hint')}</div>` +
      '<div class="memory-results"></div>';
    const input = body.querySelector('.memory-search') as HTMLInputElement;
    const encode = body.querySelector('.memory-encode') as HTMLButtonElement;
    const results = body.querySelector('.memory-results') as HTMLElement;
    let hits: KbHit[] = [];
    let timer: ReturnType<typeof setTimeout> | undefined;
    // Only the newest search may fill the list.
    let generation = 0;
    tab.add(disposable(() => clearTimeout(timer)));

    const focusTimer = setTimeout(() => input.focus(), 40);
    tab.add(disposable(() => clearTimeout(focusTimer)));

    tab.listen(input, 'input', () => {
      clearTimeout(timer);
      timer = setTimeout(() => void search(input.value.trim()), SEARCH_DEBOUNCE_MS);
    });
    tab.listen(encode, 'click', () => {
      if (!encode.disabled) void runBackfill(encode);
    });
    tab.listen(results, 'click', (event) => {
      const element = event.target as HTMLElement;
      const row = element.closest<HTMLElement>('.memory-hit');
      const hit = row ? hits[Number(row.dataset.index)] : undefined;
      if (!hit) return;
      if (element.closest('.memory-hit-copy')) void copy(hit.content, t('memory.status.copiedClipboard'));
      else if (reopen && hitCanReopen(hit, true)) {
        reopen(hit.sessionId as string);
        close();
      } else {
        const provider = hitProvider(hit.sessionId);
        void copy(hit.content, provider === 'claude' ? t('memory.status.copied') : t('memory.status.copiedNotOpenable', { provider }));
      }
    });

    async function search(text: string): Promise<void> {
      const mine = ++generation;
      if (text === '') {
        hits = [];
        results.replaceChildren();
        return;
      }
      try {
        const answer = await backend.memKbSearch(text, project, SEARCH_TOP_K);
        if (tab.disposed || mine !== generation) return;
        hits = Array.isArray(answer) ? (answer as KbHit[]) : [];
        drawHits();
      } catch (error) {
        if (tab.disposed || mine !== generation) return;
        hits = [];
        results.innerHTML = `<div class="memory-error">${escapeHtml(errorText(error))}</div>`;
      }
    }

    function drawHits(): void {
      if (hits.length === 0) {
        results.innerHTML = `<div class="muted memory-none">${e('memory.search.noResults')}</div>`;
        return;
      }
      const canReopen = Boolean(reopen);
      results.innerHTML = hits
        .map((hit, index) => {
          const kind = kindDisplay(String(hit.segmentKind));
          const label = kind.labelKey ? t(kind.labelKey) : kind.label;
          const provider = hitProvider(hit.sessionId).toUpperCase();
          const title = hitCanReopen(hit, canReopen) ? t('memory.search.reopen') : t('common.copy');
          return (
            `<div class="memory-hit" data-index="${index}" title="${escapeHtml(title)}">` +
            `<div class="memory-hit-head">${icon(kind.icon, 13)}<span class="memory-hit-kind">${escapeHtml(label)}</span>` +
            `<span class="memory-hit-provider">${escapeHtml(provider)}</span>` +
            `<button type="button" class="memory-icon-btn memory-hit-copy" title="${e('common.copy')}">${icon('copy', 13)}</button></div>` +
            `<div class="memory-hit-text${kind.mono ? ' mono' : ''}">${escapeHtml(hitExcerpt(String(hit.content)))}</div></div>`
          );
        })
        .join('');
    }
  }

  async function copy(text: string, done: string): Promise<void> {
    try {
      await backend.clipboardSetText(text);
      setStatus(done);
    } catch (error) {
      setStatus(errorText(error));
    }
  }

  async function runBackfill(button: HTMLButtonElement): Promise<void> {
    button.disabled = true;
    try {
      for (let calls = 1; ; calls++) {
        const answer = await backend.memKbBackfill(BACKFILL_BATCH);
        if (bag.disposed) return;
        setStatus(t('memory.status.encoding', { remaining: count(answer, 'remaining') }));
        if (backfillDone(answer, calls)) break;
      }
      setStatus(t('memory.status.encodingDone'));
    } catch (error) {
      setStatus(t('memory.status.encodingUnavailable', { error: translateError(error) }));
    } finally {
      button.disabled = false;
    }
  }

  // ---- To validate ----

  function renderValidate(tab: DisposableBag): void {
    body.innerHTML = `<div class="muted">${e('common.loading')}</div>`;
    tab.listen(body, 'click', (event) => {
      const button = (event.target as HTMLElement).closest<HTMLButtonElement>('[data-review]');
      const row = button?.closest<HTMLElement>('.memory-row');
      if (!button || !row || button.disabled) return;
      void review(row, Number(row.dataset.id), button.dataset.review === 'approve');
    });
    void (async () => {
      let list: unknown;
      try {
        list = await backend.memListPending(project);
      } catch (error) {
        if (!tab.disposed) body.innerHTML = `<div class="memory-error">${escapeHtml(errorText(error))}</div>`;
        return;
      }
      if (tab.disposed) return;
      const memories = Array.isArray(list) ? (list as { id: number; kind: string; content: string }[]) : [];
      if (memories.length === 0) {
        body.innerHTML = `<div class="muted memory-none">${e('memory.validate.empty')}</div>`;
        return;
      }
      body.innerHTML =
        '<div class="memory-list">' +
        memories
          .map(
            (memory) =>
              `<div class="memory-row" data-id="${escapeHtml(String(memory.id))}"><div class="memory-row-main">` +
              `<div class="memory-row-kind muted">[${escapeHtml(String(memory.kind))}]</div>` +
              `<div class="memory-row-text">${escapeHtml(String(memory.content))}</div></div>` +
              reviewButtons() +
              '</div>',
          )
          .join('') +
        '</div>';
    })();

    async function review(row: HTMLElement, id: number, approve: boolean): Promise<void> {
      try {
        if (approve) await backend.memApprove(id);
        else await backend.memReject(id);
      } catch {
        // The row stays, so the user can try again.
        return;
      }
      if (tab.disposed) return;
      row.remove();
      void refreshPending();
      if (approve) setStatus(t('memory.status.approved'));
    }
  }

  function reviewButtons(): string {
    return (
      '<div class="memory-row-actions">' +
      `<button type="button" class="memory-icon-btn memory-approve" data-review="approve" title="${e('memory.validate.approve')}">${icon('check', 14)}</button>` +
      `<button type="button" class="memory-icon-btn memory-reject" data-review="reject" title="${e('memory.validate.reject')}">${icon('x', 14)}</button>` +
      '</div>'
    );
  }

  // ---- Project knowledge ----

  function renderKnowledge(tab: DisposableBag, projectRef: ProjectRef): void {
    body.innerHTML =
      '<div class="memory-search-row">' +
      `<input type="text" class="field-input memory-fact-search" spellcheck="false" placeholder="${e('memory.knowledge.search')}">` +
      knowledgeButton('analyze', 'file-text', 'memory.knowledge.analyze') +
      knowledgeButton('index', 'refresh', 'memory.knowledge.index') +
      knowledgeButton('distill', 'sparkles', 'memory.knowledge.distill') +
      knowledgeButton('add', 'file-plus', 'memory.knowledge.add') +
      '</div>' +
      '<div class="memory-add" hidden>' +
      `<select class="field-input memory-add-kind">${FACT_KINDS.map((kind) => `<option value="${escapeHtml(kind)}">${escapeHtml(kind)}</option>`).join('')}</select>` +
      `<textarea class="field-input memory-add-content" rows="3" placeholder="${e('memory.knowledge.content')}"></textarea>` +
      `<div class="memory-add-foot"><span class="muted">${e('memory.knowledge.pendingHint')}</span>` +
      `<button type="button" class="btn btn-primary memory-add-save">${icon('save', 13)}<span>${e('common.save')}</span></button></div></div>` +
      '<div class="memory-fact-status muted" aria-live="polite"></div>' +
      '<div class="memory-facts"></div>';
    const search = body.querySelector('.memory-fact-search') as HTMLInputElement;
    const factStatus = body.querySelector('.memory-fact-status') as HTMLElement;
    const facts = body.querySelector('.memory-facts') as HTMLElement;
    const addForm = body.querySelector('.memory-add') as HTMLElement;
    const addKind = body.querySelector('.memory-add-kind') as HTMLSelectElement;
    const addContent = body.querySelector('.memory-add-content') as HTMLTextAreaElement;
    const button = (act: string): HTMLButtonElement => body.querySelector(`[data-knowledge="${act}"]`) as HTMLButtonElement;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let generation = 0;
    tab.add(disposable(() => clearTimeout(timer)));

    const say = (text: string): void => {
      if (!tab.disposed) factStatus.textContent = text;
    };

    async function load(): Promise<void> {
      const mine = ++generation;
      const query = search.value.trim();
      try {
        const answer =
          query === ''
            ? await backend.projectMemoryListFacts(projectRef, null, FACT_LIST_LIMIT)
            : await backend.projectMemorySearch(projectRef, query, FACT_SEARCH_TOP_K);
        if (tab.disposed || mine !== generation) return;
        drawFacts(Array.isArray(answer) ? (answer as { id: number; kind: string; status: string; content: string }[]) : []);
      } catch (error) {
        if (tab.disposed || mine !== generation) return;
        facts.innerHTML = `<div class="memory-error">${escapeHtml(errorText(error))}</div>`;
      }
    }

    function drawFacts(list: { id: number; kind: string; status: string; content: string }[]): void {
      if (list.length === 0) {
        facts.innerHTML = `<div class="muted memory-none">${e('memory.knowledge.empty')}</div>`;
        return;
      }
      facts.innerHTML =
        '<div class="memory-list">' +
        list
          .map(
            (fact) =>
              `<div class="memory-row" data-id="${escapeHtml(String(fact.id))}"><div class="memory-row-main">` +
              `<div class="memory-row-kind muted">[${escapeHtml(String(fact.kind))}] · ${escapeHtml(String(fact.status))}</div>` +
              `<div class="memory-row-text">${escapeHtml(String(fact.content))}</div></div>` +
              (fact.status === 'pending' ? reviewButtons() : '') +
              '</div>',
          )
          .join('') +
        '</div>';
    }

    // Runs one button's work with the button disabled; a failure shows in the tab's status line.
    async function withButton(act: string, work: () => Promise<void>): Promise<void> {
      const target = button(act);
      if (target.disabled) return;
      target.disabled = true;
      try {
        await work();
      } catch (error) {
        say(errorText(error));
      } finally {
        target.disabled = false;
      }
    }

    tab.listen(search, 'input', () => {
      clearTimeout(timer);
      timer = setTimeout(() => void load(), SEARCH_DEBOUNCE_MS);
    });
    tab.listen(body, 'click', (event) => {
      const element = event.target as HTMLElement;
      const review = element.closest<HTMLButtonElement>('[data-review]');
      const row = review?.closest<HTMLElement>('.memory-row');
      if (review && row && !review.disabled) {
        const status = review.dataset.review === 'approve' ? 'approved' : 'rejected';
        void (async () => {
          try {
            await backend.projectMemorySetFactStatus({ project: projectRef, id: Number(row.dataset.id), status });
          } catch (error) {
            say(errorText(error));
            return;
          }
          if (!tab.disposed) await load();
        })();
        return;
      }
      if (element.closest('.memory-add-save')) {
        void saveFact();
        return;
      }
      const act = element.closest<HTMLElement>('[data-knowledge]')?.dataset.knowledge;
      if (act === 'add') addForm.hidden = !addForm.hidden;
      else if (act === 'analyze') void withButton('analyze', analyze);
      else if (act === 'index') void withButton('index', index);
      else if (act === 'distill') void distillIntoFacts();
    });

    async function saveFact(): Promise<void> {
      const content = addContent.value.trim();
      if (content === '') return;
      try {
        await backend.projectMemoryCreateFact({ project: projectRef, kind: addKind.value, content, status: 'pending' });
      } catch (error) {
        say(errorText(error));
        return;
      }
      if (tab.disposed) return;
      addContent.value = '';
      say(t('memory.knowledge.created'));
      await load();
      void refreshPending();
    }

    async function analyze(): Promise<void> {
      const report = await backend.projectMemoryAnalyze(projectRef);
      say(
        t('memory.knowledge.analyzed', {
          files: count(report, 'filesScanned'),
          created: count(report, 'candidatesCreated'),
          known: count(report, 'alreadyKnown'),
        }),
      );
      if (tab.disposed) return;
      await load();
      void refreshPending();
    }

    async function index(): Promise<void> {
      const report = await backend.projectMemoryIngest({ project: projectRef, mode: 'changed', paths: null });
      say(
        t('memory.knowledge.indexed', {
          found: count(report, 'filesFound'),
          ingested: count(report, 'filesIngested'),
          skipped: count(report, 'skippedUnchanged'),
        }),
      );
    }

    function distillIntoFacts(): void {
      const target = button('distill');
      if (target.disabled) return;
      target.disabled = true;
      void runDistill({
        noConversation: () => say(t('memory.status.noClaudeSession')),
        launching: () => {},
        started: (segments) => say(t('memory.knowledge.distilling', { count: segments })),
        collect: async (outputPath, conversation) => {
          const inserted = await backend.projectMemoryCollectDistill({
            project: projectRef,
            outputPath,
            sessionId: conversation.uuid,
            provider: conversation.provider,
          });
          say(t('memory.knowledge.distilled', { count: typeof inserted === 'number' ? inserted : 0 }));
          if (!tab.disposed) await load();
          void refreshPending();
        },
        collectFailed: (error) => say(errorText(error)),
        timedOut: () => say(t('memory.status.distillTimeout')),
        failed: (error) => say(errorText(error)),
      }).finally(() => {
        target.disabled = false;
      });
    }

    void load();
  }

  function knowledgeButton(act: string, iconName: string, label: string): string {
    return `<button type="button" class="btn btn-secondary memory-knowledge-btn" data-knowledge="${act}">${icon(iconName, 13)}<span>${e(label)}</span></button>`;
  }

  // ---- Distillation ----

  interface DistillSteps {
    noConversation(): void;
    launching(): void;
    started(segments: number): void;
    collect(outputPath: string, conversation: PastConversation): Promise<void>;
    collectFailed(error: unknown): void;
    timedOut(): void;
    failed(error: unknown): void;
  }

  /** Starts a distillation of the newest Claude conversation and follows it until its output is
   *  collected, the time limit passes, or the modal closes (the distilling agent goes on). */
  async function runDistill(steps: DistillSteps): Promise<void> {
    if (!project) return;
    let conversation: PastConversation | null;
    let outputPath: string;
    try {
      conversation = newestClaudeConversation(await backend.listPastConversations(project, localTarget));
      if (bag.disposed) return;
      if (!conversation) {
        steps.noConversation();
        return;
      }
      steps.launching();
      const started = await backend.memDistillSession(conversation.uuid, project, conversation.provider);
      if (bag.disposed) return;
      outputPath = String((started as { outputPath?: unknown } | null)?.outputPath ?? '');
      steps.started(count(started, 'inputSegments'));
    } catch (error) {
      if (!bag.disposed) steps.failed(error);
      return;
    }
    for (let polls = 1; polls <= DISTILL_POLL_LIMIT; polls++) {
      if (!(await pause(DISTILL_POLL_MS))) return;
      let ready = false;
      try {
        ready = (await backend.memDistillReady(outputPath)) === true;
      } catch {
        // A failed check counts as not ready yet.
      }
      if (bag.disposed) return;
      if (ready) {
        try {
          await steps.collect(outputPath, conversation);
        } catch (error) {
          if (!bag.disposed) steps.collectFailed(error);
        }
        return;
      }
    }
    steps.timedOut();
  }

  /** Waits `ms`; resolves false at once when the modal closes meanwhile. */
  function pause(ms: number): Promise<boolean> {
    return new Promise((resolve) => {
      if (bag.disposed) {
        resolve(false);
        return;
      }
      const stop = bag.add(
        disposable(() => {
          clearTimeout(timer);
          resolve(false);
        }),
      );
      const timer = setTimeout(() => {
        // Resolving first keeps the disposable's own resolve(false) from counting.
        resolve(true);
        stop.dispose();
      }, ms);
    });
  }

  async function distillLatest(): Promise<void> {
    if (!distillButton) return;
    distillButton.disabled = true;
    await runDistill({
      noConversation: () => setStatus(t('memory.status.noClaudeSession')),
      launching: () => setStatus(t('memory.status.distillLaunching')),
      started: (segments) => setStatus(t('memory.status.distilling', { count: segments })),
      collect: async (outputPath, conversation) => {
        const inserted = await backend.memDistillCollect(outputPath, project as string, conversation.uuid);
        if (bag.disposed) return;
        setStatus(t('memory.status.distilled', { count: typeof inserted === 'number' ? inserted : 0 }));
        void refreshPending();
        showTab('validate');
      },
      collectFailed: (error) => setStatus(t('memory.status.collectFailed', { error: translateError(error) })),
      timedOut: () => setStatus(t('memory.status.distillTimeout')),
      failed: (error) => setStatus(t('memory.status.distillFailed', { error: translateError(error) })),
    });
    distillButton.disabled = false;
  }

  // ---- Opening ----

  if (project && ref) {
    void (async () => {
      backend.projectMemoryEnsure(ref).catch((error: unknown) => console.error('project_memory_ensure', error));
      setStatus(t('memory.status.indexing'));
      try {
        const report = await backend.memIngestProject(project);
        if (bag.disposed) return;
        setStatus(
          t('memory.status.indexed', {
            ingested: count(report, 'sessionsIngested'),
            found: count(report, 'transcriptsFound'),
            chunks: count(report, 'chunks'),
            detail: ingestDetail(report),
          }),
        );
      } catch (error) {
        console.error('mem_ingest_project', error);
      }
      if (bag.disposed) return;
      ready = true;
      void refreshPending();
      showTab('search');
    })();
  }

  return { close, closed };

  function tabButton(name: string, iconName: string, labelHtml: string, id?: string, disabled = false): string {
    return (
      `<button type="button" class="memory-tab" data-tab="${name}"${id ? ` id="${id}"` : ''}${disabled ? ' disabled' : ''}>` +
      `${icon(iconName, 13)}<span>${labelHtml}</span></button>`
    );
  }
}
