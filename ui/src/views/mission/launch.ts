// The launch flow behind the provider buttons of the wall's new-session cards: whether each
// provider's program is installed (asked once per provider and target), the install assistant
// for a missing one, and the modal that asks for a first prompt before the projects shell
// starts the agent.

import { escapeHtml, localTarget, type Target } from '../../shared/api.ts';
import { emit } from '../../shared/bus.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { insertShortcutPhrase, shortcutCaption, shortcutsForProject, shortcutsProjectKey } from '../../shared/prompt-shortcuts.ts';
import { AvailabilityCache, availabilityKey, displayName, providerName } from './model.ts';
import type { MissionContext } from './types.ts';

/** The launch flow's operations, as the wall uses them. */
export interface Launcher {
  /** Marks each provider button under `root` with its program's availability once known. */
  checkAvailability(root: HTMLElement): Promise<void>;
  /** Starts a new agent of `provider` in `project`: the install assistant first when its
   *  program is missing, then the launch modal. */
  launch(project: string, provider: string): Promise<void>;
}

/** Builds the launch flow; `redrawWall` redraws the wall when it is the current tab, and
 *  `isDisposed` tells whether the page went away. */
export function createLauncher(ctx: MissionContext, redrawWall: () => void, isDisposed: () => boolean): Launcher {
  const { api, hooks } = ctx;
  const availability = new AvailabilityCache((key) => {
    const [provider = '', where = 'local'] = key.split('|');
    const target: Target = where.startsWith('wsl:') ? { kind: 'wsl', distro: where.slice(4) } : localTarget;
    return api.providerAvailable(provider, target);
  });

  async function checkAvailability(root: HTMLElement): Promise<void> {
    const buttons = [...root.querySelectorAll<HTMLButtonElement>('.mc-launch')];
    await Promise.all(
      buttons.map(async (button) => {
        const project = button.closest<HTMLElement>('.mc-group')?.dataset.project ?? '';
        const provider = button.dataset.provider ?? '';
        const available = await availability.get(availabilityKey(provider, ctx.targetOf(project)));
        if (!button.isConnected) return;
        button.classList.toggle('missing', !available);
        button.innerHTML = (available ? '' : icon('download', 11)) + escapeHtml(providerName(provider));
        button.title = available
          ? translate('mc.wall.newSessionIn', { provider: providerName(provider), project: displayName(project) })
          : translate('mc.wall.cliMissing', { provider: providerName(provider) });
      }),
    );
  }

  async function launch(project: string, provider: string): Promise<void> {
    emit('focus:project', { project });
    const target = ctx.targetOf(project);
    const key = availabilityKey(provider, target);
    const available = await availability.get(key);
    if (isDisposed()) return;
    if (available) openLaunchModal(project, provider);
    else await openInstallModal(project, provider, key);
  }

  async function openInstallModal(project: string, provider: string, key: string): Promise<void> {
    const overlay = document.body.appendChild(document.createElement('div'));
    overlay.className = 'modal-overlay';
    overlay.innerHTML =
      `<div class="modal mc-install-modal"><div class="mc-modal-head"><span class="modal-title">${escapeHtml(displayName(project))}</span>` +
      `<button type="button" class="mc-icon-btn" data-act="close" title="${escapeHtml(translate('common.close'))}">${icon('x', 13)}</button></div>` +
      `<div class="mc-install-host"></div></div>`;
    let panel: { dispose(): void } | null = null;
    const close = () => {
      panel?.dispose();
      panel = null;
      overlay.remove();
    };
    overlay.querySelector('[data-act="close"]')!.addEventListener('click', close);
    overlay.addEventListener('mousedown', (event) => {
      if (event.target === overlay) close();
    });
    const load = hooks.loadInstallPanel ?? (() => import('../../shared/install-panel.ts').then((module) => module.createInstallPanel));
    const createInstallPanel = await load();
    if (!overlay.isConnected) return;
    panel = createInstallPanel(overlay.querySelector('.mc-install-host') as HTMLElement, {
      provider,
      label: providerName(provider),
      target: ctx.targetOf(project),
      cwd: project,
      onReady: () => {
        availability.mark(key, true);
        close();
        redrawWall();
        openLaunchModal(project, provider);
      },
    });
  }

  function openLaunchModal(project: string, provider: string): void {
    const target = ctx.targetOf(project);
    const shortcuts = shortcutsForProject(shortcutsProjectKey(project, target));
    const overlay = document.body.appendChild(document.createElement('div'));
    overlay.className = 'modal-overlay';
    overlay.innerHTML =
      `<div class="modal mc-launch-modal"><div class="modal-title">${escapeHtml(translate('mc.launch.title', { provider: providerName(provider) }))}</div>` +
      `<div class="mc-launch-project"><span>${escapeHtml(translate('mc.launch.project'))}</span> <b>${escapeHtml(displayName(project))}</b></div>` +
      `<textarea class="modal-input mc-launch-text" rows="8" spellcheck="false" placeholder="${escapeHtml(translate('mc.launch.placeholder'))}"></textarea>` +
      `<div class="mc-launch-shortcuts"${shortcuts.length ? '' : ' hidden'}>${shortcuts
        .map((shortcut, index) => `<button type="button" class="mc-chip" data-shortcut="${index}">${escapeHtml(shortcutCaption(shortcut))}</button>`)
        .join('')}</div>` +
      `<div class="mc-launch-attach"></div>` +
      `<label class="mc-toggle"><input type="checkbox" class="mc-launch-submit" checked> <span>${escapeHtml(translate('mc.launch.autoSubmit'))}</span></label>` +
      `<div class="mc-help">${escapeHtml(translate('mc.launch.autoSubmitHelp'))}</div>` +
      `<div class="modal-actions"><button type="button" class="btn btn-secondary" data-act="cancel">${escapeHtml(translate('common.cancel'))}</button>` +
      `<button type="button" class="btn btn-secondary" data-act="bare">${escapeHtml(translate('mc.launch.withoutPrompt'))}</button>` +
      `<button type="button" class="btn btn-primary" data-act="launch">${escapeHtml(translate('mc.launch.launch'))}</button></div></div>`;
    const text = overlay.querySelector('.mc-launch-text') as HTMLTextAreaElement;
    const submit = overlay.querySelector('.mc-launch-submit') as HTMLInputElement;
    void import('../../shared/captures.ts').then(({ createAttachmentStrip }) => {
      if (overlay.isConnected) createAttachmentStrip({ container: overlay.querySelector('.mc-launch-attach') as HTMLElement, textarea: text, target });
    });
    const close = () => overlay.remove();
    const go = (prompt: string) => {
      close();
      emit('mc:new-agent', { project, provider, prompt, submit: submit.checked });
    };
    overlay.addEventListener('mousedown', (event) => {
      if (event.target === overlay) close();
    });
    overlay.addEventListener('click', (event) => {
      const element = event.target as HTMLElement;
      const act = element.closest<HTMLElement>('[data-act]')?.dataset.act;
      const shortcut = element.closest<HTMLElement>('[data-shortcut]')?.dataset.shortcut;
      if (act === 'cancel') close();
      else if (act === 'bare') go('');
      else if (act === 'launch') go(text.value);
      else if (shortcut !== undefined) insertShortcutPhrase(text, shortcuts[Number(shortcut)]?.text ?? '');
    });
    text.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        go(text.value);
      } else if (event.key === 'Escape') {
        event.preventDefault();
        close();
      }
    });
    text.focus();
  }

  return { checkAvailability, launch };
}
