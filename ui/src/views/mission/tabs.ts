// The tabs of Mission Control besides the wall: the queue of prompts waiting for a human (with
// its keyboard answers and the options modal), the rules with their editor, the audit log and
// the advanced settings. They draw from the page's shared state (types.ts).

import { escapeHtml, type api as pageApi } from '../../shared/api.ts';
import { emit } from '../../shared/bus.ts';
import type { ProjectsShell } from '../../shared/frame.ts';
import { currentLocale, translate, translateError } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { bindLanguagePicker, renderLanguagePicker } from '../../shared/language-picker.ts';
import type { Disposable } from '../../shared/lifetime.ts';
import { updateSettings } from '../../shared/settings-writes.ts';
import {
  auditSourceKey,
  DEFAULT_REMEMBER,
  displayName,
  isPromptChanged,
  learnedNothingKey,
  matcherKey,
  PROVIDERS,
  providerName,
  QUIESCENCE_MAX_MS,
  QUIESCENCE_MIN_MS,
  queueSelection,
  readAudit,
  readList,
  readQuiescence,
  type QueueItem,
  type RememberOpts,
  type ResolveAction,
} from './model.ts';
import type { Notice } from './notice.ts';
import { MC_LANGUAGE_SELECT_ID, type MissionHooks, type MissionState, type TabName } from './types.ts';

/** What the tabs need of the page. */
export interface TabsHost {
  state: MissionState;
  api: typeof pageApi;
  body: HTMLElement;
  getShell: () => ProjectsShell | null;
  hooks: MissionHooks;
  mountAgent(host: HTMLElement, project: string, agentId: string, focus: boolean): boolean;
  unmountAgent(): void;
  isCurrent(tab: TabName): boolean;
  goTo(tab: TabName): void;
  hide(): void;
  reloadQueue(): Promise<void>;
  reloadPolicies(): Promise<void>;
  reloadSettings(): Promise<void>;
  reloadSchedules(): Promise<void>;
  /** Where the queue tells what came of an answer. */
  notice: Pick<Notice, 'show' | 'clear'>;
}

/** The tabs' operations. */
export interface Tabs extends Disposable {
  draw(tab: TabName): void;
  /** An "mc:audit" entry: put in front of the list, redrawn when the audit tab is shown. */
  handleAudit(payload: unknown): void;
  /** A key of the queue tab; true when it answered or moved the selection. */
  handleQueueKey(key: string): boolean;
}

const LEVELS = ['human', 'allowlist', 'broad'] as const;

/** Builds the tabs over the page's state. */
export function createTabs(host: TabsHost): Tabs {
  const { state, api, body } = host;
  let queueAgent: string | null = null;
  // The agent whose prompt changed under an answer: its new prompt, queued a tick later, is
  // selected when it arrives, unless the user picked another card meanwhile.
  let awaitedAgent: string | null = null;
  // The open options modal and the item it answers: it closes once that item leaves the queue,
  // so that its choice buttons cannot type into an agent no longer at that prompt.
  let options: { itemId: string; close(): void } | null = null;
  let unbindPicker: () => void = () => {};
  let auditGeneration = 0;

  const t = (key: string, params?: Record<string, unknown>) => escapeHtml(translate(key, params));
  const isBusy = new Set<string>();

  // ---- Queue --------------------------------------------------------------------------
  function selectedItem(): QueueItem | null {
    const index = queueSelection(state.queue.items, queueAgent, state.queueIndex);
    return index < 0 ? null : (state.queue.items[index] ?? null);
  }

  function ensureQueueLayout(): { list: HTMLElement; term: HTMLElement } {
    let root = body.querySelector<HTMLElement>(':scope > .mc-queue');
    if (!root) {
      body.innerHTML = '';
      root = body.appendChild(document.createElement('div'));
      root.className = 'mc-queue';
      root.innerHTML = `<div class="mc-queue-list"></div><div class="mc-queue-term mc-termhost"></div>`;
      root.addEventListener('click', (event) => void handleQueueClick(event));
    }
    return { list: root.querySelector('.mc-queue-list') as HTMLElement, term: root.querySelector('.mc-queue-term') as HTMLElement };
  }

  function drawQueue(focusTerminal = false): void {
    const items = state.queue.items;
    if (options && !items.some((item) => item.item_id === options?.itemId)) options.close();
    if (items.length === 0) {
      host.unmountAgent();
      queueAgent = null;
      body.innerHTML = `<div class="mc-empty mc-queue-empty">${icon('circle-check', 18)}<span>${t('mc.queue.empty')}</span></div>`;
      return;
    }
    if (awaitedAgent !== null && items.some((item) => item.agent_id === awaitedAgent)) {
      queueAgent = awaitedAgent;
      awaitedAgent = null;
    }
    const index = queueSelection(items, queueAgent, state.queueIndex);
    state.queueIndex = index;
    const selected = items[index]!;
    queueAgent = selected.agent_id;
    const { list, term } = ensureQueueLayout();
    const workers = new Set(state.workers.map((worker) => worker.id));
    list.innerHTML = items.map((item, position) => cardHtml(item, position === index, workers.has(item.agent_id))).join('');
    list.querySelector('.mc-card.selected')?.scrollIntoView?.({ block: 'nearest' });
    if (!host.mountAgent(term, selected.project, selected.agent_id, focusTerminal)) {
      term.innerHTML = `<div class="mc-nolive">${t('mc.queue.noLiveCli')}</div>`;
    } else term.querySelector('.mc-nolive')?.remove();
  }

  function cardHtml(item: QueueItem, selected: boolean, worker: boolean): string {
    const confirmation = item.confirmation;
    const choices = confirmation.choices
      .map(
        (choice) =>
          `<button type="button" class="mc-choice" data-q="inject" data-key="${escapeHtml(choice.key)}" title="${t('mc.queue.choiceTitle')}">${escapeHtml(`${choice.key}. ${choice.label}`)}</button>`,
      )
      .join('');
    const key = (act: string, letter: string, label: string, extra = '') =>
      `<button type="button" class="mc-answer" data-q="${act}"${extra}><kbd>${letter}</kbd> ${t(label)}</button>`;
    return (
      `<div class="mc-card${selected ? ' selected' : ''}${item.deny_flagged ? ' denied' : ''}" data-item="${escapeHtml(item.item_id)}">` +
      (item.deny_flagged ? `<div class="mc-deny-banner">${icon('alert', 13)}${t('mc.queue.denyBanner')}</div>` : '') +
      `<div class="mc-card-head"><span class="mc-dot provider-${escapeHtml(item.provider)}"></span>` +
      `<b>${escapeHtml(displayName(item.project))}</b><span class="mc-muted">${escapeHtml(providerName(item.provider))}</span></div>` +
      `<div class="mc-card-action" dir="auto">${escapeHtml(confirmation.action_summary)}</div>` +
      `<pre class="mc-card-excerpt" dir="auto">${escapeHtml(confirmation.prompt_excerpt)}</pre>` +
      `<div class="mc-choices">${choices}</div><div class="mc-answers">` +
      key('approve', 'y', 'mc.queue.kApprove') +
      key('reject', 'n', 'mc.queue.kReject') +
      key('remember', 'a', 'mc.queue.kRemember') +
      (worker ? `<button type="button" class="mc-answer" data-q="batch" title="${t('mc.queue.rememberLotTitle')}">${t('mc.queue.rememberLot')}</button>` : '') +
      key('options', 'o', 'mc.queue.kOptions') +
      `<span class="mc-hint"><kbd>↑↓</kbd> ${t('mc.queue.kNav')}</span></div></div>`
    );
  }

  async function handleQueueClick(event: MouseEvent): Promise<void> {
    const element = event.target as HTMLElement;
    const card = element.closest<HTMLElement>('.mc-card');
    if (!card) return;
    const item = state.queue.items.find((candidate) => candidate.item_id === card.dataset.item);
    if (!item) return;
    state.queueIndex = state.queue.items.indexOf(item);
    queueAgent = item.agent_id;
    awaitedAgent = null;
    const act = element.closest<HTMLElement>('[data-q]')?.dataset.q;
    if (!act) return drawQueue(true);
    drawQueue(false);
    await answer(item, act, element.closest<HTMLElement>('[data-key]')?.dataset.key ?? '');
  }

  /** Sends the answer; the notice tells a remember that learned nothing, or why the answer
   *  failed. True when it was typed. */
  async function resolve(item: QueueItem, action: ResolveAction): Promise<boolean> {
    // One answer per item at a time: a double key press must not send the key twice.
    if (isBusy.has(item.item_id)) return false;
    isBusy.add(item.item_id);
    host.notice.clear();
    try {
      const learned = learnedNothingKey(await api.mcResolve(item.item_id, action as { kind: string; opts?: Record<string, unknown> }));
      if (learned) host.notice.show(learned);
      return true;
    } catch (error) {
      if (isPromptChanged(error)) {
        // Nothing was typed; the engine queues the prompt now on screen, which the queue shows.
        host.notice.show('mc.queue.promptChanged');
        awaitedAgent = item.agent_id;
        await host.reloadQueue();
      } else host.notice.show('mc.queue.answerFailed', { error: translateError(error) });
      return false;
    } finally {
      isBusy.delete(item.item_id);
    }
  }

  async function inject(item: QueueItem, keys: string): Promise<boolean> {
    try {
      await api.mcInject(item.agent_id, keys);
    } catch (error) {
      console.error('mc_inject', error);
      return false;
    }
    await host.reloadQueue();
    return true;
  }

  async function answer(item: QueueItem, act: string, key: string): Promise<void> {
    switch (act) {
      case 'inject':
        await inject(item, key);
        break;
      case 'approve':
        await resolve(item, { kind: 'approve' });
        break;
      case 'reject':
        await resolve(item, { kind: 'reject' });
        break;
      case 'remember':
        await resolve(item, { kind: 'approve_remember', opts: { ...DEFAULT_REMEMBER } });
        break;
      case 'batch':
        if (await resolve(item, { kind: 'approve_remember_campaign' })) await host.reloadQueue();
        break;
      case 'options':
        openOptions(item);
        break;
    }
  }

  function handleQueueKey(key: string): boolean {
    const item = selectedItem();
    if (!item) return false;
    const acts: Record<string, string> = { y: 'approve', Enter: 'approve', n: 'reject', a: 'remember', o: 'options' };
    const act = acts[key];
    if (act) {
      void answer(item, act, '');
      return true;
    }
    if (key === 'ArrowDown' || key === 'ArrowUp') {
      const count = state.queue.items.length;
      const index = state.queue.items.indexOf(item);
      state.queueIndex = key === 'ArrowDown' ? Math.min(count - 1, index + 1) : Math.max(0, index - 1);
      queueAgent = state.queue.items[state.queueIndex]?.agent_id ?? null;
      awaitedAgent = null;
      drawQueue(false);
      return true;
    }
    return false;
  }

  function openOptions(item: QueueItem): void {
    const overlay = document.body.appendChild(document.createElement('div'));
    overlay.className = 'modal-overlay';
    const choices = item.confirmation.choices
      .map((choice) => `<button type="button" class="mc-choice" data-key="${escapeHtml(choice.key)}">${escapeHtml(`${choice.key}. ${choice.label}`)}</button>`)
      .join('');
    overlay.innerHTML =
      `<div class="modal mc-options"><div class="modal-title" dir="auto">${t('mc.options.title', { action: item.confirmation.action_summary })}</div>` +
      `<div class="mc-field"><span class="field-label">${t('mc.options.rememberFor')}</span>` +
      `<label><input type="radio" name="mc-opt-scope" value="project" checked> ${t('mc.options.thisProject')}</label>` +
      `<label><input type="radio" name="mc-opt-scope" value="all"> ${t('mc.options.allProjects')}</label></div>` +
      `<div class="mc-field"><span class="field-label">${t('mc.options.generalize')}</span>` +
      `<label><input type="radio" name="mc-opt-gen" value="prefix" checked> ${t('mc.options.genPrefix')}</label>` +
      `<label><input type="radio" name="mc-opt-gen" value="exact"> ${t('mc.options.genExact')}</label></div>` +
      `<label class="mc-toggle"><input type="checkbox" class="mc-opt-provider" checked> ${t('mc.options.limitTo', { provider: providerName(item.provider) })}</label>` +
      (choices ? `<div class="mc-field"><span class="field-label">${t('mc.options.injectChoice')}</span><div class="mc-choices">${choices}</div></div>` : '') +
      `<div class="modal-actions"><button type="button" class="btn btn-secondary" data-act="cancel">${t('common.cancel')}</button>` +
      `<button type="button" class="btn btn-danger" data-act="reject">${t('mc.options.rejectRemember')}</button>` +
      `<button type="button" class="btn btn-primary" data-act="approve">${t('mc.options.approveRemember')}</button></div></div>`;
    options?.close();
    const opened = {
      itemId: item.item_id,
      close: () => {
        overlay.remove();
        if (options === opened) options = null;
      },
    };
    options = opened;
    const close = opened.close;
    overlay.addEventListener('mousedown', (event) => {
      if (event.target === overlay) close();
    });
    overlay.addEventListener('click', (event) => {
      const element = event.target as HTMLElement;
      const choice = element.closest<HTMLElement>('[data-key]');
      const act = element.closest<HTMLElement>('[data-act]')?.dataset.act;
      if (choice) {
        void inject(item, choice.dataset.key ?? '').then((done) => done && close());
        return;
      }
      if (act === 'cancel') return close();
      if (act !== 'approve' && act !== 'reject') return;
      const opts: RememberOpts = {
        global: (overlay.querySelector('input[name="mc-opt-scope"]:checked') as HTMLInputElement | null)?.value === 'all',
        generalize: (overlay.querySelector('input[name="mc-opt-gen"]:checked') as HTMLInputElement | null)?.value ?? 'prefix',
        provider_scoped: (overlay.querySelector('.mc-opt-provider') as HTMLInputElement).checked,
      };
      const kind = act === 'approve' ? 'approve_remember' : 'reject_remember';
      // A failed remember leaves the modal open: the user sees nothing was decided.
      void resolve(item, { kind, opts }).then((done) => done && close());
    });
    overlay.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') close();
    });
    (overlay.querySelector('[data-act="approve"]') as HTMLElement).focus();
  }

  // ---- Rules --------------------------------------------------------------------------
  function drawRules(): void {
    const groups: { heading: string; rows: string[] }[] = [];
    for (const policy of state.policies) {
      const heading = policy.scope.kind === 'project' ? displayName(policy.scope.path) : translate('mc.rules.global');
      let group = groups.find((candidate) => candidate.heading === heading);
      if (!group) groups.push((group = { heading, rows: [] }));
      group.rows.push(
        `<div class="mc-rule effect-${escapeHtml(policy.effect)}" data-policy="${escapeHtml(policy.id)}">` +
          `<input type="checkbox" class="mc-rule-enabled" title="${t('mc.rules.toggleTitle')}"${policy.enabled ? ' checked' : ''}>` +
          `<span class="mc-rule-effect">${escapeHtml(policy.effect)}</span>` +
          `<span class="mc-rule-provider">${escapeHtml(policy.provider ?? translate('mc.rules.allProviders'))}</span>` +
          `<span class="mc-rule-matcher" dir="auto">${t(matcherKey(policy.matcher.type), { value: policy.matcher.value })}</span>` +
          (policy.origin === 'learned_from_triage' ? `<span class="mc-tag">${t('mc.rules.learned')}</span>` : '') +
          `<button type="button" class="mc-icon-btn" data-rule="delete" title="${t('common.delete')}">${icon('trash', 13)}</button></div>`,
      );
    }
    const list =
      groups.length === 0
        ? `<div class="mc-empty-block"><b>${t('mc.rules.emptyTitle')}</b><p>${t('mc.rules.emptyBody')}</p></div>`
        : groups.map((group) => `<div class="mc-rule-group"><h3>${escapeHtml(group.heading)}</h3>${group.rows.join('')}</div>`).join('');
    body.innerHTML =
      `<div class="mc-scroll mc-rules"><div class="mc-intro">${icon('shield', 18)}<div><b>${t('mc.rules.introTitle')}</b><p>${t('mc.rules.intro')}</p>` +
      `<button type="button" class="mc-link" data-rule="level">${t('mc.rules.gotoLevel')}</button></div></div>` +
      `<div class="mc-rules-bar"><button type="button" class="btn btn-primary" data-rule="new">+ ${t('mc.rules.newRule')}</button>` +
      `<span class="mc-muted">${t('mc.rules.whatIsRule')}</span></div>${list}` +
      `<p class="mc-note">${t('mc.rules.denyNote')}</p></div>`;
    const root = body.firstElementChild as HTMLElement;
    root.addEventListener('click', (event) => void handleRulesClick(event));
    root.addEventListener('change', (event) => void handleRuleToggle(event));
  }

  async function handleRulesClick(event: MouseEvent): Promise<void> {
    const element = (event.target as HTMLElement).closest<HTMLElement>('[data-rule]');
    if (!element) return;
    const act = element.dataset.rule;
    if (act === 'level') return host.goTo('settings');
    if (act === 'new') return openRuleEditor();
    if (act === 'delete') {
      const id = element.closest<HTMLElement>('[data-policy]')?.dataset.policy ?? '';
      try {
        await api.mcDeletePolicy(id);
      } catch (error) {
        console.error('mc_delete_policy', error);
        return;
      }
      await host.reloadPolicies();
      if (host.isCurrent('rules')) drawRules();
    }
  }

  async function handleRuleToggle(event: Event): Promise<void> {
    const box = event.target as HTMLInputElement;
    if (!box.classList.contains('mc-rule-enabled')) return;
    const id = box.closest<HTMLElement>('[data-policy]')?.dataset.policy;
    const policy = state.policies.find((candidate) => candidate.id === id);
    if (!policy) return;
    policy.enabled = box.checked;
    await api.mcUpsertPolicy(policy).catch((error: unknown) => console.error('mc_upsert_policy', error));
  }

  function openRuleEditor(): void {
    const overlay = document.body.appendChild(document.createElement('div'));
    overlay.className = 'modal-overlay';
    const option = (value: string, label: string) => `<option value="${escapeHtml(value)}">${escapeHtml(label)}</option>`;
    overlay.innerHTML =
      `<div class="modal mc-rule-editor"><div class="modal-title">${t('mc.rules.newRule')}</div>` +
      `<label class="mc-field"><span class="field-label">${t('mc.rules.effect')}</span><select class="field-input" data-f="effect">` +
      option('allow', translate('mc.rules.allow')) + option('deny', translate('mc.rules.deny')) + `</select></label>` +
      `<label class="mc-field"><span class="field-label">${t('mc.rules.scope')}</span><select class="field-input" data-f="scope">` +
      option('global', translate('mc.rules.scopeGlobal')) + `</select></label>` +
      `<label class="mc-field"><span class="field-label">${t('mc.rules.provider')}</span><select class="field-input" data-f="provider">` +
      option('', translate('mc.rules.allProviders')) + PROVIDERS.map(([id, name]) => option(id, name)).join('') + `</select></label>` +
      `<label class="mc-field"><span class="field-label">${t('mc.rules.matchType')}</span><select class="field-input" data-f="type">` +
      option('action_prefix', translate('mc.rules.type.prefix')) +
      option('action_exact', translate('mc.rules.type.exact')) +
      option('command_regex', translate('mc.rules.type.regex')) +
      option('path_glob', translate('mc.rules.type.glob')) + `</select></label>` +
      `<label class="mc-field"><span class="field-label">${t('mc.rules.value')}</span>` +
      `<input class="field-input" data-f="value" placeholder="${t('mc.rules.valuePlaceholder')}"></label>` +
      `<div class="modal-actions"><button type="button" class="btn btn-secondary" data-act="cancel">${t('common.cancel')}</button>` +
      `<button type="button" class="btn btn-primary" data-act="create">${t('common.create')}</button></div></div>`;
    const field = (name: string) => overlay.querySelector(`[data-f="${name}"]`) as HTMLInputElement | HTMLSelectElement;
    const close = () => overlay.remove();
    overlay.addEventListener('mousedown', (event) => {
      if (event.target === overlay) close();
    });
    overlay.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') close();
    });
    overlay.addEventListener('click', (event) => {
      const act = (event.target as HTMLElement).closest<HTMLElement>('[data-act]')?.dataset.act;
      if (act === 'cancel') return close();
      if (act !== 'create') return;
      const value = field('value').value.trim();
      if (value === '') return;
      const now = Date.now();
      const policy = {
        id: `p${now}`,
        scope: { kind: 'global' },
        provider: field('provider').value || null,
        matcher: { type: field('type').value, value },
        effect: field('effect').value,
        created_at: now,
        origin: 'user',
        enabled: true,
      };
      void (async () => {
        try {
          await api.mcUpsertPolicy(policy);
        } catch (error) {
          console.error('mc_upsert_policy', error);
          return;
        }
        await host.reloadPolicies();
        close();
        if (host.isCurrent('rules')) drawRules();
      })();
    });
    (field('value') as HTMLInputElement).focus();
  }

  // ---- Audit --------------------------------------------------------------------------
  function drawAuditTable(): void {
    const table = body.querySelector('.mc-audit-rows');
    if (!table) return;
    const time = (ts: number) => {
      const date = new Date(ts);
      return Number.isFinite(date.getTime()) ? date.toLocaleTimeString(currentLocale()) : '';
    };
    table.innerHTML =
      state.audit.length === 0
        ? `<tr><td colspan="7" class="mc-muted">${t('mc.audit.empty')}</td></tr>`
        : state.audit
            .map((entry) => {
              const key = auditSourceKey(entry.source);
              const rowClass = entry.source.startsWith('rule') ? 'src-rule' : `src-${entry.source.replace(/[^a-z0-9-]/gi, '-')}`;
              return (
                `<tr class="${escapeHtml(rowClass)}"><td>${escapeHtml(time(entry.ts))}</td><td>${escapeHtml(displayName(entry.project))}</td>` +
                `<td><span class="mc-dot provider-${escapeHtml(entry.provider)}"></span>${escapeHtml(entry.provider)}</td>` +
                `<td class="mc-audit-action" dir="auto">${escapeHtml(entry.action_summary)}</td>` +
                `<td class="decision-${escapeHtml(entry.decision)}">${escapeHtml(entry.decision)}</td>` +
                `<td title="${escapeHtml(entry.source)}">${escapeHtml(key ? translate(key) : entry.source)}</td>` +
                `<td><code>${escapeHtml(JSON.stringify(entry.keystroke_sent ?? '').slice(1, -1))}</code></td></tr>`
              );
            })
            .join('');
  }

  function drawAudit(): void {
    body.innerHTML =
      `<div class="mc-scroll mc-audit"><button type="button" class="mc-link" data-audit="back">${icon('arrow-left', 12)} ${t('mc.audit.back')}</button>` +
      `<div class="mc-intro">${icon('history', 18)}<div><b>${t('mc.audit.title')}</b><p>${t('mc.audit.subtitle')}</p></div></div>` +
      `<table class="mc-audit-table"><thead><tr>${['time', 'project', 'agent', 'action', 'decision', 'source', 'keystroke']
        .map((column) => `<th>${t(`mc.audit.${column}`)}</th>`)
        .join('')}</tr></thead><tbody class="mc-audit-rows"></tbody></table><p class="mc-note">${t('mc.audit.note')}</p></div>`;
    (body.firstElementChild as HTMLElement).addEventListener('click', (event) => {
      if ((event.target as HTMLElement).closest('[data-audit="back"]')) host.goTo('settings');
    });
    drawAuditTable();
    const generation = ++auditGeneration;
    void api
      .mcListAudit({ limit: 300 })
      .then((answer) => {
        if (generation !== auditGeneration) return;
        state.audit = readList(answer).flatMap((value) => {
          const entry = readAudit(value);
          return entry ? [entry] : [];
        });
        if (host.isCurrent('audit')) drawAuditTable();
      })
      .catch((error: unknown) => console.error('mc_list_audit', error));
  }

  function handleAudit(payload: unknown): void {
    const entry = readAudit(payload);
    if (!entry) return;
    state.audit.unshift(entry);
    if (host.isCurrent('audit')) drawAuditTable();
  }

  // ---- Advanced settings --------------------------------------------------------------
  const mcBlock = (): Record<string, unknown> => {
    const block = state.settings?.mc;
    return block && typeof block === 'object' ? (block as Record<string, unknown>) : {};
  };

  /** Saves one member of the mc block over fresh settings, and mirrors it in the copy. A
   *  refused save puts the copy back to the stored value and rejects with the refusal. */
  async function saveMcMember(member: string, value: unknown): Promise<void> {
    const copy = mcBlock();
    const stored = copy[member];
    copy[member] = value;
    try {
      await updateSettings((fresh) => {
        const block = fresh.mc && typeof fresh.mc === 'object' ? (fresh.mc as Record<string, unknown>) : {};
        return { ...fresh, mc: { ...block, [member]: value } };
      });
    } catch (error) {
      // Unless a later change already replaced it.
      if (copy[member] === value) copy[member] = stored;
      throw error;
    }
  }

  const logSaveFailure = (error: unknown) => console.error('save_settings', error);

  /** Saves the quiet time typed in `input`, or shows why it is not saved; either way the field
   *  ends showing the stored value. */
  async function saveQuiescence(input: HTMLInputElement): Promise<void> {
    const refusal = body.querySelector<HTMLElement>('[data-error="quiescence_ms"]');
    const showRefusal = (text: string) => {
      if (!refusal) return;
      refusal.textContent = text;
      refusal.hidden = text === '';
    };
    const value = readQuiescence(input.value);
    if (value === null) {
      showRefusal(translate('mc.settings.quiescenceRange', { min: QUIESCENCE_MIN_MS, max: QUIESCENCE_MAX_MS }));
      input.value = String(mcBlock().quiescence_ms ?? 800);
      return;
    }
    showRefusal('');
    input.value = String(value);
    try {
      await saveMcMember('quiescence_ms', value);
    } catch (error) {
      showRefusal(translate('mc.settings.notSaved', { error: translateError(error) }));
      input.value = String(mcBlock().quiescence_ms ?? 800);
    }
  }

  function drawSettings(): void {
    unbindPicker();
    unbindPicker = () => {};
    if (!state.settings) {
      body.innerHTML = `<div class="mc-empty">${t('common.loading')}</div>`;
      return;
    }
    const mc = mcBlock();
    const level = typeof mc.auto_level === 'string' ? mc.auto_level : 'allowlist';
    const overrides = (mc.project_overrides && typeof mc.project_overrides === 'object' ? mc.project_overrides : {}) as Record<string, unknown>;
    const projects: string[] = [];
    for (const agent of state.agents.values()) if (!projects.includes(agent.project)) projects.push(agent.project);
    const levelCards = LEVELS.map(
      (name) =>
        `<button type="button" class="mc-level${name === level ? ' selected' : ''}${name === 'broad' ? ' danger' : ''}" data-level="${name}">` +
        `<b>${name === 'broad' ? icon('alert', 13) : ''}${t(`mc.level.${name}.label`)}</b><span>${t(`mc.level.${name}.help`)}</span>` +
        `<span class="mc-muted">${t(`mc.level.${name}.example`)}</span></button>`,
    ).join('');
    const overrideRows =
      projects.length === 0
        ? `<p class="mc-muted">${t('mc.settings.noProjects')}</p>`
        : projects
            .map((project) => {
              const current = typeof overrides[project] === 'string' ? (overrides[project] as string) : '';
              const options = ['', ...LEVELS]
                .map((value) => `<option value="${value}"${value === current ? ' selected' : ''}>${t(value ? `mc.level.${value}.label` : 'mc.settings.globalLevel')}</option>`)
                .join('');
              return `<label class="mc-override"><span title="${escapeHtml(project)}">${escapeHtml(displayName(project))}</span><select class="field-input" data-override="${escapeHtml(project)}">${options}</select></label>`;
            })
            .join('');
    const toggle = (member: string, label: string, help = '', danger = false) =>
      `<label class="mc-toggle${danger ? ' danger' : ''}"><input type="checkbox" data-member="${member}"${mc[member] === true ? ' checked' : ''}> <span>${t(label)}</span></label>` +
      (help ? `<div class="mc-help">${t(help)}</div>` : '');
    const section = (title: string, help: string, content: string) =>
      `<section class="mc-set"><h3>${t(title)}</h3>${help ? `<p class="mc-help">${t(help)}</p>` : ''}${content}</section>`;
    const heartbeat = host.hooks.openHeartbeatSettings;
    body.innerHTML =
      `<div class="mc-scroll mc-settings"><div class="mc-intro">${icon('settings', 18)}<div><b>${t('mc.settings.introTitle')}</b><p>${t('mc.settings.intro')}</p></div></div>` +
      section('mc.settings.autoLevel', 'mc.settings.autoLevelHelp', `<div class="mc-levels">${levelCards}</div>`) +
      section('mc.settings.override', 'mc.settings.overrideHelp', overrideRows) +
      section(
        'mc.settings.guards',
        'mc.settings.guardsHelp',
        toggle('auto_deny_hard', 'mc.settings.autoDeny', 'mc.settings.autoDenyHelp') +
          `<label class="mc-field"><span class="field-label">${t('mc.settings.quiescence')}</span>` +
          `<input class="field-input" type="number" data-field="quiescence_ms" min="${QUIESCENCE_MIN_MS}" max="${QUIESCENCE_MAX_MS}" ` +
          `value="${escapeHtml(String(mc.quiescence_ms ?? 800))}"></label>` +
          `<div class="mc-field-error" role="alert" data-error="quiescence_ms" hidden></div>` +
          `<div class="mc-help">${t('mc.settings.quiescenceHelp')}</div>`,
      ) +
      // The recurring tasks' own settings live in their modal; this section only opens it.
      section(
        'hb.settings.title',
        'hb.settings.quotaNote',
        `<button type="button" class="btn btn-secondary mc-hb-settings" data-act="hb-settings"${heartbeat ? '' : ' disabled'}>${t('hb.settings.open')}</button>`,
      ) +
      section('mc.settings.notifications', 'mc.settings.notificationsHelp', toggle('notify_os', 'mc.settings.notifyOs') + toggle('notify_badge', 'mc.settings.notifyBadge')) +
      section(
        'mc.settings.ergonomics',
        'mc.settings.ergonomicsHelp',
        `<label class="mc-field"><span class="field-label">${t('mc.settings.hotkey')}</span><input class="field-input" data-field="hotkey" placeholder="ctrl+m" value="${escapeHtml(String(mc.hotkey ?? 'ctrl+m'))}"></label>` +
          `<label class="mc-field"><span class="field-label">${t('mc.settings.closeTabHotkey')}</span><input class="field-input" data-field="close_tab_hotkey" placeholder="ctrl+w" value="${escapeHtml(String(mc.close_tab_hotkey ?? 'ctrl+w'))}"></label>` +
          renderLanguagePicker(MC_LANGUAGE_SELECT_ID) +
          `<label class="mc-toggle danger"><input type="checkbox" data-act="kill"${mc.kill_switch === true ? ' checked' : ''}> <span>${t('mc.settings.killSwitch')}</span></label>` +
          `<div class="mc-help">${t('mc.settings.killSwitchHelp')}</div>`,
      ) +
      section('mc.settings.audit', 'mc.settings.auditHelp', `<button type="button" class="btn btn-secondary" data-act="audit">${icon('history', 13)} ${t('mc.audit.open')}</button>`) +
      `</div>`;
    const root = body.firstElementChild as HTMLElement;
    unbindPicker = bindLanguagePicker(root, MC_LANGUAGE_SELECT_ID);
    root.addEventListener('click', (event) => void handleSettingsClick(event));
    root.addEventListener('change', (event) => void handleSettingsChange(event));
  }

  async function handleSettingsClick(event: MouseEvent): Promise<void> {
    const element = event.target as HTMLElement;
    const card = element.closest<HTMLElement>('[data-level]');
    const act = element.closest<HTMLElement>('[data-act]')?.dataset.act;
    if (card) {
      try {
        await api.mcSetAutoLevel(card.dataset.level ?? 'allowlist', null);
      } catch (error) {
        console.error('mc_set_auto_level', error);
        return;
      }
      await host.reloadSettings();
      if (host.isCurrent('settings')) drawSettings();
    } else if (act === 'audit') host.goTo('audit');
    else if (act === 'hb-settings') {
      host.hooks.openHeartbeatSettings?.(() => {
        void host.reloadSettings().then(() => host.reloadSchedules());
      });
    }
  }

  async function handleSettingsChange(event: Event): Promise<void> {
    const element = event.target as HTMLInputElement | HTMLSelectElement;
    const override = element.dataset.override;
    if (override !== undefined) {
      try {
        await api.mcSetAutoLevel(element.value, override);
      } catch (error) {
        console.error('mc_set_auto_level', error);
        return;
      }
      await host.reloadSettings();
      return;
    }
    if (element.dataset.act === 'kill') {
      const on = (element as HTMLInputElement).checked;
      try {
        await api.mcSetKillSwitch(on);
        mcBlock().kill_switch = on;
      } catch (error) {
        console.error('mc_set_kill_switch', error);
      }
      return;
    }
    const member = element.dataset.member;
    if (member) return saveMcMember(member, (element as HTMLInputElement).checked).catch(logSaveFailure);
    const field = element.dataset.field;
    if (field === 'quiescence_ms') return saveQuiescence(element as HTMLInputElement);
    if (field === 'hotkey' || field === 'close_tab_hotkey') {
      const value = element.value.trim() || (field === 'hotkey' ? 'ctrl+m' : 'ctrl+w');
      await saveMcMember(field, value).catch(logSaveFailure);
      emit(field === 'hotkey' ? 'mc:hotkey-changed' : 'mc:close-tab-hotkey-changed', value);
    }
  }

  // ---- Routing -------------------------------------------------------------------------
  function drawRouting(): void {
    body.innerHTML = '<div class="mc-scroll mc-routing"></div>';
    host.hooks.renderRoutingTab?.(body.firstElementChild as HTMLElement);
  }

  return {
    draw(tab) {
      if (tab !== 'settings') {
        unbindPicker();
        unbindPicker = () => {};
      }
      if (tab !== 'queue') {
        host.unmountAgent();
        awaitedAgent = null;
      }
      if (tab === 'queue') drawQueue();
      else if (tab === 'rules') drawRules();
      else if (tab === 'audit') drawAudit();
      else if (tab === 'settings') drawSettings();
      else if (tab === 'routing') drawRouting();
    },
    handleAudit,
    handleQueueKey,
    dispose() {
      unbindPicker();
      options?.close();
      host.unmountAgent();
    },
  };
}
