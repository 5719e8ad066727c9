// The agent settings: the page language, the memory and routing settings, and one tab of
// launch options per coding agent. The option tabs edit working copies that only the save
// button writes; the memory and routing tabs save each change themselves.

import './settings.css';
import { api, escapeHtml, type AppSettings } from '../../shared/api.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { bindLanguagePicker, renderLanguagePicker } from '../../shared/language-picker.ts';
import { DisposableBag, disposable } from '../../shared/lifetime.ts';
import { bindSpecForm, renderSpecForm, type ProviderSpec, type SpecValues } from '../../shared/option-forms.ts';
import { updateSettings } from '../../shared/settings-writes.ts';
import { renderMemorySettingsTab } from './memory-tab.ts';
import { renderRoutingTab } from './routing-tab.ts';

const LANG_SELECT_ID = 'settings-lang-select';
const FIXED_TABS = ['memory', 'routing'] as const;

function isSpec(value: unknown): value is ProviderSpec {
  const spec = value as ProviderSpec;
  return !!spec && typeof spec.provider === 'string' && typeof spec.label === 'string' && Array.isArray(spec.fields);
}

function providersOf(settings: AppSettings): Record<string, unknown> {
  const block = settings.providers;
  return block && typeof block === 'object' && !Array.isArray(block) ? (block as Record<string, unknown>) : {};
}

/** Working copies of every provider's option values: one shallow copy per spec, options
 *  the spec does not know included, so they are written back unchanged. */
export function workingValues(specs: ProviderSpec[], settings: AppSettings): Record<string, SpecValues> {
  const saved = providersOf(settings);
  const working: Record<string, SpecValues> = {};
  for (const spec of specs) {
    const values = saved[spec.provider];
    working[spec.provider] = values && typeof values === 'object' && !Array.isArray(values) ? { ...(values as SpecValues) } : {};
  }
  return working;
}

/** The settings to save: the freshly read ones with the option values replaced by the
 *  working copies. Providers the modal had no tab for keep what they had. */
export function settingsToSave(
  fresh: AppSettings,
  schemaVersion: unknown,
  working: Record<string, SpecValues>,
): AppSettings {
  return {
    ...fresh,
    schema_version: typeof schemaVersion === 'number' ? schemaVersion : 1,
    providers: { ...providersOf(fresh), ...working },
  };
}

async function load(): Promise<{ specs: ProviderSpec[]; settings: AppSettings }> {
  try {
    const [specs, settings] = await Promise.all([api.providerSpecs(), api.getSettings()]);
    return { specs: Array.isArray(specs) ? specs.filter(isSpec) : [], settings: settings ?? { schema_version: 1 } };
  } catch (e) {
    console.error('loadSettings', e);
    return { specs: [], settings: { schema_version: 1 } };
  }
}

function tabButton(id: string, content: string, extraClass = ''): string {
  return `<button type="button" class="settings-tab${extraClass}" data-tab="${escapeHtml(id)}">${content}</button>`;
}

/** Opens the settings on `requestedTab` ("memory", "routing" or a provider id; anything
 *  else opens the first tab). Settles when the modal closes. */
export async function openSettingsModal(requestedTab?: string): Promise<void> {
  const { specs, settings } = await load();
  const working = workingValues(specs, settings);
  const specById = new Map(specs.map((spec) => [spec.provider, spec]));
  const known = (tab: string | undefined): tab is string =>
    tab !== undefined && ((FIXED_TABS as readonly string[]).includes(tab) || specById.has(tab));
  let active: string = known(requestedTab) ? requestedTab : FIXED_TABS[0];

  const t = (key: string): string => escapeHtml(translate(key));
  const tabs =
    tabButton('memory', `${icon('history', 13)} ${t('memory.settings.tab')}`) +
    tabButton('routing', `${icon('gauge', 13)} ${t('routing.tab')}`) +
    specs.map((spec) => tabButton(spec.provider, escapeHtml(spec.label), ` prov-${escapeHtml(spec.provider)}`)).join('');

  const overlay = document.createElement('div');
  overlay.className = 'modal-overlay';
  overlay.innerHTML =
    '<div class="modal settings-modal">' +
    `<div class="settings-head"><div class="modal-title">${t('settings.title')}</div>` +
    `<span class="settings-sub muted">${t('settings.subtitle')}</span>${renderLanguagePicker(LANG_SELECT_ID)}</div>` +
    `<div class="settings-body"><div class="settings-tabs" id="settings-tabs">${tabs}</div>` +
    '<div class="settings-form" id="settings-form"></div></div>' +
    '<div class="modal-actions">' +
    `<button type="button" class="btn btn-secondary" data-act="cancel">${t('common.cancel')}</button>` +
    `<button type="button" class="btn btn-primary" data-act="save">${t('common.save')}</button></div></div>`;
  document.body.appendChild(overlay);

  const dialog = overlay.querySelector<HTMLElement>('.settings-modal')!;
  const form = overlay.querySelector<HTMLElement>('#settings-form')!;
  const saveButton = overlay.querySelector<HTMLButtonElement>('[data-act="save"]')!;
  const bag = new DisposableBag();
  // Edits on the memory and routing tabs carry no option key; these catch nothing there.
  const scratch: SpecValues = {};
  bag.add(disposable(bindLanguagePicker(dialog, LANG_SELECT_ID)));
  bag.add(bindSpecForm(form, () => (specById.has(active) ? (working[active] ??= {}) : scratch)));

  function show(tab: string): void {
    active = tab;
    overlay.querySelectorAll<HTMLElement>('.settings-tab').forEach((button) => {
      button.classList.toggle('active', button.dataset.tab === tab);
    });
    if (tab === 'memory' || tab === 'routing') {
      saveButton.hidden = true;
      if (tab === 'memory') renderMemorySettingsTab(form);
      else renderRoutingTab(form);
      return;
    }
    saveButton.hidden = false;
    form.innerHTML = renderSpecForm(specById.get(tab), working[tab] ?? {});
  }

  return new Promise<void>((resolve) => {
    let closed = false;
    const close = (): void => {
      if (closed) return;
      closed = true;
      bag.dispose();
      overlay.remove();
      resolve();
    };

    async function save(): Promise<void> {
      saveButton.disabled = true;
      try {
        await updateSettings((fresh) => settingsToSave(fresh, settings.schema_version, working));
      } catch (e) {
        console.error('saveSettings', e);
      }
      close();
    }

    bag.listen(overlay, 'mousedown', (event) => {
      if (event.target === overlay) close();
    });
    bag.listen(dialog, 'click', (event) => {
      const element = event.target as HTMLElement;
      const tab = element.closest<HTMLElement>('.settings-tab');
      if (tab?.dataset.tab) {
        show(tab.dataset.tab);
        return;
      }
      const act = element.closest<HTMLElement>('[data-act]')?.dataset.act;
      if (act === 'cancel') close();
      else if (act === 'save' && !saveButton.disabled) void save();
    });
    show(active);
  });
}
