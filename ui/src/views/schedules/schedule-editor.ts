// The recurring-task editor: a modal with the task's form, the task library (saved forms that
// any project can reuse) and the catalog tab. Saving creates or updates the task, and may then
// pause it or run a first turn at once.

import { api, escapeHtml, localTarget, openFileDialog, type AppSettings, type Target } from '../../shared/api.ts';
import { confirmDialog, promptText, type ConfirmOptions, type PromptTextOptions } from '../../shared/dialogs.ts';
import { currentLocale, translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { bindSpecForm, renderSpecForm, summarizeSpecValues, type ProviderSpec, type SpecValues } from '../../shared/option-forms.ts';
import { asSpecs, chipsHtml, savedProviderValues } from './schedule-modals.ts';
import { artifactFormatOf, recipePromptText, readScheduleRecommendation, recommendationFields } from './catalog.ts';
import { bindCatalogPane, catalogPaneMarkup, type CatalogInstalled, type CatalogParts } from './catalog-pane.ts';
import {
  DEFAULT_OUTPUT_DIR,
  asLibraryEntries,
  cadenceFields,
  collectScheduleInput,
  entryNamed,
  libraryRowMeta,
  searchLibrary,
  timesLine,
  utf8Bytes,
  type LibraryEntry,
  type ScheduleFormState,
  type ScheduleInput,
} from './schedule-form.ts';
import {
  heartbeatErrorText,
  projectRelativePath,
  providerChip,
  scheduleProviders,
  type CatalogRef,
  type ScheduleView,
} from './schedule-rows.ts';

/** The commands and dialogs the editor uses; tests pass fakes. */
export interface EditorParts extends CatalogParts {
  isGit(project: string): Promise<unknown>;
  hasObsidian(project: string): Promise<unknown>;
  defaultTemplate(locale: string): Promise<unknown>;
  providerSpecs(): Promise<unknown>;
  getSettings(): Promise<unknown>;
  create(input: ScheduleInput): Promise<unknown>;
  update(id: string, input: ScheduleInput): Promise<unknown>;
  setPaused(id: string, paused: boolean): Promise<unknown>;
  fireNow(id: string, force: boolean): Promise<unknown>;
  libList(): Promise<unknown>;
  libSave(id: string | null, name: string, input: ScheduleInput, origin: unknown): Promise<unknown>;
  libRename(id: string, name: string): Promise<unknown>;
  libDelete(id: string): Promise<unknown>;
  libUse(id: string): Promise<unknown>;
  pickFolder(defaultPath: string, title: string): Promise<string | string[] | null>;
  confirm(options: ConfirmOptions): Promise<boolean>;
  prompt(options: PromptTextOptions): Promise<string | null>;
}

const pageParts: EditorParts = {
  isGit: (project) => api.hbProjectIsGit(project),
  hasObsidian: (project) => api.hbProjectHasObsidian(project),
  defaultTemplate: (locale) => api.hbDefaultTemplate(locale),
  providerSpecs: () => api.providerSpecs(),
  getSettings: () => api.getSettings(),
  create: (input) => api.hbCreateSchedule(input),
  update: (id, input) => api.hbUpdateSchedule(id, input),
  setPaused: (id, paused) => api.hbSetPaused(id, paused),
  fireNow: (id, force) => api.hbFireNow(id, force),
  libList: () => api.hbLibList(),
  // The editor never writes a note: entries saved here carry an empty one.
  libSave: (id, name, input, origin) => api.hbLibSave(id, name, null, input, origin),
  libRename: (id, name) => api.hbLibRename(id, name),
  libDelete: (id) => api.hbLibDelete(id),
  libUse: (id) => api.hbLibUse(id),
  pickFolder: (defaultPath, title) => openFileDialog({ directory: true, defaultPath, title }),
  confirm: confirmDialog,
  prompt: promptText,
  catalogList: (input) => api.catalogList(input),
  catalogGet: (slug, locale) => api.catalogGet(slug, locale),
  catalogStatus: (project, slug, provider) => api.catalogInstallationStatus(project, slug, provider),
  catalogInstall: (input) => api.catalogInstall(input),
  catalogUninstall: (project, slug, provider) => api.catalogUninstall(project, slug, provider),
};

const t = (key: string, params?: Record<string, unknown>): string => escapeHtml(translate(key, params));

const safe = <T>(promise: Promise<T>, fallback: T, what: string): Promise<T> =>
  promise.catch((e: unknown) => {
    console.error(what, e);
    return fallback;
  });

function formMarkup(isGit: boolean, hasObsidian: boolean): string {
  const help = (key: string): string => `<span class="field-help">${t(key)}</span>`;
  const field = (label: string, control: string, helpKey?: string, extraLabel = ''): string =>
    `<div class="field"><span class="field-label">${t(label)}${extraLabel}</span>${control}${helpKey ? help(helpKey) : ''}</div>`;
  const check = (name: string, label: string, helpKey?: string): string =>
    `<label class="field field-toggle"><input type="checkbox" data-f="${name}">` +
    `<span class="field-toggle-text"><span class="field-label">${t(label)}</span>${helpKey ? help(helpKey) : ''}</span></label>`;
  const providers = scheduleProviders.map((id) => `<option value="${id}">${id}</option>`).join('');
  const days = Array.from(
    { length: 7 },
    (_, day) => `<label class="hb-day"><input type="checkbox" data-day="${day}">${t(`hb.weekday.${day}`)}</label>`,
  ).join('');
  return (
    field('hb.editor.label', '<input type="text" class="field-input" data-f="label" spellcheck="false">') +
    field('hb.editor.provider', `<select class="field-input" data-f="provider">${providers}</select>`) +
    field(
      'hb.editor.agent',
      `<input type="text" class="field-input" data-f="agent" spellcheck="false" placeholder="${t('hb.editor.agentPlaceholder')}">`,
      'hb.editor.agentHelp',
    ) +
    field(
      'hb.editor.skill',
      '<input type="text" class="field-input" data-f="skill" spellcheck="false" placeholder="security-audit">',
      'hb.editor.skillHelp',
    ) +
    `<details class="hb-section hb-llm"><summary><span class="field-label">${t('hb.editor.llmTitle')}</span>` +
    `<span class="hb-llm-chips" data-llm-chips></span></summary>` +
    `<div class="hb-llm-owned"><span class="muted">${t('hb.editor.llmOwned')}</span>` +
    `<button type="button" class="btn btn-secondary btn-small" data-act="llm-reset">${t('hb.editor.llmReset')}</button></div>` +
    `<div class="hb-llm-form" data-llm-form></div></details>` +
    `<div class="field"><span class="field-label">${t('hb.editor.cadence')}</span>` +
    `<label class="hb-cad"><input type="radio" name="hb-cad" value="every" data-cad>` +
    `<span>${t('hb.editor.everyLabel')}</span>` +
    `<input type="number" min="1" class="field-input hb-num" data-f="everyValue">` +
    `<select class="field-input" data-f="everyUnit"><option value="minutes">${t('hb.editor.minutes')}</option>` +
    `<option value="hours">${t('hb.editor.hours')}</option></select></label>` +
    `<label class="hb-cad"><input type="radio" name="hb-cad" value="daily" data-cad><span>${t('hb.editor.dailyLabel')}</span>` +
    `<input type="text" class="field-input hb-times" data-f="dailyTimes" placeholder="03:00, 13:30" spellcheck="false"></label>` +
    `<label class="hb-cad"><input type="radio" name="hb-cad" value="weekly" data-cad><span>${t('hb.editor.weeklyLabel')}</span>` +
    `<input type="text" class="field-input hb-times" data-f="weeklyTimes" placeholder="09:00" spellcheck="false"></label>` +
    `<div class="hb-days" data-days><label class="hb-day"><input type="checkbox" data-f="everyDay">${t('hb.editor.everyDay')}</label>${days}</div></div>` +
    field(
      'hb.editor.window',
      `<span class="hb-window"><input type="number" min="0" max="23" class="field-input hb-num" data-f="windowStart" placeholder="—">` +
        `<span>→</span><input type="number" min="0" max="23" class="field-input hb-num" data-f="windowEnd" placeholder="—"></span>`,
      'hb.editor.windowHelp',
    ) +
    field('hb.editor.turnsPerDay', '<input type="number" min="0" class="field-input hb-num" data-f="turns">', 'hb.editor.turnsHelp') +
    field(
      'hb.editor.checklist',
      `<textarea class="field-input field-textarea" rows="5" spellcheck="false" data-f="scratch" placeholder="${t('hb.editor.checklistPlaceholder')}"></textarea>`,
      'hb.editor.checklistHelp',
      ` <span class="hb-bytes muted" data-bytes>0 o</span>`,
    ) +
    `<details class="hb-section hb-advanced"><summary><span class="field-label">${t('hb.editor.advanced')}</span></summary>` +
    `<div class="field"><span class="field-label">${t('hb.editor.memory')}</span>` +
    check('feedMemory', 'hb.editor.feedMemory', 'hb.editor.feedMemoryHelp') +
    check('recallMemory', 'hb.editor.recallMemory', 'hb.editor.recallMemoryHelp') +
    (hasObsidian
      ? check('obsidianNote', 'hb.editor.obsidianNote', 'hb.editor.obsidianNoteHelp')
      : `<div class="field-help">${t('hb.editor.obsidianAbsent')}</div>`) +
    `</div>` +
    field(
      'hb.editor.outputDir',
      `<span class="hb-browse-line"><input type="text" class="field-input" data-f="outputDir" spellcheck="false">` +
        `<button type="button" class="hbtn" data-act="browse" title="${t('hb.editor.browse')}">${icon('folder', 14)}</button></span>`,
      'hb.editor.outputDirHelp',
    ) +
    (isGit ? check('gitGuard', 'hb.editor.gitGuard', 'hb.editor.gitGuardHelp') : '') +
    check('keepAwake', 'hb.editor.keepAwake', 'hb.editor.keepAwakeHelp') +
    field(
      'hb.editor.template',
      '<textarea class="field-input field-textarea" rows="8" spellcheck="false" data-f="template"></textarea>',
      'hb.editor.templateHelp',
    ) +
    `</details>` +
    `<div class="hb-notes muted"><div>${t('hb.editor.noteEmptyChecklist')}</div><div>${t('hb.editor.noteSleep')}</div>` +
    (isGit ? '' : `<div>${t('hb.editor.noteNoVersioning')}</div>`) +
    `</div>`
  );
}

/** Opens the editor for a new task of `project` (no view) or for `view`; `afterSave` runs
 *  after a save. Settles when the modal closes. */
export async function openScheduleEditor(
  project: string,
  view: ScheduleView | null,
  afterSave?: () => void,
  target?: Target,
  parts: EditorParts = pageParts,
): Promise<void> {
  const editorTarget: Target = target ?? view?.target ?? localTarget;
  const [isGit, hasObsidian, defaultTemplate, loaded] = await Promise.all([
    view ? Promise.resolve(view.is_git) : safe(parts.isGit(project).then((v) => v === true), false, 'hb: is git'),
    view ? Promise.resolve(view.has_obsidian) : safe(parts.hasObsidian(project).then((v) => v === true), false, 'hb: obsidian'),
    safe(parts.defaultTemplate(currentLocale()).then((v) => (typeof v === 'string' ? v : '')), '', 'hb: default template'),
    Promise.all([parts.providerSpecs(), parts.getSettings()]).then(
      ([specs, settings]) => ({ specs: asSpecs(specs), settings: settings as AppSettings | null }),
      (e: unknown) => {
        console.error('hb: provider settings', e);
        return { specs: [] as ProviderSpec[], settings: null as AppSettings | null };
      },
    ),
  ]);
  let settings = loaded.settings;
  const specById = new Map(loaded.specs.map((spec) => [spec.provider, spec]));
  let catalogRef: CatalogRef | null = view?.catalog_ref ? { ...view.catalog_ref, official: view.catalog_ref.official === true } : null;
  let libraryOrigin: unknown = null;
  const valuesByProvider = new Map<string, SpecValues>();
  const valuesFor = (provider: string): SpecValues => {
    let values = valuesByProvider.get(provider);
    if (!values) {
      values = savedProviderValues(settings, provider);
      if (view && view.provider === provider && view.provider_settings_override) Object.assign(values, view.provider_settings_override);
      valuesByProvider.set(provider, values);
    }
    return values;
  };
  let entries: LibraryEntry[] = [];
  let rememberedName = '';

  const overlay = document.createElement('div');
  overlay.className = 'modal-overlay';
  overlay.innerHTML =
    `<div class="modal hb-editor">` +
    `<div class="modal-title">${t(view ? 'hb.editor.editTitle' : 'hb.editor.newTitle')}</div>` +
    `<div class="hb-editor-project muted">${t('hb.editor.project')} <b>${escapeHtml(project)}</b></div>` +
    `<div class="hb-tabs">` +
    `<button type="button" class="hb-tab active" data-tab="form">${t('hb.editor.tabForm')}</button>` +
    `<button type="button" class="hb-tab" data-tab="library">${t('hb.editor.tabLibrary')} <span class="hb-badge" data-lib-count hidden></span></button>` +
    `<button type="button" class="hb-tab" data-tab="catalog">${t('hb.catalog.tab')}</button>` +
    `</div>` +
    `<div class="hb-panes"><div class="hb-pane" data-pane="form">${formMarkup(isGit, hasObsidian)}</div>` +
    `<div class="hb-pane" data-pane="library" hidden><input type="search" class="field-input hb-lib-search" data-lib-search placeholder="${t('hb.lib.search')}">` +
    `<div class="hb-lib-list" data-lib-list></div><div class="field-help">${t('hb.lib.help')}</div></div>${catalogPaneMarkup()}</div>` +
    `<div class="hb-error" data-error hidden></div>` +
    `<div class="modal-actions hb-editor-actions" data-actions>` +
    `<button type="button" class="btn btn-secondary" data-act="lib-save" title="${t('hb.lib.saveHelp')}">${t('hb.lib.save')}</button>` +
    `<span class="hb-spacer"></span>` +
    `<button type="button" class="btn btn-secondary" data-act="save-later" title="${t('hb.editor.saveLaterHelp')}">${t('hb.editor.saveLater')}</button>` +
    `<button type="button" class="btn btn-secondary" data-act="save" title="${t('hb.editor.saveHelp')}">${t('common.save')}</button>` +
    `<button type="button" class="btn btn-primary" data-act="save-now" title="${t('hb.editor.saveNowHelp')}">${t('hb.editor.saveNow')}</button>` +
    `</div></div>`;
  document.body.appendChild(overlay);
  const dialog = overlay.firstElementChild as HTMLElement;
  const q = <T extends HTMLElement = HTMLInputElement>(selector: string): T => dialog.querySelector(selector) as T;
  const f = <T extends HTMLElement = HTMLInputElement>(name: string): T | null => dialog.querySelector(`[data-f="${name}"]`) as T | null;
  const errorLine = q<HTMLElement>('[data-error]');
  const llmForm = q<HTMLElement>('[data-llm-form]');
  const llmChips = q<HTMLElement>('[data-llm-chips]');
  const provider = f<HTMLSelectElement>('provider')!;

  // ---- form values -------------------------------------------------------------------------

  const dayBoxes = (): HTMLInputElement[] => Array.from(dialog.querySelectorAll<HTMLInputElement>('[data-day]'));
  const cadenceKind = (): ScheduleFormState['cadenceKind'] =>
    (dialog.querySelector<HTMLInputElement>('[data-cad]:checked')?.value as ScheduleFormState['cadenceKind']) ?? 'every';

  function readForm(): ScheduleFormState {
    const value = (name: string): string => f<HTMLInputElement>(name)?.value ?? '';
    const checked = (name: string): boolean | null => {
      const box = f<HTMLInputElement>(name);
      return box ? box.checked : null;
    };
    return {
      label: value('label'),
      provider: provider.value,
      agent: value('agent'),
      skill: value('skill'),
      cadenceKind: cadenceKind(),
      everyValue: value('everyValue'),
      everyUnit: value('everyUnit') === 'hours' ? 'hours' : 'minutes',
      dailyTimes: value('dailyTimes'),
      weeklyTimes: value('weeklyTimes'),
      everyDay: checked('everyDay') === true,
      days: dayBoxes().map((box) => box.checked),
      windowStart: value('windowStart'),
      windowEnd: value('windowEnd'),
      turns: value('turns'),
      scratch: value('scratch'),
      outputDir: value('outputDir'),
      gitGuard: checked('gitGuard'),
      keepAwake: checked('keepAwake') === true,
      feedMemory: checked('feedMemory') === true,
      recallMemory: checked('recallMemory') === true,
      obsidianNote: checked('obsidianNote'),
      template: value('template'),
    };
  }

  function writeForm(state: Partial<ScheduleFormState>): void {
    for (const [name, value] of Object.entries(state)) {
      if (name === 'days' || name === 'cadenceKind' || name === 'provider') continue;
      const element = f<HTMLInputElement>(name);
      if (!element) continue;
      if (typeof value === 'boolean') element.checked = value;
      else if (typeof value === 'string') element.value = value;
    }
    if (state.provider !== undefined) provider.value = state.provider;
    if (state.days) dayBoxes().forEach((box, day) => (box.checked = state.days![day] === true));
    if (state.cadenceKind) {
      const radio = dialog.querySelector<HTMLInputElement>(`[data-cad][value="${state.cadenceKind}"]`);
      if (radio) radio.checked = true;
    }
    showDays();
    refreshBytes();
  }

  function showDays(): void {
    q<HTMLElement>('[data-days]').hidden = cadenceKind() !== 'weekly';
  }
  function refreshBytes(): void {
    q<HTMLElement>('[data-bytes]').textContent = `${utf8Bytes(f('scratch')?.value ?? '')} o`;
  }
  function renderOptions(): void {
    const spec = specById.get(provider.value);
    const values = valuesFor(provider.value);
    llmForm.innerHTML = renderSpecForm(spec, values);
    refreshChips();
  }
  function refreshChips(): void {
    const spec = specById.get(provider.value);
    llmChips.innerHTML = spec ? chipsHtml(summarizeSpecValues(spec, valuesFor(provider.value))) : chipsHtml([]);
  }
  const unbindSpec = bindSpecForm(llmForm, () => valuesFor(provider.value), refreshChips);

  // Initial values: the view's, else those of a new task.
  const initialCadence = cadenceFields(view?.cadence ?? null);
  writeForm({
    label: view?.label ?? '',
    provider: view?.provider ?? scheduleProviders[0],
    agent: view?.agent ?? '',
    skill: view?.skill ?? '',
    ...initialCadence,
    // The every-day box starts unchecked; a daily cadence has its own line.
    everyDay: false,
    weeklyTimes: view?.cadence && view.cadence.kind !== 'every' ? timesLine(view.cadence.times) : '03:00',
    windowStart: view?.active_hours ? String(view.active_hours[0]) : '',
    windowEnd: view?.active_hours ? String(view.active_hours[1]) : '',
    turns: view?.max_turns_override !== null && view?.max_turns_override !== undefined ? String(view.max_turns_override) : '',
    scratch: view?.scratch ?? '',
    outputDir: view?.output_dir || DEFAULT_OUTPUT_DIR,
    gitGuard: view ? view.git_guard !== false : true,
    keepAwake: view?.keep_awake ?? false,
    feedMemory: view?.feed_memory ?? false,
    recallMemory: view?.recall_memory ?? false,
    obsidianNote: view?.obsidian_note ?? false,
    template: view?.prompt_template?.trim() ? view.prompt_template : defaultTemplate,
  });
  renderOptions();

  function fillFromInput(input: LibraryEntry['input']): void {
    const chosen = input.provider && (scheduleProviders as readonly string[]).includes(input.provider) ? input.provider : provider.value;
    catalogRef = input.catalogRef ? { ...input.catalogRef, official: input.catalogRef.official === true } : null;
    writeForm({
      label: input.label ?? '',
      agent: input.agent ?? '',
      skill: input.skill ?? '',
      provider: chosen,
      ...cadenceFields(input.cadence ?? null),
      windowStart: input.activeHours ? String(input.activeHours[0]) : '',
      windowEnd: input.activeHours ? String(input.activeHours[1]) : '',
      turns: input.maxTurnsPerDay === null || input.maxTurnsPerDay === undefined ? '' : String(input.maxTurnsPerDay),
      scratch: input.scratch ?? '',
      template: input.promptTemplate?.trim() ? input.promptTemplate : defaultTemplate,
      outputDir: input.outputDir?.trim() || DEFAULT_OUTPUT_DIR,
      gitGuard: input.gitGuard !== false,
      obsidianNote: input.obsidianNote === true,
      keepAwake: input.keepAwake === true,
      feedMemory: input.feedMemory === true,
      recallMemory: input.recallMemory === true,
    });
    const values = savedProviderValues(settings, chosen);
    if (input.providerSettingsOverride) Object.assign(values, input.providerSettingsOverride);
    valuesByProvider.set(chosen, values);
    renderOptions();
  }

  function collect(): ScheduleInput | null {
    const result = collectScheduleInput(readForm(), {
      project,
      target: editorTarget,
      catalogRef,
      spec: specById.get(provider.value),
      values: valuesFor(provider.value),
      previousOverride: view && view.provider === provider.value ? view.provider_settings_override : null,
    });
    if ('error' in result) {
      showError(result.error);
      return null;
    }
    return result.input;
  }

  function showError(text: string): void {
    errorLine.textContent = text;
    errorLine.hidden = text === '';
  }

  // ---- tabs and library --------------------------------------------------------------------

  function showTab(tab: string): void {
    dialog.querySelectorAll<HTMLElement>('.hb-tab').forEach((button) => button.classList.toggle('active', button.dataset.tab === tab));
    dialog.querySelectorAll<HTMLElement>('.hb-pane').forEach((pane) => (pane.hidden = pane.dataset.pane !== tab));
    dialog.querySelectorAll<HTMLElement>('[data-act="save-later"], [data-act="save"], [data-act="save-now"], [data-act="lib-save"]').forEach(
      (button) => (button.hidden = tab !== 'form'),
    );
    if (tab === 'library') q('[data-lib-search]').focus();
    else if (tab === 'catalog') catalogPane.focus();
  }

  // ---- catalog -----------------------------------------------------------------------------

  // A fresh install fills the form: its title, the CLI when the chosen one reads the other
  // format, the skill, the checklist and, when the recipe's recommendation reads cleanly, its
  // cadence; the task then refers to the installed release.
  function fillFromInstall(done: CatalogInstalled): void {
    const locale = currentLocale();
    const state: Partial<ScheduleFormState> = {
      label: done.detail.title,
      skill: done.skillName,
      scratch: recipePromptText(done.recipe, locale),
    };
    if (artifactFormatOf(provider.value) !== done.flavour) state.provider = done.flavour;
    const recommendation = readScheduleRecommendation(done.recipe, locale);
    if (recommendation) Object.assign(state, recommendationFields(recommendation));
    writeForm(state);
    const official = done.detail.official === true;
    catalogRef = { agentSlug: done.detail.slug, releaseVersion: done.version, provider: done.flavour, skillName: done.skillName, official };
    libraryOrigin = {
      kind: 'official_catalog',
      agentSlug: done.detail.slug,
      releaseVersion: done.version,
      recipeDigest: done.recipeDigest,
      skillName: done.skillName,
      official,
    };
    renderOptions();
    showTab('form');
    f('label')?.focus();
  }

  const catalogPane = bindCatalogPane(dialog, () => ({ path: project, target: editorTarget }), parts, fillFromInstall);

  async function loadLibrary(): Promise<void> {
    entries = asLibraryEntries(await safe(parts.libList(), [], 'hb: library'));
    const badge = q<HTMLElement>('[data-lib-count]');
    badge.textContent = String(entries.length);
    badge.hidden = entries.length === 0;
    drawLibrary();
  }

  function drawLibrary(): void {
    const list = q<HTMLElement>('[data-lib-list]');
    if (entries.length === 0) {
      list.innerHTML = `<div class="muted hb-lib-empty">${t('hb.lib.empty')}</div>`;
      return;
    }
    const shown = searchLibrary(entries, q('[data-lib-search]').value);
    if (shown.length === 0) {
      list.innerHTML = `<div class="muted hb-lib-empty">${t('hb.lib.noMatch')}</div>`;
      return;
    }
    list.innerHTML = shown
      .map((entry) => {
        const id = escapeHtml(entry.id);
        const meta = libraryRowMeta(entry)
          .map((part) => `<span>${escapeHtml(part)}</span>`)
          .join('');
        return (
          `<div class="hb-lib-row" tabindex="0" data-lib-id="${id}" title="${t('hb.lib.useHint')}">` +
          `<div class="hb-lib-main"><div class="hb-lib-name">${escapeHtml(entry.name)}</div>` +
          `<div class="hb-lib-meta">${entry.input?.provider ? providerChip(entry.input.provider) : ''}${meta}</div></div>` +
          `<button type="button" class="hbtn" data-lib-rename="${id}" title="${t('hb.lib.rename')}">${icon('pencil', 13)}</button>` +
          `<button type="button" class="hbtn" data-lib-delete="${id}" title="${t('hb.lib.delete')}">${icon('trash', 13)}</button>` +
          `</div>`
        );
      })
      .join('');
  }

  function useEntry(entry: LibraryEntry): void {
    fillFromInput(entry.input ?? {});
    rememberedName = entry.name;
    void parts.libUse(entry.id).catch(() => {});
    showTab('form');
    f('label')?.focus();
  }

  async function errorDialog(error: unknown): Promise<void> {
    await parts.confirm({ title: translate('common.error'), message: heartbeatErrorText(error), okLabel: translate('common.ok') });
  }

  async function renameEntry(entry: LibraryEntry): Promise<void> {
    const name = await parts.prompt({ title: translate('hb.lib.renameTitle'), value: entry.name, okLabel: translate('common.save') });
    if (!name || name === entry.name) return;
    try {
      await parts.libRename(entry.id, name);
      if (rememberedName === entry.name) rememberedName = name;
    } catch (error) {
      await errorDialog(error);
    }
    await loadLibrary();
  }

  async function deleteEntry(entry: LibraryEntry): Promise<void> {
    const ok = await parts.confirm({
      title: translate('hb.lib.deleteConfirm.title', { name: entry.name }),
      message: translate('hb.lib.deleteConfirm.msg'),
      okLabel: translate('common.delete'),
      danger: true,
    });
    if (!ok) return;
    try {
      await parts.libDelete(entry.id);
    } catch (error) {
      await errorDialog(error);
    }
    await loadLibrary();
  }

  async function saveToLibrary(): Promise<void> {
    const input = collect();
    if (!input) return;
    const name = await parts.prompt({
      title: translate('hb.lib.nameTitle'),
      value: rememberedName || input.label || '',
      placeholder: translate('hb.lib.namePlaceholder'),
      okLabel: translate('common.save'),
    });
    if (!name) return;
    const existing = entryNamed(entries, name);
    if (existing) {
      const replace = await parts.confirm({
        title: translate('hb.lib.overwrite.title', { name: existing.name }),
        message: translate('hb.lib.overwrite.msg'),
        okLabel: translate('common.save'),
      });
      if (!replace) return;
    }
    try {
      await parts.libSave(existing ? existing.id : null, name, input, libraryOrigin);
    } catch (error) {
      showError(heartbeatErrorText(error));
      return;
    }
    showError('');
    rememberedName = name;
    await loadLibrary();
    showTab('library');
  }

  // ---- saving ------------------------------------------------------------------------------

  return new Promise<void>((resolve) => {
    let closed = false;
    let saving = false;
    const close = (): void => {
      if (closed) return;
      closed = true;
      unbindSpec.dispose();
      catalogPane.dispose();
      window.removeEventListener('keydown', onKey, true);
      overlay.remove();
      resolve();
    };

    async function save(mode: 'save' | 'later' | 'now'): Promise<void> {
      if (saving) return;
      const input = collect();
      if (!input) return;
      saving = true;
      let id: string;
      try {
        if (view) {
          await parts.update(view.id, input);
          id = view.id;
        } else {
          id = String(await parts.create(input));
        }
      } catch (error) {
        saving = false;
        showError(heartbeatErrorText(error));
        return;
      }
      let failure: unknown = null;
      try {
        if (mode === 'later') await parts.setPaused(id, true);
        else if (view?.status === 'paused') await parts.setPaused(id, false);
        if (mode === 'now') await parts.fireNow(id, false);
      } catch (error) {
        failure = error;
      }
      close();
      afterSave?.();
      if (failure !== null) await errorDialog(failure);
    }

    // Escape closes the editor only when nothing was open above it: a prompt above takes its
    // own Escape, a confirmation above keeps both open.
    function onKey(event: KeyboardEvent): void {
      if (event.key !== 'Escape') return;
      const overlays = document.querySelectorAll('.modal-overlay');
      if (overlays[overlays.length - 1] !== overlay) return;
      event.preventDefault();
      close();
    }
    window.addEventListener('keydown', onKey, true);

    overlay.addEventListener('mousedown', (event) => {
      if (event.target === overlay) close();
    });
    dialog.addEventListener('input', (event) => {
      const target = event.target as HTMLElement;
      if (target.dataset.f === 'scratch') refreshBytes();
      else if (target.dataset.f === 'skill' && catalogRef && f('skill')!.value.trim() !== catalogRef.skillName) {
        catalogRef = null;
        libraryOrigin = null;
      } else if (target.hasAttribute('data-lib-search')) drawLibrary();
    });
    dialog.addEventListener('change', (event) => {
      const target = event.target as HTMLInputElement;
      if (target.hasAttribute('data-cad')) showDays();
      else if (target.dataset.f === 'everyDay' && target.checked) dayBoxes().forEach((box) => (box.checked = false));
      else if (target.hasAttribute('data-day') && target.checked) f('everyDay')!.checked = false;
      else if ((target as HTMLElement) === provider) {
        if (catalogRef && artifactFormatOf(provider.value) !== catalogRef.provider) {
          catalogRef = null;
          libraryOrigin = null;
        }
        renderOptions();
      }
    });
    dialog.addEventListener('keydown', (event) => {
      const row = (event.target as HTMLElement).closest?.<HTMLElement>('.hb-lib-row');
      if (!row || row !== event.target || (event.key !== 'Enter' && event.key !== ' ')) return;
      event.preventDefault();
      const entry = entries.find((candidate) => candidate.id === row.dataset.libId);
      if (entry) useEntry(entry);
    });
    dialog.addEventListener('click', (event) => {
      const element = event.target as HTMLElement;
      const tab = element.closest<HTMLButtonElement>('.hb-tab');
      if (tab) {
        if (!tab.disabled && tab.dataset.tab) showTab(tab.dataset.tab);
        return;
      }
      const byId = (id: string | undefined): LibraryEntry | undefined => entries.find((entry) => entry.id === id);
      const rename = element.closest<HTMLElement>('[data-lib-rename]');
      if (rename) {
        const entry = byId(rename.dataset.libRename);
        if (entry) void renameEntry(entry);
        return;
      }
      const remove = element.closest<HTMLElement>('[data-lib-delete]');
      if (remove) {
        const entry = byId(remove.dataset.libDelete);
        if (entry) void deleteEntry(entry);
        return;
      }
      const row = element.closest<HTMLElement>('.hb-lib-row');
      if (row) {
        const entry = byId(row.dataset.libId);
        if (entry) useEntry(entry);
        return;
      }
      const act = element.closest<HTMLElement>('[data-act]')?.dataset.act;
      if (act === 'save') void save('save');
      else if (act === 'save-later') void save('later');
      else if (act === 'save-now') void save('now');
      else if (act === 'lib-save') void saveToLibrary();
      else if (act === 'browse') void browse();
      else if (act === 'llm-reset') void resetOptions();
    });

    async function browse(): Promise<void> {
      try {
        const picked = await parts.pickFolder(project, translate('hb.editor.outputDirPick'));
        const folder = Array.isArray(picked) ? picked[0] : picked;
        if (!folder) return;
        const input = f('outputDir')!;
        input.value = projectRelativePath(project, folder);
        input.focus();
      } catch (error) {
        await errorDialog(error);
      }
    }

    async function resetOptions(): Promise<void> {
      try {
        settings = (await parts.getSettings()) as AppSettings;
      } catch (e) {
        console.error('hb: reload settings', e);
      }
      valuesByProvider.set(provider.value, savedProviderValues(settings, provider.value));
      renderOptions();
    }

    void loadLibrary();
    void catalogPane.load();
    // The modal is as tall as its content, at most 86 % of the window.
    requestAnimationFrame(() => {
      if (closed) return;
      dialog.style.height = `${Math.round(Math.min(dialog.scrollHeight, window.innerHeight * 0.86))}px`;
    });
    f('label')?.focus();
  });
}
