// The memory tab of the settings modal: what the agents get from the memory store. Every
// change is saved at once, so it stays even when the modal is then cancelled.

import { api, defaultMemorySettings, escapeHtml, type AppSettings } from '../../shared/api.ts';
import { translate, translateError } from '../../shared/i18n.ts';
import { updateSettings } from '../../shared/settings-writes.ts';

type MemorySettings = ReturnType<typeof defaultMemorySettings>;

const TOGGLES = [
  ['injectFileEnabled', 'memory.settings.injectFile', 'memory.settings.injectFileHelp'],
  ['wireMcpEnabled', 'memory.settings.wireMcp', 'memory.settings.wireMcpHelp'],
  ['autoDistillOnClose', 'memory.settings.autoDistill', 'memory.settings.autoDistillHelp'],
] as const;

/** How many memories go into a launch: a whole number in 1..50; nothing, anything that is not
 *  a number, and zero give the default 8 (a field emptied to type a new value must not save 1). */
export function clampTopK(raw: unknown): number {
  const value = typeof raw === 'number' ? raw : typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : NaN;
  if (!Number.isFinite(value) || value === 0) return 8;
  return Math.min(50, Math.max(1, Math.round(value)));
}

function memoryBlock(settings: AppSettings): MemorySettings {
  const block = settings.memory;
  return { ...defaultMemorySettings(), ...(block && typeof block === 'object' ? (block as Partial<MemorySettings>) : {}) };
}

function markup(memory: MemorySettings): string {
  const t = (key: string): string => escapeHtml(translate(key));
  const toggles = TOGGLES.map(
    ([key, label, help]) =>
      `<label class="field field-toggle"><input type="checkbox" data-mem="${key}"${memory[key] === true ? ' checked' : ''}>` +
      `<span class="field-toggle-text"><span class="field-label">${t(label)}</span><div class="field-help">${t(help)}</div></span></label>`,
  ).join('');
  return (
    toggles +
    `<div class="field"><span class="field-label">${t('memory.settings.injectTopK')}</span>` +
    `<input type="number" class="field-input mem-topk" data-mem="injectTopK" min="1" max="50" step="1" value="${clampTopK(memory.injectTopK)}">` +
    `<div class="field-help">${t('memory.settings.injectTopKHelp')}</div></div>` +
    '<div class="mem-status muted" aria-live="polite"></div>'
  );
}

/** Fills the settings modal's form area with the memory settings. The area may be given to
 *  another tab at any time; late answers then change nothing. */
export function renderMemorySettingsTab(area: HTMLElement): void {
  const root = document.createElement('div');
  root.className = 'mem-settings';
  root.innerHTML = `<div class="muted">${escapeHtml(translate('common.loading'))}</div>`;
  area.replaceChildren(root);
  let statusTimer: ReturnType<typeof setTimeout> | undefined;

  // The saved mark goes after a moment; an error stays until the next change.
  function showStatus(text: string, fades: boolean): void {
    const status = root.querySelector<HTMLElement>('.mem-status');
    if (!status) return;
    status.textContent = text;
    clearTimeout(statusTimer);
    if (!fades) return;
    statusTimer = setTimeout(() => {
      status.textContent = '';
    }, 1500);
  }

  async function save(key: string, value: unknown): Promise<void> {
    try {
      await updateSettings((settings) => ({ ...settings, memory: { ...memoryBlock(settings), [key]: value } }));
      if (root.isConnected) showStatus(translate('common.saved'), true);
    } catch (e) {
      if (root.isConnected) showStatus(`${translate('common.error')} : ${translateError(e)}`, false);
    }
  }

  root.addEventListener('change', (event) => {
    const input = event.target as HTMLInputElement;
    const key = input.getAttribute('data-mem');
    if (!key) return;
    if (input.type === 'checkbox') {
      void save(key, input.checked);
    } else {
      const topK = clampTopK(input.value);
      input.value = String(topK);
      void save(key, topK);
    }
  });

  void (async () => {
    let settings: AppSettings;
    try {
      settings = await api.getSettings();
    } catch {
      if (root.isConnected) root.innerHTML = `<div class="muted">${escapeHtml(translate('memory.settings.loadError'))}</div>`;
      return;
    }
    if (root.isConnected) root.innerHTML = markup(memoryBlock(settings));
  })();
}
