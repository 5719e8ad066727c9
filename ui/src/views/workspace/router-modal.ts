// The routed launch dialog of a project's agent pane: the user describes a task, the dialog shows
// which provider, model and level the router picks (asking the backend's verdict when the
// heuristic alone is unsure), lets the user tick more providers for second opinions, and
// launches them while noting how the user followed the proposal.

import '../../shared/routing.css';
import { api, escapeHtml, localTarget, type Target } from '../../shared/api.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { insertShortcutPhrase, shortcutCaption, shortcutsForProject, shortcutsProjectKey } from '../../shared/prompt-shortcuts.ts';
import { flagsText, readPreview, type DecisionView, type PreviewView } from '../../shared/routing-model.ts';
import { providerLabel } from './agent-panel.ts';

/** After the last keystroke: the pick without the backend verdict, then the one that may ask it. */
export const PICK_DELAY_MS = 200;
export const VERDICT_DELAY_MS = 900;
/** Shorter briefs never ask the backend verdict. */
export const VERDICT_MIN_CHARS = 15;

/** The backend's tier verdict. */
export interface TierVerdict {
  tier: string;
  requires: string[];
}

/** A verdict answer read; null for anything else (the service had none). */
export function readVerdict(answer: unknown): TierVerdict | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const value = answer as Record<string, unknown>;
  if (typeof value.tier !== 'string') return null;
  const requires = Array.isArray(value.requires) ? value.requires.filter((need): need is string => typeof need === 'string') : [];
  return { tier: value.tier, requires };
}

/** Whether the backend verdict may change the pick: the decision says so, or, when it does not
 *  tell, its tier came from the word heuristic. */
export function verdictUseful(decision: DecisionView): boolean {
  return typeof decision.llmUseful === 'boolean' ? decision.llmUseful : decision.source === 'heuristic';
}

/** The brief's length in characters (a character outside the basic plane counts once). */
export const briefLength = (brief: string): number => [...brief].length;

/** How a launch starts one agent. */
export interface RoutedStart {
  firstPrompt: string;
  firstSubmit: boolean;
  settingsOverride: Record<string, unknown> | null;
}

/** What the dialog needs from its pane. */
export interface RouterModalOptions {
  project: string;
  target?: Target;
  /** Starts one agent in the pane. */
  launch(provider: string, start: RoutedStart): void;
  /** Fills the attachment strip; the page's own by default (tests leave it out). */
  attachStrip?: (container: HTMLElement, textarea: HTMLTextAreaElement, target: Target) => void;
}

/** The open dialog. */
export interface RouterModal {
  close(): void;
}

const defaultAttachStrip = (container: HTMLElement, textarea: HTMLTextAreaElement, target: Target): void => {
  void import('../../shared/captures.ts')
    .then(({ createAttachmentStrip }) => {
      if (container.isConnected) createAttachmentStrip({ container, textarea, target });
    })
    .catch((error: unknown) => console.error('attachments', error));
};

const t = (key: string, params?: Record<string, unknown>): string => escapeHtml(translate(key, params));

/** Opens the dialog over the page. */
export function openRouterModal(options: RouterModalOptions): RouterModal {
  const { project } = options;
  const target = options.target ?? localTarget;
  const shortcuts = shortcutsForProject(shortcutsProjectKey(project, target));

  // The shown decision, what the router proposed, and what the launch will follow.
  let decision: { provider: string; overrides: Record<string, unknown> } | null = null;
  let proposed: string | null = null;
  let shownTier: string | undefined;
  let lastCandidates: string[] = [];
  let ticked: string[] = [];
  const verdicts = new Map<string, TierVerdict | null>();
  let request = 0;
  let pickTimer: ReturnType<typeof setTimeout> | null = null;
  let verdictTimer: ReturnType<typeof setTimeout> | null = null;
  let closed = false;

  const overlay = document.body.appendChild(document.createElement('div'));
  overlay.className = 'modal-overlay';
  overlay.innerHTML =
    '<div class="modal router-modal">' +
    `<div class="modal-title">${icon('sparkles', 15)} ${t('router.title')}</div>` +
    `<div class="router-sub muted">${t('router.sub')}</div>` +
    `<textarea class="modal-input router-brief" rows="5" spellcheck="false" placeholder="${t('router.placeholder')}"></textarea>` +
    (shortcuts.length
      ? `<div class="router-shortcuts"><span class="router-shortcuts-title">${t('shortcuts.title')}</span>${shortcuts
          .map((shortcut, index) => `<button type="button" class="mc-chip" data-shortcut="${index}">${escapeHtml(shortcutCaption(shortcut))}</button>`)
          .join('')}</div>`
      : '') +
    '<div class="router-attach"></div>' +
    '<div class="router-learned" hidden></div>' +
    '<div class="router-verdict"></div>' +
    `<label class="mc-toggle router-submit"><input type="checkbox" class="router-autosubmit" checked> <span>${t('mc.launch.autoSubmit')}</span></label>` +
    `<div class="modal-actions"><button type="button" class="btn btn-secondary" data-act="cancel">${t('common.cancel')}</button>` +
    `<button type="button" class="btn btn-primary" data-act="launch" disabled>${icon('rocket', 13)} ${t('router.launch')}</button></div></div>`;
  const brief = overlay.querySelector('.router-brief') as HTMLTextAreaElement;
  const learned = overlay.querySelector('.router-learned') as HTMLElement;
  const verdictArea = overlay.querySelector('.router-verdict') as HTMLElement;
  const autoSubmit = overlay.querySelector('.router-autosubmit') as HTMLInputElement;
  const launchButton = overlay.querySelector('[data-act="launch"]') as HTMLButtonElement;
  (options.attachStrip ?? defaultAttachStrip)(overlay.querySelector('.router-attach') as HTMLElement, brief, target);

  function cancelTimers(): void {
    if (pickTimer !== null) clearTimeout(pickTimer);
    if (verdictTimer !== null) clearTimeout(verdictTimer);
    pickTimer = verdictTimer = null;
  }

  function close(): void {
    if (closed) return;
    closed = true;
    cancelTimers();
    overlay.remove();
  }

  function clearDecision(messageKey: string): void {
    decision = null;
    launchButton.disabled = true;
    verdictArea.innerHTML = `<p class="muted router-note">${t(messageKey)}</p>`;
  }

  /** One refresh; `mayAskVerdict` lets it ask the backend for its tier verdict. */
  async function refresh(mayAskVerdict: boolean): Promise<void> {
    const text = brief.value.trim();
    const mine = ++request;
    const stale = (): boolean => closed || mine !== request;
    if (text === '') {
      clearDecision('router.awaitingBrief');
      return;
    }
    let pick: PreviewView | null = null;
    try {
      pick = readPreview(await api.routingPick({ project, brief: text }));
    } catch (error) {
      console.error('routingPick', error);
    }
    if (stale()) return;
    let verdict: TierVerdict | null = null;
    if (pick) {
      if (verdicts.has(text)) verdict = verdicts.get(text) ?? null;
      else if (mayAskVerdict && briefLength(text) >= VERDICT_MIN_CHARS && verdictUseful(pick.decision)) {
        // The decision shown so far stays, and stays launchable, while the service thinks.
        verdictArea.querySelector('.router-thinking')?.remove();
        verdictArea.insertAdjacentHTML('beforeend', `<p class="muted router-note router-thinking">${icon('loader', 13)} ${t('router.thinking')}</p>`);
        try {
          verdict = readVerdict(await api.routingLlmTier(text));
        } catch (error) {
          console.error('routingLlmTier', error);
          verdict = null;
        }
        // Kept even when a newer brief came meanwhile: the verdict is for this text, whenever
        // it comes back, and is never asked twice.
        verdicts.set(text, verdict);
        if (stale()) return;
      }
    }
    if (pick && verdict && verdict.tier !== pick.decision.tier) {
      try {
        const again = readPreview(await api.routingPick({ project, brief: text, tier: verdict.tier }));
        if (again) pick = again;
      } catch (error) {
        console.error('routingPick(llm)', error);
      }
      if (stale()) return;
    }
    if (!pick || !pick.decision.provider) {
      clearDecision('router.noCandidate');
      return;
    }
    proposed = pick.decision.provider;
    draw(pick, verdict);
  }

  function draw(pick: PreviewView, verdict: TierVerdict | null): void {
    const chosen = pick.decision;
    const provider = chosen.provider as string;
    const overrides = chosen.overrides && typeof chosen.overrides === 'object' ? chosen.overrides : {};
    decision = { provider, overrides };
    launchButton.disabled = false;
    if (Array.isArray(pick.candidates) && pick.candidates.length > 0) lastCandidates = [...pick.candidates];
    const candidates = lastCandidates;
    shownTier = chosen.tier;
    ticked = ticked.filter((id) => candidates.includes(id));
    if (ticked.length === 0) ticked = [provider];
    const model = typeof overrides.model === 'string' ? overrides.model : '';
    const tierText = chosen.tier ? translate(`router.level.${chosen.tier}`) : '—';
    const status =
      chosen.quotaStatus && chosen.quotaStatus !== 'ok'
        ? `<span class="rt-pill status-${escapeHtml(chosen.quotaStatus)}">${escapeHtml(chosen.quotaStatus)}</span>`
        : '';
    const why = translate(`router.why.${verdict ? 'llm' : (chosen.source ?? 'default')}`);
    const second =
      candidates.length >= 2
        ? `<div class="router-second" title="${t('router.secondTitle')}"><span class="router-second-title">${t('router.second')}</span>` +
          candidates
            .map(
              (id) =>
                `<label class="router-cand"><input type="checkbox" data-candidate="${escapeHtml(id)}"${ticked.includes(id) ? ' checked' : ''}> ${escapeHtml(providerLabel(id))}</label>`,
            )
            .join('') +
          '</div>'
        : '';
    const needs =
      verdict && verdict.requires.length > 0
        ? `<div class="router-needs">${t('router.needs')} ${verdict.requires
            .map((need) => `<span class="rt-pill router-need">${t(`router.need.${need}`)}</span>`)
            .join('')}</div>`
        : '';
    const flags = flagsText(overrides);
    verdictArea.innerHTML =
      `<div class="router-pickline"><b class="router-provider">${escapeHtml(providerLabel(provider))}</b>` +
      (model ? `<code class="router-model">${escapeHtml(model)}</code>` : '') +
      `<span class="rt-pill tier-${escapeHtml(chosen.tier ?? 'none')}">${escapeHtml(tierText)}</span>${status}</div>` +
      `<details class="router-details"><summary>${t('router.details')}</summary>` +
      `<div class="router-why">${escapeHtml(why)}</div>${second}${needs}` +
      (flags ? `<div class="rt-flags"><code>${escapeHtml(flags)}</code></div>` : '') +
      '</details>';
  }

  function schedule(): void {
    cancelTimers();
    pickTimer = setTimeout(() => {
      pickTimer = null;
      void refresh(false);
    }, PICK_DELAY_MS);
    verdictTimer = setTimeout(() => {
      verdictTimer = null;
      void refresh(true);
    }, VERDICT_DELAY_MS);
  }

  async function secondOpinion(provider: string, text: string, submit: boolean, tier: string | undefined): Promise<void> {
    let overrides: Record<string, unknown> | null = null;
    try {
      const input: { provider: string; brief: string; tier?: string } = { provider, brief: text };
      if (tier) input.tier = tier;
      const preview = readPreview(await api.routingPreview(input));
      const found = preview?.decision.overrides;
      if (found && typeof found === 'object') overrides = found;
    } catch (error) {
      console.error('routingPreview', error);
    }
    options.launch(provider, { firstPrompt: text, firstSubmit: submit, settingsOverride: overrides });
  }

  function launch(): void {
    if (!decision || launchButton.disabled) return;
    const shown = decision;
    const text = brief.value.trim();
    const submit = autoSubmit.checked;
    const main = ticked.includes(shown.provider) ? shown.provider : (ticked[0] ?? shown.provider);
    const others = ticked.filter((id) => id !== main);
    const tier = shownTier;
    close();
    const note = (kind: 'accepted' | 'forced' | 'second_opinion', provider: string, proposedBy: string | null): void => {
      const input: Parameters<typeof api.routingNoteOutcome>[0] = { project, kind, provider };
      if (proposedBy !== null) input.proposed = proposedBy;
      if (tier) input.tier = tier;
      api.routingNoteOutcome(input).catch(() => {});
    };
    note(proposed !== null && proposed !== main ? 'forced' : 'accepted', main, proposed);
    for (const other of others) note('second_opinion', other, main);
    options.launch(main, { firstPrompt: text, firstSubmit: submit, settingsOverride: main === shown.provider ? shown.overrides : null });
    for (const other of others) void secondOpinion(other, text, submit, tier);
  }

  async function loadLearned(): Promise<void> {
    let summary: unknown;
    try {
      summary = await api.routingOutcomeSummary(project);
    } catch {
      return;
    }
    if (closed || typeof summary !== 'object' || summary === null) return;
    const { observed, preferred } = summary as { observed?: unknown; preferred?: unknown };
    if (typeof observed !== 'number' || observed === 0) return;
    const names = Array.isArray(preferred) ? preferred.filter((id): id is string => typeof id === 'string').map(providerLabel) : [];
    learned.innerHTML =
      `${icon('history', 13)}<span>${t('router.learned', { count: observed })}` +
      (names.length ? ` — ${t('router.learnedPrefers')} ${escapeHtml(names.join(', '))}` : '') +
      `</span><button type="button" class="btn btn-secondary router-forget" data-act="forget">${t('router.forget')}</button>`;
    learned.hidden = false;
  }

  overlay.addEventListener('mousedown', (event) => {
    if (event.target === overlay) close();
  });
  overlay.addEventListener('click', (event) => {
    const element = event.target as HTMLElement;
    const act = element.closest<HTMLElement>('[data-act]')?.dataset.act;
    const shortcut = element.closest<HTMLElement>('[data-shortcut]')?.dataset.shortcut;
    if (act === 'cancel') close();
    else if (act === 'launch') launch();
    else if (act === 'forget') {
      learned.hidden = true;
      api.routingForgetOutcome(project).catch(() => {});
      void refresh(false);
    } else if (shortcut !== undefined) insertShortcutPhrase(brief, shortcuts[Number(shortcut)]?.text ?? '');
  });
  overlay.addEventListener('change', (event) => {
    const box = event.target as HTMLInputElement;
    const id = box.dataset.candidate;
    if (id === undefined) return;
    if (box.checked) {
      if (!ticked.includes(id)) ticked.push(id);
    } else if (ticked.length === 1 && ticked[0] === id) box.checked = true;
    else ticked = ticked.filter((other) => other !== id);
  });
  brief.addEventListener('input', schedule);
  brief.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      if (!launchButton.disabled) launch();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      close();
    }
  });

  brief.focus();
  void loadLearned();
  void refresh(false);
  return { close };
}
