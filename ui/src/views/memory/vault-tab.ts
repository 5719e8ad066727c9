// The vault tab of the memory modal: links the project to a notes vault through the vault's
// Local REST API plugin (on or off, scheme, port, key), tests the link and clears the stored key.
// Each render reads the link anew; the key field always starts empty, since the stored key never
// reaches the page (the view only says whether one is set).

import { api, escapeHtml, type ObsidianSettingsView, type ProjectRef } from '../../shared/api.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, disposable, type Component } from '../../shared/lifetime.ts';
import { failureLine, vaultInputOf, vaultProbeLine, type StateTone } from './extension-rules.ts';
import { relabel } from './extension-labels.ts';
import './extension-tabs.css';

/** The vault link commands the tab calls; tests pass ones built over a fake transport. */
export type VaultBackend = Pick<typeof api, 'obsidianGetSettings' | 'obsidianSetSettings' | 'obsidianProbe' | 'obsidianClearToken'>;

/** Fills `host` with the vault tab of `project`, read from the back end at once. */
export function renderVaultTab(host: HTMLElement, project: ProjectRef, backend: VaultBackend = api): Component {
  const bag = new DisposableBag();
  const e = (key: string): string => escapeHtml(translate(key));
  // Only the newest render may fill the tab or its status line.
  let generation = 0;
  bag.add(disposable(() => host.replaceChildren()));
  void render();

  /** Reads the link and draws the form; settles once the form is drawn (not the probe), with
   *  the render's number, or null when it drew no form. */
  async function render(): Promise<number | null> {
    const mine = ++generation;
    host.innerHTML = `<div class="muted">${e('common.loading')}</div>`;
    let view: ObsidianSettingsView;
    try {
      view = await backend.obsidianGetSettings(project);
    } catch (error) {
      if (current(mine)) host.innerHTML = `<div class="muted ext-error">${escapeHtml(failureLine(error))}</div>`;
      return null;
    }
    if (!current(mine)) return null;
    draw(view, mine);
    if (view.hasToken) void probe(mine);
    else say(mine, translate('memory.vault.stateUnconfigured'), 'neutral');
    return mine;
  }

  function current(mine: number): boolean {
    return !bag.disposed && mine === generation;
  }

  function say(mine: number, text: string, tone: StateTone): void {
    const state = host.querySelector<HTMLElement>('#ob-state');
    if (!current(mine) || !state) return;
    state.textContent = text;
    state.dataset.tone = tone;
  }

  function draw(view: ObsidianSettingsView, mine: number): void {
    const tokenHint = view.hasToken ? 'memory.vault.tokenSet' : 'memory.vault.tokenPlaceholder';
    const scheme = (value: string): string => `<option value="${value}"${view.scheme === value ? ' selected' : ''}>${value}</option>`;
    host.innerHTML =
      '<div class="ext-tab vault-tab">' +
      `<div class="ext-intro muted" data-label="memory.vault.intro">${e('memory.vault.intro')}</div>` +
      (view.vaultDetected
        ? `<div class="vault-detected muted">${icon('folder', 12)}<span data-label="memory.vault.detected">${e('memory.vault.detected')}</span></div>`
        : '') +
      '<label class="vault-enable" for="ob-enabled"><span class="vault-enable-text">' +
      `<span class="field-label" data-label="memory.vault.enabled">${e('memory.vault.enabled')}</span>` +
      `<span class="field-help" data-label="memory.vault.enabledHelp">${e('memory.vault.enabledHelp')}</span></span>` +
      `<input type="checkbox" id="ob-enabled"${view.enabled ? ' checked' : ''}></label>` +
      '<div class="vault-fields">' +
      '<label class="vault-field vault-narrow">' +
      `<span class="field-label" data-label="memory.vault.scheme">${e('memory.vault.scheme')}</span>` +
      `<select id="ob-scheme" class="field-input">${scheme('http')}${scheme('https')}</select></label>` +
      '<label class="vault-field vault-narrow">' +
      `<span class="field-label" data-label="memory.vault.port">${e('memory.vault.port')}</span>` +
      `<input type="number" id="ob-port" class="field-input" min="1" max="65535" value="${escapeHtml(String(view.port))}"></label>` +
      '<label class="vault-field vault-wide">' +
      `<span class="field-label">${icon('lock', 12)}<span data-label="memory.vault.token">${e('memory.vault.token')}</span></span>` +
      `<input type="password" id="ob-token" class="field-input" autocomplete="off" placeholder="${e(tokenHint)}" data-placeholder="${tokenHint}"></label>` +
      '</div>' +
      `<div class="ext-hint muted" data-label="memory.vault.hint">${e('memory.vault.hint')}</div>` +
      '<div class="vault-actions">' +
      `<button type="button" id="ob-save" class="btn btn-primary ext-btn">${icon('save', 13)}<span data-label="common.save">${e('common.save')}</span></button>` +
      `<button type="button" id="ob-test" class="btn btn-secondary ext-btn">${icon('refresh', 13)}<span data-label="memory.vault.test">${e('memory.vault.test')}</span></button>` +
      '<span class="vault-gap"></span>' +
      `<button type="button" id="ob-clear" class="btn btn-secondary ext-btn"${view.hasToken ? '' : ' disabled'}>${icon('trash', 13)}<span data-label="memory.vault.clear">${e('memory.vault.clear')}</span></button>` +
      '</div>' +
      '<div id="ob-state" class="ext-state" data-tone="neutral" aria-live="polite"></div>' +
      '</div>';
    const save = host.querySelector('#ob-save') as HTMLButtonElement;
    const clear = host.querySelector('#ob-clear') as HTMLButtonElement;
    // The listeners go with the elements: the next render replaces both.
    save.addEventListener('click', () => {
      if (!save.disabled) void submit(save, mine);
    });
    (host.querySelector('#ob-test') as HTMLElement).addEventListener('click', () => void probe(mine));
    clear.addEventListener('click', () => {
      if (!clear.disabled) void clearKey(mine);
    });
  }

  async function probe(mine: number): Promise<void> {
    say(mine, translate('memory.vault.testing'), 'neutral');
    try {
      const line = vaultProbeLine(await backend.obsidianProbe(project));
      say(mine, line.text, line.tone);
    } catch (error) {
      say(mine, failureLine(error), 'warning');
    }
  }

  async function submit(save: HTMLButtonElement, mine: number): Promise<void> {
    save.disabled = true;
    const value = (id: string): string => (host.querySelector(`#${id}`) as HTMLInputElement).value;
    const input = vaultInputOf({
      enabled: (host.querySelector('#ob-enabled') as HTMLInputElement).checked,
      scheme: value('ob-scheme'),
      port: value('ob-port'),
      token: value('ob-token'),
    });
    try {
      await backend.obsidianSetSettings(project, input);
    } catch (error) {
      // The form keeps what the user typed, so it can be corrected.
      say(mine, failureLine(error), 'warning');
      save.disabled = false;
      return;
    }
    if (current(mine)) await render();
  }

  async function clearKey(mine: number): Promise<void> {
    try {
      await backend.obsidianClearToken(project);
    } catch (error) {
      say(mine, failureLine(error), 'warning');
      return;
    }
    if (!current(mine)) return;
    const shown = await render();
    if (shown !== null) say(shown, translate('memory.vault.cleared'), 'neutral');
  }

  return {
    rerenderLabels: () => {
      if (!bag.disposed) relabel(host);
    },
    dispose: () => bag.dispose(),
  };
}
