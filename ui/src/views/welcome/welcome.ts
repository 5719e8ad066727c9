// The welcome screen: the ways to bring a project in (open a folder, clone, a WSL folder or
// one of the installed distributions), the recent projects as cards, and a way to enter the
// IDE without a project. Shown when no project is open.

import './welcome.css';
import { api, escapeHtml, type Target } from '../../shared/api.ts';
import { translate } from '../../shared/i18n.ts';
import { icon } from '../../shared/icons.ts';
import { DisposableBag, type Component } from '../../shared/lifetime.ts';
import {
  addRecent,
  cloneRepoFlow,
  listDistros,
  listRecents,
  openFolderFlow,
  openWslFolderFlow,
  recentTarget,
  type OpenedProject,
  type RecentWorkspace,
} from '../../shared/open-flows.ts';

/** What the welcome screen hands back to the page. */
export interface WelcomeCallbacks {
  onOpenWorkspace: (path: string, target: Target) => void;
  onSkip: () => void;
}

/** The welcome screen as a component; `ready` settles once the recents are shown. */
export interface WelcomeScreen extends Component {
  ready: Promise<void>;
}

/** The folder line of a recent card: the parent folder of `path` (the path itself when it
 *  has no parent, as for "/app"). */
export function recentFolderLabel(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('\\'), trimmed.lastIndexOf('/'));
  return cut > 0 ? trimmed.slice(0, cut) : trimmed;
}

const LOGO =
  '<svg class="welcome-logo" viewBox="0 0 72 72" width="76" height="76" aria-hidden="true">' +
  '<defs><linearGradient id="tbk-g" x1="0" y1="0" x2="1" y2="1">' +
  '<stop offset="0" stop-color="#1a8fd6"/><stop offset="1" stop-color="#0e639c"/></linearGradient></defs>' +
  '<rect x="6" y="6" width="60" height="60" rx="16" fill="url(#tbk-g)"/>' +
  '<g fill="none" stroke="#ffffff" stroke-width="4" stroke-linecap="round" stroke-linejoin="round">' +
  '<path d="M22 24h28M36 24v26"/><path d="M24 46c4-4 8 4 12 0s8 4 12 0"/></g></svg>';

function recentRow(entry: RecentWorkspace, index: number): string {
  const target = recentTarget(entry);
  const badge =
    target.kind === 'wsl'
      ? ` <span class="recent-wsl" title="${escapeHtml(translate('welcome.wslBadge', { distro: target.distro }))}">` +
        `WSL · ${escapeHtml(target.distro)}</span>`
      : '';
  return (
    `<div class="recent-row" data-idx="${index}" title="${escapeHtml(entry.path)}">` +
    `<div class="recent-main"><span class="recent-name">${escapeHtml(entry.name ?? entry.path)}${badge}</span>` +
    `<span class="recent-path">${escapeHtml(recentFolderLabel(entry.path))}</span></div>` +
    `<span class="recent-remove" title="${escapeHtml(translate('welcome.removeRecent'))}">${icon('x', 12)}</span></div>`
  );
}

function markup(recents: RecentWorkspace[], distros: string[]): string {
  const t = (key: string): string => escapeHtml(translate(key));
  const hasWsl = distros.length > 0;
  const wslButton = hasWsl
    ? `<button type="button" id="btn-wsl" class="btn btn-secondary">${icon('terminal')} ${t('welcome.openWsl')}</button>`
    : '';
  const distroList = hasWsl
    ? `<div class="wsl-distros"><div class="wsl-distros-head">${t('welcome.wslDistros')}</div><div class="wsl-distros-list">` +
      distros
        .map(
          (name) =>
            `<button type="button" class="wsl-chip" data-distro="${escapeHtml(name)}"` +
            ` title="${escapeHtml(translate('welcome.openInDistro', { distro: name }))}">${icon('terminal', 12)} ${escapeHtml(name)}</button>`,
        )
        .join('') +
      '</div></div>'
    : '';
  const rows = recents.length === 0 ? `<div class="recents-empty">${t('welcome.noRecents')}</div>` : recents.map(recentRow).join('');
  return (
    '<div class="welcome"><div class="welcome-inner">' +
    LOGO +
    '<h1 class="welcome-title">Tallow Brook <span class="welcome-title-accent">IDE</span></h1>' +
    `<p class="welcome-sub">${t('welcome.tagline')}</p>` +
    '<div class="welcome-actions">' +
    `<button type="button" id="btn-open" class="btn btn-primary">${icon('folder')} ${t('welcome.openFolder')}</button>` +
    `<button type="button" id="btn-clone" class="btn btn-secondary">${icon('copy')} ${t('welcome.cloneRepo')}</button>` +
    wslButton +
    '</div>' +
    distroList +
    `<div class="recents"><div class="recents-head">${t('welcome.workspaces')}</div>` +
    `<div class="recents-list" id="recents-list">${rows}</div></div>` +
    `<button type="button" id="btn-skip" class="welcome-skip" title="${t('welcome.skipTitle')}">${t('welcome.skip')}</button>` +
    '</div></div>'
  );
}

/** Fills `container` with the welcome screen. It reads the recents and the distributions
 *  first; until then the container is left empty. */
export function renderWelcome(container: HTMLElement, callbacks: WelcomeCallbacks): WelcomeScreen {
  const bag = new DisposableBag();
  let recents: RecentWorkspace[] = [];
  let distros: string[] = [];
  let loaded = false;

  function draw(): void {
    if (!loaded || bag.disposed) return;
    container.innerHTML = markup(recents, distros);
  }

  // Runs one flow and opens what it brings; the flows tell the user about their own failures,
  // so anything thrown past them is a fault of the page and only logged.
  function run(flow: () => Promise<OpenedProject | null>, settled?: () => void): Promise<void> {
    return flow()
      .finally(() => settled?.())
      .then((project) => {
        if (project && !bag.disposed) callbacks.onOpenWorkspace(project.path, project.target);
      })
      .catch((e: unknown) => console.error('welcome: open flow failed', e));
  }

  async function removeRecent(row: HTMLElement, index: number): Promise<void> {
    const entry = recents[index];
    if (!entry) return;
    try {
      await api.removeRecentWorkspace(entry.path, recentTarget(entry));
    } catch (e) {
      console.error('removeRecentWorkspace', e);
      return;
    }
    // The row's place may have changed while the call ran; find the entry again.
    const at = recents.indexOf(entry);
    if (at < 0) return;
    recents.splice(at, 1);
    row.remove();
    const list = container.querySelector<HTMLElement>('#recents-list');
    list?.querySelectorAll<HTMLElement>('.recent-row').forEach((other, position) => {
      other.dataset.idx = String(position);
    });
    if (list && recents.length === 0) list.innerHTML = `<div class="recents-empty">${escapeHtml(translate('welcome.noRecents'))}</div>`;
  }

  async function openRecent(index: number): Promise<void> {
    const entry = recents[index];
    if (!entry) return;
    const target = recentTarget(entry);
    // Moves it to the front; a folder that vanished only fails here, the opener decides.
    await addRecent(entry.path, target);
    if (!bag.disposed) callbacks.onOpenWorkspace(entry.path, target);
  }

  bag.listen(container, 'click', (event) => {
    const element = event.target as HTMLElement;
    if (element.closest('#btn-skip')) {
      callbacks.onSkip();
      return;
    }
    if (element.closest('#btn-open')) {
      void run(openFolderFlow);
      return;
    }
    const clone = element.closest<HTMLButtonElement>('#btn-clone');
    if (clone) {
      if (clone.disabled) return;
      clone.disabled = true;
      void run(cloneRepoFlow, () => {
        clone.disabled = false;
      });
      return;
    }
    if (element.closest('#btn-wsl')) {
      void run(() => openWslFolderFlow());
      return;
    }
    const chip = element.closest<HTMLElement>('.wsl-chip');
    if (chip) {
      void run(() => openWslFolderFlow(chip.dataset.distro));
      return;
    }
    const row = element.closest<HTMLElement>('#recents-list .recent-row');
    if (!row) return;
    const index = Number(row.dataset.idx);
    if (element.closest('.recent-remove')) {
      event.stopPropagation();
      void removeRecent(row, index);
      return;
    }
    void openRecent(index);
  });
  bag.add({ dispose: () => container.replaceChildren() });

  const ready = (async () => {
    recents = await listRecents();
    distros = await listDistros();
    loaded = true;
    draw();
  })();

  return { ready, rerenderLabels: draw, dispose: () => bag.dispose() };
}
