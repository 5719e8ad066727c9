// The catalog tab of the recurring-task editor: the list of official skills with its search and
// persona filter, one skill in detail with its install state per format, and the install and
// uninstall buttons. A finished install is handed to the editor, which fills its task form.

import { escapeHtml, type ProjectRef } from '../../shared/api.ts';
import type { ConfirmOptions } from '../../shared/dialogs.ts';
import { currentLocale, translate } from '../../shared/i18n.ts';
import {
  asCatalogDetail,
  asCatalogPage,
  capabilitiesText,
  catalogPersonas,
  clisForFormats,
  formatLabel,
  type CatalogCard,
  type CatalogDetail,
} from './catalog.ts';
import { heartbeatErrorText, providerChip } from './schedule-rows.ts';

/** The catalog commands and the confirmation the tab uses; tests pass fakes. */
export interface CatalogParts {
  catalogList(input: Record<string, unknown>): Promise<unknown>;
  catalogGet(slug: string, locale: string): Promise<unknown>;
  catalogStatus(project: ProjectRef, slug: string, provider: string): Promise<unknown>;
  catalogInstall(input: Record<string, unknown>): Promise<unknown>;
  catalogUninstall(project: ProjectRef, slug: string, provider: string): Promise<unknown>;
  confirm(options: ConfirmOptions): Promise<boolean>;
}

/** What a finished install gives the editor. */
export interface CatalogInstalled {
  detail: CatalogDetail;
  version: string;
  flavour: string;
  skillName: string;
  recipe: unknown;
  recipeDigest: string;
}

/** How long the search waits after the last keystroke before it asks again. */
export const CATALOG_SEARCH_DELAY_MS = 300;

const t = (key: string, params?: Record<string, unknown>): string => escapeHtml(translate(key, params));

/** The pane's markup, placed by the editor among its other panes. */
export function catalogPaneMarkup(): string {
  const personas =
    `<option value="">${t('hb.catalog.persona.all')}</option>` +
    catalogPersonas.map(([value, label]) => `<option value="${value}">${escapeHtml(label)}</option>`).join('');
  return (
    `<div class="hb-pane hb-catalog" data-pane="catalog" hidden>` +
    `<div class="hb-catalog-bar"><input type="search" class="field-input hb-catalog-search" data-catalog-search ` +
    `placeholder="${t('hb.catalog.search')}" spellcheck="false">` +
    `<select class="field-input hb-catalog-persona" data-catalog-persona aria-label="${t('hb.catalog.persona.label')}" ` +
    `title="${t('hb.catalog.persona.label')}">${personas}</select></div>` +
    `<div class="hb-catalog-list" data-catalog-list></div>` +
    `<div class="field-help hb-catalog-state" data-catalog-state role="status">${t('hb.catalog.help')}</div>` +
    `</div>`
  );
}

const cliChips = (providers: readonly string[]): string =>
  clisForFormats(providers)
    .map((cli) => providerChip(cli.id, cli.label))
    .join('');

function badges(card: CatalogCard): string {
  return (
    (card.official ? `<span class="hb-catalog-badge hb-catalog-official">${t('hb.catalog.official')}</span>` : '') +
    (card.riskLevel ? `<span class="hb-catalog-badge hb-catalog-risk" data-risk="${escapeHtml(card.riskLevel)}">${escapeHtml(card.riskLevel)}</span>` : '')
  );
}

/** Wires the pane inside `root` (the editor's dialog). `project` is the edited task's project;
 *  `installed` fills the task form from a finished install. */
export function bindCatalogPane(
  root: HTMLElement,
  project: () => ProjectRef,
  parts: CatalogParts,
  installed: (result: CatalogInstalled) => void,
): { load(): Promise<void>; focus(): void; dispose(): void } {
  const q = <T extends HTMLElement>(selector: string): T => root.querySelector(selector) as T;
  const search = q<HTMLInputElement>('[data-catalog-search]');
  const persona = q<HTMLSelectElement>('[data-catalog-persona]');
  const list = q<HTMLElement>('[data-catalog-list]');
  const state = q<HTMLElement>('[data-catalog-state]');
  let items: CatalogCard[] = [];
  let detail: CatalogDetail | null = null;
  let capabilities = '';
  let timer: ReturnType<typeof setTimeout> | null = null;
  // Only the answer to the latest list or detail request is shown; an older one that arrives
  // late is dropped.
  let listTurn = 0;
  let detailTurn = 0;
  let disposed = false;

  const say = (text: string): void => {
    state.textContent = text;
  };

  function renderList(): void {
    detail = null;
    if (items.length === 0) {
      list.innerHTML = `<div class="muted hb-catalog-empty">${t('hb.catalog.empty')}</div>`;
      return;
    }
    list.innerHTML = items
      .map(
        (card) =>
          `<div class="hb-catalog-row" tabindex="0" role="button" data-catalog-id="${escapeHtml(card.slug)}">` +
          `<div class="hb-catalog-title">${escapeHtml(card.title)}</div>` +
          `<div class="hb-catalog-summary muted">${escapeHtml(card.summary)}</div>` +
          `<div class="hb-catalog-badges">${badges(card)}${cliChips(card.providers)}` +
          (card.currentVersion ? `<span class="hb-catalog-version muted">${escapeHtml(card.currentVersion)}</span>` : '') +
          `</div></div>`,
      )
      .join('');
  }

  async function load(): Promise<void> {
    const turn = ++listTurn;
    say(translate('hb.catalog.loading'));
    const input: Record<string, unknown> = { query: search.value.trim(), locale: currentLocale(), limit: 50 };
    if (persona.value !== '') input.category = persona.value;
    try {
      const page = asCatalogPage(await parts.catalogList(input));
      if (turn !== listTurn || disposed) return;
      items = page.items;
      if (detail === null) renderList();
      say(translate(page.stale ? 'hb.catalog.offline' : 'hb.catalog.help'));
    } catch (error) {
      if (turn !== listTurn || disposed) return;
      items = [];
      if (detail === null) renderList();
      say(heartbeatErrorText(error));
    }
  }

  function statusSaysInstalled(status: unknown): boolean {
    return !!status && typeof status === 'object' && (status as { installed?: unknown }).installed === true;
  }

  async function openDetail(slug: string): Promise<void> {
    const turn = ++detailTurn;
    say(translate('hb.catalog.loading'));
    try {
      const got = asCatalogDetail(await parts.catalogGet(slug, currentLocale()));
      if (!got) throw 'err:catalog_response';
      if (!got.currentVersion) throw 'err:catalog_release_missing';
      const where = project();
      const statuses = await Promise.all(
        got.providers.map((flavour) => parts.catalogStatus(where, got.slug, flavour).catch(() => null)),
      );
      if (turn !== detailTurn || disposed) return;
      detail = got;
      capabilities = capabilitiesText(got.capabilities);
      const locale = currentLocale();
      const buttons = got.providers
        .map((flavour, index) => {
          const label = formatLabel(flavour, locale);
          const isInstalled = statusSaysInstalled(statuses[index]);
          const value = escapeHtml(flavour);
          return (
            `<div class="hb-catalog-actions">` +
            `<button type="button" class="btn btn-primary btn-small" data-catalog-install="${value}">` +
            `${t(isInstalled ? 'hb.catalog.update' : 'hb.catalog.install', { provider: label })}</button>` +
            (isInstalled
              ? `<button type="button" class="btn btn-secondary btn-small" data-catalog-uninstall="${value}">` +
                `${t('hb.catalog.uninstall', { provider: label })}</button>`
              : '') +
            `</div>`
          );
        })
        .join('');
      list.innerHTML =
        `<div class="hb-catalog-detail" data-catalog-detail="${escapeHtml(got.slug)}">` +
        `<div class="hb-catalog-title">${escapeHtml(got.title)}</div>` +
        `<div class="hb-catalog-description">${escapeHtml(got.description)}</div>` +
        `<div class="hb-catalog-badges">${badges(got)}<span class="hb-catalog-version muted">${escapeHtml(got.currentVersion)}</span></div>` +
        `<div class="hb-catalog-compat"><span class="muted">${t('hb.catalog.compatibility')}</span>` +
        `<span class="hb-catalog-badges">${cliChips(got.providers)}</span></div>` +
        `<div class="muted">${t('hb.catalog.twoFormats')}</div>` +
        `<div class="hb-catalog-capabilities">${t('hb.catalog.capabilities', { values: capabilities || translate('hb.catalog.none') })}</div>` +
        buttons +
        `<div class="hb-catalog-actions"><button type="button" class="btn btn-secondary btn-small" data-catalog-back>${t('hb.catalog.back')}</button></div>` +
        `</div>`;
      say(translate(got.stale ? 'hb.catalog.offline' : 'hb.catalog.chooseProvider'));
    } catch (error) {
      if (turn !== detailTurn || disposed) return;
      say(heartbeatErrorText(error));
    }
  }

  async function install(button: HTMLButtonElement, flavour: string): Promise<void> {
    const shown = detail;
    if (!shown || !shown.currentVersion) return;
    if (shown.riskLevel === 'high' || shown.riskLevel === 'critical') {
      const ok = await parts.confirm({
        title: translate('hb.catalog.riskConfirm.title'),
        message: translate('hb.catalog.riskConfirm.message', {
          level: shown.riskLevel,
          capabilities: capabilities || translate('hb.catalog.none'),
        }),
        okLabel: translate('hb.catalog.riskConfirm.ok'),
        danger: shown.riskLevel === 'critical',
      });
      if (!ok) return;
    }
    say(translate('hb.catalog.installing'));
    button.disabled = true;
    try {
      const result = (await parts.catalogInstall({
        project: project(),
        slug: shown.slug,
        version: shown.currentVersion,
        provider: flavour,
      })) as Record<string, unknown> | null;
      const installation = (result?.installation ?? null) as Record<string, unknown> | null;
      const skillName = typeof installation?.skillName === 'string' ? installation.skillName : shown.slug;
      button.disabled = false;
      say(translate('hb.catalog.chooseProvider'));
      installed({
        detail: shown,
        version: shown.currentVersion,
        flavour,
        skillName,
        recipe: result?.recipe ?? null,
        recipeDigest: typeof result?.recipeDigest === 'string' ? result.recipeDigest : '',
      });
    } catch (error) {
      say(heartbeatErrorText(error));
      button.disabled = false;
    }
  }

  async function uninstall(button: HTMLButtonElement, flavour: string): Promise<void> {
    const shown = detail;
    if (!shown) return;
    const ok = await parts.confirm({
      title: translate('hb.catalog.uninstallConfirm.title'),
      message: translate('hb.catalog.uninstallConfirm.message', { provider: flavour }),
      okLabel: translate('hb.catalog.uninstallConfirm.ok'),
      danger: true,
    });
    if (!ok) return;
    button.disabled = true;
    try {
      await parts.catalogUninstall(project(), shown.slug, flavour);
      say(translate('hb.catalog.uninstalled', { provider: flavour }));
      button.remove();
    } catch (error) {
      say(heartbeatErrorText(error));
      button.disabled = false;
    }
  }

  const onInput = (): void => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      detailTurn++;
      detail = null;
      void load();
    }, CATALOG_SEARCH_DELAY_MS);
  };
  const onPersona = (): void => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    detailTurn++;
    detail = null;
    void load();
  };
  const onClick = (event: MouseEvent): void => {
    const element = event.target as HTMLElement;
    const installButton = element.closest<HTMLButtonElement>('[data-catalog-install]');
    if (installButton) {
      if (!installButton.disabled) void install(installButton, installButton.dataset.catalogInstall ?? '');
      return;
    }
    const uninstallButton = element.closest<HTMLButtonElement>('[data-catalog-uninstall]');
    if (uninstallButton) {
      if (!uninstallButton.disabled) void uninstall(uninstallButton, uninstallButton.dataset.catalogUninstall ?? '');
      return;
    }
    if (element.closest('[data-catalog-back]')) {
      detailTurn++;
      renderList();
      say(translate('hb.catalog.help'));
      return;
    }
    const row = element.closest<HTMLElement>('.hb-catalog-row');
    if (row?.dataset.catalogId) void openDetail(row.dataset.catalogId);
  };
  const onKey = (event: KeyboardEvent): void => {
    const row = event.target as HTMLElement;
    if (!row.classList?.contains('hb-catalog-row') || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    if (row.dataset.catalogId) void openDetail(row.dataset.catalogId);
  };
  search.addEventListener('input', onInput);
  persona.addEventListener('change', onPersona);
  list.addEventListener('click', onClick);
  list.addEventListener('keydown', onKey);

  return {
    load,
    focus: () => search.focus(),
    dispose() {
      disposed = true;
      if (timer !== null) clearTimeout(timer);
      search.removeEventListener('input', onInput);
      persona.removeEventListener('change', onPersona);
      list.removeEventListener('click', onClick);
      list.removeEventListener('keydown', onKey);
    },
  };
}
