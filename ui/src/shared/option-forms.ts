// Forms for the launch options of the coding agents, built from the option descriptions the
// back end returns with `provider_specs`: one field per option, shaped by its kind. Shared by
// the settings modal and by every view that keeps option values of its own (recurring tasks).

import './option-forms.css';
import { escapeHtml } from './api.ts';
import { translate } from './i18n.ts';
import { icon } from './icons.ts';
import { disposable, type Disposable } from './lifetime.ts';

/** One choice of an enum option. */
export interface SpecOption {
  value: string;
  /** A dictionary key, or the value itself (effort levels), which then shows unchanged. */
  label: string;
  dangerous: boolean;
}

/** One launch option of a provider. */
export interface SpecField {
  key: string;
  label: string;
  help: string;
  kind: 'text' | 'enum' | 'list' | 'toggle' | 'args' | 'keyval' | string;
  dangerous: boolean;
  flag: string;
  valuePrefix: string;
  emit: string;
  placeholder: string;
  options: SpecOption[];
  onArgs: string[];
  onEnv: [string, string] | null;
}

/** The options of one provider, in the order they are shown. */
export interface ProviderSpec {
  provider: string;
  label: string;
  fields: SpecField[];
}

/** Option values of one provider: option key to value (toggles booleans, the rest texts). */
export type SpecValues = Record<string, unknown>;

/** One line of a summary of option values. */
export interface SpecSummaryEntry {
  label: string;
  value: string;
  dangerous: boolean;
}

const MULTILINE_KINDS = new Set(['list', 'args', 'keyval']);

function isTextList(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((item) => typeof item === 'string');
}

function helpLine(field: SpecField): string {
  return field.help ? `<div class="field-help">${escapeHtml(translate(field.help))}</div>` : '';
}

function placeholderAttr(field: SpecField): string {
  return field.placeholder ? ` placeholder="${escapeHtml(translate(field.placeholder))}"` : '';
}

function alertMark(field: SpecField): string {
  return field.dangerous ? ` ${icon('alert', 11)}` : '';
}

/** The markup of one option field holding `value`. */
export function renderSpecField(field: SpecField, value: unknown): string {
  const key = ` data-key="${escapeHtml(field.key)}"`;
  const danger = field.dangerous ? ' field-danger' : '';
  const label = escapeHtml(translate(field.label));

  if (field.kind === 'toggle') {
    const checked = value === true ? ' checked' : '';
    return (
      `<label class="field field-toggle${danger}"><input type="checkbox"${key}${checked}>` +
      `<span class="field-toggle-text"><span class="field-head"><span class="field-label">${label}</span>${alertMark(field)}</span>` +
      `${helpLine(field)}</span></label>`
    );
  }

  if (field.kind === 'enum') {
    const current = typeof value === 'string' ? value : '';
    const choices = [`<option value=""${current === '' ? ' selected' : ''}>${escapeHtml(translate('settings.defaultOption'))}</option>`]
      .concat(
        field.options.map((option) => {
          const text = translate(option.label) + (option.dangerous ? ' ⚠' : '');
          const selected = option.value === current && current !== '' ? ' selected' : '';
          return `<option value="${escapeHtml(option.value)}"${selected}>${escapeHtml(text)}</option>`;
        }),
      )
      .join('');
    return (
      `<div class="field${danger}"><span class="field-head"><span class="field-label">${label}</span>${alertMark(field)}</span>` +
      `<select class="field-input"${key}>${choices}</select>${helpLine(field)}</div>`
    );
  }

  if (MULTILINE_KINDS.has(field.kind)) {
    const text = typeof value === 'string' ? value : isTextList(value) ? value.join('\n') : '';
    // The HTML parser drops a line feed right after the opening tag: a value that starts
    // with one gets a second, so its blank first line survives.
    const lead = text.startsWith('\n') ? '\n' : '';
    return (
      `<div class="field${danger}"><span class="field-label">${label}</span>` +
      `<textarea class="field-input field-textarea" rows="3"${key}${placeholderAttr(field)} spellcheck="false">${lead}${escapeHtml(text)}</textarea>` +
      `${helpLine(field)}</div>`
    );
  }

  const text = typeof value === 'string' ? value : '';
  return (
    `<div class="field${danger}"><span class="field-label">${label}</span>` +
    `<input type="text" class="field-input"${key} value="${escapeHtml(text)}"${placeholderAttr(field)} spellcheck="false">` +
    `${helpLine(field)}</div>`
  );
}

/** The markup of every field of `spec` in its order, or a "no options" line without a spec. */
export function renderSpecForm(spec: ProviderSpec | null | undefined, values: SpecValues): string {
  if (!spec) return `<div class="muted">${escapeHtml(translate('settings.noOptions'))}</div>`;
  return spec.fields.map((field) => renderSpecField(field, values[field.key])).join('');
}

/** Writes every edit of a field inside `container` into the option values (the object, or
 *  the one the function returns at that moment), then calls `onChange`. The result stops it. */
export function bindSpecForm(
  container: HTMLElement,
  values: SpecValues | (() => SpecValues),
  onChange?: () => void,
): Disposable {
  const handler = (event: Event): void => {
    const element = event.target as HTMLElement | null;
    const key = element?.getAttribute?.('data-key');
    if (!element || key === null || key === undefined) return;
    const target = typeof values === 'function' ? values() : values;
    const tag = element.tagName;
    if (tag === 'INPUT' && (element as HTMLInputElement).type === 'checkbox') {
      target[key] = (element as HTMLInputElement).checked;
    } else if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') {
      target[key] = (element as HTMLInputElement).value;
    } else {
      return;
    }
    onChange?.();
  };
  container.addEventListener('input', handler);
  container.addEventListener('change', handler);
  return disposable(() => {
    container.removeEventListener('input', handler);
    container.removeEventListener('change', handler);
  });
}

function isBlank(value: unknown): boolean {
  return value === undefined || value === null || value === '' || value === false;
}

function textForm(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

function itemsOf(value: unknown): string[] {
  const raw = Array.isArray(value) ? value.map(textForm) : typeof value === 'string' ? value.split('\n') : [];
  return raw.map((item) => item.trim()).filter((item) => item !== '');
}

function hasField(spec: ProviderSpec | null | undefined, key: string): boolean {
  return !!spec && spec.fields.some((field) => field.key === key);
}

/** Short lines describing the set options, for chips and information lines. Environment
 *  entries show their names only: their values often hold tokens. */
export function summarizeSpecValues(spec: ProviderSpec | null | undefined, values: SpecValues): SpecSummaryEntry[] {
  const entries: SpecSummaryEntry[] = [];
  for (const field of spec?.fields ?? []) {
    const value = values[field.key];
    if (isBlank(value)) continue;
    const label = translate(field.label);
    if (field.kind === 'toggle') {
      if (value === true || value === 'true') entries.push({ label, value: '', dangerous: field.dangerous });
    } else if (field.kind === 'enum') {
      const option = field.options.find((candidate) => candidate.value === value);
      entries.push({
        label,
        value: option ? translate(option.label) : textForm(value),
        dangerous: field.dangerous || !!option?.dangerous,
      });
    } else if (MULTILINE_KINDS.has(field.kind)) {
      let items = itemsOf(value);
      if (field.kind === 'keyval') {
        items = items.map((item) => item.split('=')[0]!.trim()).filter((name) => name !== '');
      }
      if (items.length > 0) entries.push({ label, value: items.join(', '), dangerous: field.dangerous });
    } else {
      entries.push({ label, value: textForm(value), dangerous: field.dangerous });
    }
  }
  for (const [key, value] of Object.entries(values)) {
    if (hasField(spec, key) || isBlank(value)) continue;
    entries.push({ label: key, value: value === true ? '' : textForm(value), dangerous: false });
  }
  return entries;
}

/** A complete set of values: one entry per field of `spec` (toggles booleans, the rest
 *  texts), after the entries of `previous` whose keys name no field. */
export function normalizeSpecValues(
  spec: ProviderSpec | null | undefined,
  values: SpecValues,
  previous: SpecValues = {},
): SpecValues {
  const result: SpecValues = {};
  for (const [key, value] of Object.entries(previous)) {
    if (!hasField(spec, key)) result[key] = value;
  }
  for (const field of spec?.fields ?? []) {
    const value = values[field.key];
    if (field.kind === 'toggle') result[field.key] = value === true || value === 'true';
    else if (isTextList(value)) result[field.key] = value.join('\n');
    else if (value === undefined || value === null) result[field.key] = '';
    else result[field.key] = textForm(value);
  }
  return result;
}
