// The language picker: placed by the settings modal and by Mission Control's settings, so it
// lives here rather than in either view.

import { escapeHtml } from './api.ts';
import { currentLocale, setLocale, SUPPORTED_LOCALES, translate } from './i18n.ts';

/** The picker's markup: a label and a select with `selectId`, the current locale selected.
 *  Each language is named in its own words, whatever the current locale. */
export function renderLanguagePicker(selectId: string): string {
  const current = currentLocale();
  const options = SUPPORTED_LOCALES.map(
    (code) =>
      `<option value="${escapeHtml(code)}"${code === current ? ' selected' : ''}>` +
      `${escapeHtml(translate(`app.lang.${code}`))}</option>`,
  ).join('');
  return (
    `<label class="settings-lang"><span class="field-label">${escapeHtml(translate('settings.language.label'))}</span>` +
    `<select class="field-input" id="${escapeHtml(selectId)}">${options}</select></label>`
  );
}

/** Makes a change of the select with `selectId` inside `container` switch the page language.
 *  The result removes that listener (nothing to remove when the select is missing). */
export function bindLanguagePicker(container: ParentNode, selectId: string): () => void {
  const select = Array.from(container.querySelectorAll('select')).find((element) => element.id === selectId);
  if (!select) return () => {};
  const onChange = (): void => {
    void setLocale(select.value);
  };
  select.addEventListener('change', onChange);
  return () => select.removeEventListener('change', onChange);
}
