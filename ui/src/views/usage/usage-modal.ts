// The usage dialog: what the coding agents consumed per CLI and model, the campaigns' activity
// per project, the estimated savings of the user's plans against API prices with the pricing
// editor, and the product telemetry switch with its outbox. The report changes only at opening,
// on Refresh and on a Save of the pricing editor; every failure goes to the console and the
// dialog keeps what it showed.

import { api, escapeHtml, type PricingConfig, type UsageReport } from '../../shared/api.ts';
import { onLocaleChange, translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, disposable } from '../../shared/lifetime.ts';
import {
  USAGE_TABS,
  donePercent,
  emptyReport,
  formatCount,
  formatDate,
  formatDollars,
  formatDuration,
  formatTimeUntil,
  pendingEvents,
  planPrice,
  planProviders,
  pricingToSave,
  projectName,
  readReport,
  tokenBarPercent,
  type UsageTab,
} from './usage-format.ts';
import './usage-modal.css';

/** The commands the dialog calls; tests pass ones built over a fake transport. */
export type UsageBackend = Pick<
  typeof api,
  | 'trackFeature'
  | 'usageSummary'
  | 'usageRefresh'
  | 'usagePricingGet'
  | 'usagePricingSet'
  | 'usageTelemetryState'
  | 'usageTelemetrySetEnabled'
  | 'usageTelemetryPurge'
>;

export interface UsageModalOptions {
  backend?: UsageBackend;
  /** The clock of the rate-limit notes; tests pass their own. */
  now?: () => number;
}

/** An open usage dialog. */
export interface UsageModal {
  close(): void;
  /** Settles when the dialog closes. */
  readonly closed: Promise<void>;
  /** Settles once the first report is shown (the empty one when it could not be read). */
  readonly ready: Promise<void>;
}

const TAB_ICONS: Record<UsageTab, string> = { conso: 'layers', activity: 'bar-chart', economy: 'coins', privacy: 'shield' };

/** Opens the usage dialog; `project` is the path whose transcripts Refresh collects (none: the
 *  report is rebuilt without collecting). */
export function openUsageModal(project: string | null | undefined, options: UsageModalOptions = {}): UsageModal {
  const backend: UsageBackend = options.backend ?? api;
  const now = options.now ?? Date.now;
  const path = typeof project === 'string' && project !== '' ? project : null;
  const bag = new DisposableBag();
  const e = (key: string, params?: Record<string, unknown>): string => escapeHtml(translate(key, params));

  void backend.trackFeature('usage_view');

  const overlay = document.createElement('div');
  overlay.className = 'modal-overlay usage-overlay';
  overlay.innerHTML =
    '<div class="modal usage-modal" role="dialog">' +
    `<div class="modal-title usage-title">${icon('gauge', 16)}<span></span></div>` +
    '<div class="usage-tabs">' +
    USAGE_TABS.map(
      (tab) =>
        `<button type="button" class="btn btn-secondary usage-tab" data-tab="${tab}">${icon(TAB_ICONS[tab], 13)}<span></span></button>`,
    ).join('') +
    '<span class="usage-spacer"></span>' +
    '<button type="button" class="btn btn-secondary usage-refresh"></button>' +
    '</div>' +
    '<div class="usage-body"></div>' +
    `<div class="modal-actions"><button type="button" class="btn btn-secondary usage-close" data-act="close"></button></div>` +
    '</div>';
  document.body.appendChild(overlay);
  bag.add(disposable(() => overlay.remove()));

  const dialog = overlay.querySelector('.usage-modal') as HTMLElement;
  const title = overlay.querySelector('.usage-title span') as HTMLElement;
  const body = overlay.querySelector('.usage-body') as HTMLElement;
  const refreshButton = overlay.querySelector('.usage-refresh') as HTMLButtonElement;
  const closeButton = overlay.querySelector('.usage-close') as HTMLButtonElement;

  let tab: UsageTab = 'conso';
  let report: UsageReport | null = null;
  let refreshing = false;
  // Each drawing of the body; an answer for an older one is not shown.
  let drawing = 0;
  // The pricing editor's saves, one after another in the order they were asked for.
  let saves: Promise<unknown> = Promise.resolve();

  let resolveClosed: () => void = () => {};
  const closed = new Promise<void>((resolve) => (resolveClosed = resolve));

  function close(): void {
    if (bag.disposed) return;
    bag.dispose();
    resolveClosed();
  }

  const live = (): boolean => !bag.disposed;

  function drawChrome(): void {
    title.textContent = path ? `${translate('usage.title')} — ${projectName(path)}` : translate('usage.title');
    for (const button of overlay.querySelectorAll<HTMLElement>('.usage-tab')) {
      (button.querySelector('span') as HTMLElement).textContent = translate(`usage.tab.${button.dataset.tab}`);
      button.classList.toggle('active', button.dataset.tab === tab);
    }
    refreshButton.innerHTML = refreshing
      ? `${icon('loader', 13)}<span>${e('common.loading')}</span>`
      : `${icon('refresh', 13)}<span>${e('usage.refresh')}</span>`;
    closeButton.innerHTML = `${icon('x', 13)}<span>${e('common.close')}</span>`;
  }

  bag.listen(overlay, 'mousedown', (event) => {
    if (event.target === overlay) close();
  });
  const onKey = (event: KeyboardEvent): void => {
    if (event.key === 'Escape') close();
  };
  document.addEventListener('keydown', onKey);
  bag.add(disposable(() => document.removeEventListener('keydown', onKey)));
  bag.add(
    disposable(
      onLocaleChange(() => {
        drawChrome();
        render();
      }),
    ),
  );

  bag.listen(dialog, 'click', (event) => {
    const element = event.target as HTMLElement;
    if (element.closest('[data-act="close"]')) {
      close();
      return;
    }
    const tabButton = element.closest<HTMLElement>('.usage-tab');
    if (tabButton?.dataset.tab) {
      tab = tabButton.dataset.tab as UsageTab;
      drawChrome();
      render();
      return;
    }
    if (element.closest('.usage-refresh') && !refreshButton.disabled) {
      void refresh();
      return;
    }
    if (element.closest('.usage-edit-pricing')) void togglePricingEditor();
    else if (element.closest('.usage-pricing-save')) void saveFromButton();
    else if (element.closest('.usage-purge')) void purgeOutbox();
  });

  // Leaving any input of the pricing editor saves it; the editor stays open.
  bag.listen(dialog, 'focusout', (event) => {
    if ((event.target as HTMLElement).closest('.usage-pricing input')) void queueSave();
  });
  bag.listen(dialog, 'change', (event) => {
    const element = event.target as HTMLElement;
    if (element instanceof HTMLInputElement && element.classList.contains('usage-optin-box')) void switchTelemetry(element.checked);
  });

  async function refresh(): Promise<void> {
    refreshing = true;
    refreshButton.disabled = true;
    drawChrome();
    try {
      const answer = await backend.usageRefresh(path);
      if (live()) report = readReport(answer);
    } catch (error) {
      console.error('usage refresh', error);
    }
    if (!live()) return;
    refreshing = false;
    refreshButton.disabled = false;
    drawChrome();
    render();
  }

  // ---- Drawing the tabs ----

  function render(): void {
    if (!live()) return;
    drawing += 1;
    if (!report) {
      body.innerHTML = `<div class="usage-loading muted">${e('common.loading')}</div>`;
      return;
    }
    if (tab === 'conso') body.innerHTML = consumption(report);
    else if (tab === 'activity') body.innerHTML = activity(report);
    else if (tab === 'economy') body.innerHTML = savings(report);
    else renderPrivacy();
  }

  const emptyText = (): string => `<div class="usage-empty muted">${e('usage.empty')}</div>`;
  const bar = (percent: number, kind = ''): string =>
    `<div class="usage-bar${kind}"><div class="usage-bar-fill" style="width:${percent}%"></div></div>`;

  function consumption(shown: UsageReport): string {
    const rows = shown.subscriptions;
    if (rows.length === 0) return emptyText();
    const head =
      `<th>${e('usage.conso.provider')}</th><th>${e('usage.conso.model')}</th>` +
      `<th class="num">${e('usage.conso.messages')}</th><th class="num">${e('usage.conso.tokensIn')}</th>` +
      `<th class="num">${e('usage.conso.tokensOut')}</th><th class="num">${e('usage.conso.cache')}</th><th></th>`;
    const lines = rows.map((row) => {
      const badge = row.tokensExact
        ? `<span class="usage-badge exact">${e('usage.conso.exact')}</span>`
        : `<span class="usage-badge estimated">${e('usage.conso.estimated')}</span>`;
      const model =
        typeof row.model === 'string'
          ? `<span class="usage-model">${escapeHtml(row.model)}</span>`
          : `<span class="muted">${e('usage.conso.unknownModel')}</span>`;
      const limited =
        typeof row.resumeAt === 'number'
          ? `<div class="usage-limit">${icon('clock', 12)}<span>${e('usage.conso.rateLimited')} · ` +
            `${e('usage.conso.resetIn', { when: formatTimeUntil(row.resumeAt, now()) })}</span></div>`
          : '';
      return (
        '<tr>' +
        `<td><b>${escapeHtml(String(row.provider))}</b> ${badge}</td>` +
        `<td>${model}</td>` +
        `<td class="num">${formatCount(row.messages)}</td>` +
        `<td class="num">${formatCount(row.tokensIn)}</td>` +
        `<td class="num">${formatCount(row.tokensOut)}</td>` +
        `<td class="num">${formatCount(row.cacheRead)}/${formatCount(row.cacheWrite)}</td>` +
        `<td class="usage-bar-cell">${bar(tokenBarPercent(row, rows))}${limited}</td>` +
        '</tr>'
      );
    });
    return `<table class="usage-table usage-conso"><thead><tr>${head}</tr></thead><tbody>${lines.join('')}</tbody></table>`;
  }

  function activity(shown: UsageReport): string {
    const rows = shown.activity;
    if (rows.length === 0) return emptyText();
    const head =
      `<th>${e('usage.activity.project')}</th><th>${e('usage.conso.provider')}</th>` +
      `<th class="num">${e('usage.activity.sessions')}</th><th class="num">${e('usage.activity.agents')}</th>` +
      `<th class="num">${e('usage.activity.done')}</th><th class="num">${e('usage.activity.failed')}</th>` +
      `<th></th><th class="num">${e('usage.activity.active')}</th>`;
    const lines = rows.map((row) => {
      const name = projectName(String(row.project ?? ''));
      return (
        '<tr>' +
        `<td title="${escapeHtml(String(row.project ?? ''))}">${escapeHtml(name === '' ? '—' : name)}</td>` +
        `<td><b>${escapeHtml(String(row.provider))}</b></td>` +
        `<td class="num">${formatCount(row.sessions)}</td>` +
        `<td class="num">${formatCount(row.agentsLaunched)}</td>` +
        `<td class="num">${formatCount(row.unitsDone)}</td>` +
        `<td class="num">${formatCount(row.unitsFailed)}</td>` +
        `<td class="usage-bar-cell">${bar(donePercent(row), ' done')}</td>` +
        `<td class="num">${escapeHtml(formatDuration(row.activeMs))}</td>` +
        '</tr>'
      );
    });
    return `<table class="usage-table usage-activity"><thead><tr>${head}</tr></thead><tbody>${lines.join('')}</tbody></table>`;
  }

  function savings(shown: UsageReport): string {
    const economy = shown.economy;
    const catalog =
      economy.catalogFetchedAt === null
        ? e('usage.economy.catalogUnknown')
        : e('usage.economy.catalogDate', { date: formatDate(economy.catalogFetchedAt) });
    const table =
      economy.byProvider.length === 0
        ? emptyText()
        : '<table class="usage-table usage-economy"><thead><tr>' +
          `<th>${e('usage.conso.provider')}</th><th class="num">${e('usage.economy.apiCost')}</th>` +
          `<th class="num">${e('usage.economy.planCost')}</th><th class="num">${e('usage.economy.saved')}</th>` +
          '</tr></thead><tbody>' +
          economy.byProvider
            .map(
              (row) =>
                `<tr><td><b>${escapeHtml(String(row.provider))}</b></td>` +
                `<td class="num">${formatDollars(row.apiCostUsd)}</td>` +
                `<td class="num">${formatDollars(row.planCostUsd)}</td>` +
                `<td class="num usage-saved">${formatDollars(row.savedUsd)}</td></tr>`,
            )
            .join('') +
          '</tbody></table>';
    return (
      '<div class="usage-total">' +
      `<div class="usage-total-label">${e('usage.economy.savedTotal')}</div>` +
      `<div class="usage-total-value">${formatDollars(economy.savedUsdTotal)}</div></div>` +
      `<div class="usage-note muted">${e('usage.economy.estimateNote')}</div>` +
      '<div class="usage-catalog-line">' +
      `<span class="usage-catalog muted">${catalog}</span>` +
      `<button type="button" class="btn btn-secondary usage-edit-pricing">${icon('pencil', 13)}<span>${e('usage.economy.editPricing')}</span></button>` +
      '</div>' +
      '<div class="usage-pricing"></div>' +
      table
    );
  }

  // ---- Pricing editor ----

  // The settings the editor was opened with, as last sent: a save changes only what it shows.
  let pricingBase: PricingConfig | null = null;

  const pricingArea = (): HTMLElement | null => (tab === 'economy' ? body.querySelector<HTMLElement>('.usage-pricing') : null);

  async function togglePricingEditor(): Promise<void> {
    const area = pricingArea();
    if (!area) return;
    if (area.childElementCount > 0) {
      area.replaceChildren();
      return;
    }
    const shownDrawing = drawing;
    let config: PricingConfig;
    try {
      config = await backend.usagePricingGet();
    } catch (error) {
      console.error('usage pricing get', error);
      return;
    }
    // The tab was left or drawn again meanwhile: that area is gone.
    if (!live() || shownDrawing !== drawing || area.childElementCount > 0) return;
    pricingBase = config;
    const fields = planProviders(config)
      .map((provider) => {
        const price = planPrice(config, provider);
        return (
          '<label class="usage-plan">' +
          `<span class="usage-plan-name">${escapeHtml(provider)}</span>` +
          `<input type="number" class="field-input usage-plan-input" step="0.01" min="0" data-provider="${escapeHtml(provider)}" value="${price}">` +
          (price === 0 ? `<span class="usage-plan-zero muted">${e('usage.pricing.planZero')}</span>` : '') +
          '</label>'
        );
      })
      .join('');
    area.innerHTML =
      '<div class="usage-pricing-box">' +
      `<div class="usage-note muted">${e('usage.pricing.note')}</div>` +
      `<div class="usage-pricing-heading">${e('usage.pricing.plan')}</div>` +
      `<div class="usage-plans">${fields}</div>` +
      `<label class="usage-source"><span>${e('usage.pricing.source')}</span>` +
      `<input type="text" class="field-input usage-source-input" spellcheck="false" value="${escapeHtml(String(config.catalogSource ?? ''))}"></label>` +
      `<div class="usage-pricing-actions"><button type="button" class="btn btn-primary usage-pricing-save">${icon('save', 13)}<span>${e('common.save')}</span></button></div>` +
      '</div>';
  }

  /** Reads the editor now and sends it after the saves already asked for; the answer is the
   *  report the back end rebuilt, or null when nothing was sent or the save failed. */
  function queueSave(): Promise<UsageReport | null> {
    const area = pricingArea();
    if (!area || !pricingBase) return Promise.resolve(null);
    const plans = Array.from(area.querySelectorAll<HTMLInputElement>('.usage-plan-input')).map(
      (input) => [input.dataset.provider ?? '', input.value] as const,
    );
    const source = area.querySelector<HTMLInputElement>('.usage-source-input')?.value ?? '';
    const config = pricingToSave(pricingBase, plans, source);
    pricingBase = config;
    const sent = saves.then(async () => {
      try {
        return readReport(await backend.usagePricingSet(config));
      } catch (error) {
        console.error('usage pricing save', error);
        return null;
      }
    });
    saves = sent;
    return sent;
  }

  async function saveFromButton(): Promise<void> {
    const saved = await queueSave();
    if (!saved || !live()) return;
    report = saved;
    render();
  }

  // ---- Privacy ----

  function renderPrivacy(): void {
    body.innerHTML =
      '<div class="usage-privacy">' +
      `<div class="usage-privacy-title">${icon('shield', 14)}<span>${e('usage.privacy.title')}</span></div>` +
      `<p class="usage-privacy-desc">${e('usage.privacy.desc')}</p>` +
      `<label class="usage-optin"><input type="checkbox" class="usage-optin-box"><span>${e('usage.privacy.optin')}</span></label>` +
      '<div class="usage-outbox muted"></div>' +
      `<div><button type="button" class="btn btn-secondary usage-purge">${icon('trash', 13)}<span>${e('usage.privacy.purge')}</span></button></div>` +
      `<div class="usage-privacy-soon muted">${e('usage.privacy.soon')}</div>` +
      '</div>';
    void readTelemetry(true);
  }

  /** Reads the telemetry state into the Privacy tab still shown: the outbox line, and the
   *  checkbox when `withBox`. */
  async function readTelemetry(withBox: boolean): Promise<void> {
    const shownDrawing = drawing;
    let state: unknown;
    try {
      state = await backend.usageTelemetryState();
    } catch (error) {
      console.error('usage telemetry state', error);
      return;
    }
    if (!live() || shownDrawing !== drawing) return;
    const pending = pendingEvents(state);
    (body.querySelector('.usage-outbox') as HTMLElement).textContent =
      pending > 0 ? translate('usage.privacy.outbox', { n: formatCount(pending) }) : '';
    if (withBox) {
      const enabled = (state as { enabled?: unknown } | null)?.enabled;
      (body.querySelector('.usage-optin-box') as HTMLInputElement).checked = enabled !== false;
    }
  }

  async function switchTelemetry(on: boolean): Promise<void> {
    try {
      await backend.usageTelemetrySetEnabled(on);
    } catch (error) {
      console.error('usage telemetry switch', error);
    }
    await readTelemetry(false);
  }

  async function purgeOutbox(): Promise<void> {
    try {
      await backend.usageTelemetryPurge();
    } catch (error) {
      console.error('usage telemetry purge', error);
    }
    await readTelemetry(false);
  }

  // ---- Opening ----

  drawChrome();
  render();
  const ready = (async () => {
    let first: UsageReport;
    try {
      first = readReport(await backend.usageSummary());
    } catch (error) {
      console.error('usage summary', error);
      first = emptyReport();
    }
    // A Refresh that answered first keeps its newer report.
    if (!live() || report) return;
    report = first;
    render();
  })();

  return { close, closed, ready };
}
