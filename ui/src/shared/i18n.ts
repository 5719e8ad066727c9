// Dictionaries, the current locale and the turning of back-end error texts into texts
// of the page. Every text the page shows goes through `translate`.

import { api } from './api.ts';
import { en } from './locales/en.ts';
import { es } from './locales/es.ts';
import { fr } from './locales/fr.ts';
import { updateSettings } from './settings-writes.ts';

/** The supported locales, in the order the language picker lists them. */
export const SUPPORTED_LOCALES = ['en', 'fr', 'es'] as const;
export type Locale = (typeof SUPPORTED_LOCALES)[number];

/** The three dictionaries; exported so tests can compare their keys and placeholders. */
export const dictionaries: Readonly<Record<Locale, Readonly<Record<string, string>>>> = { en, fr, es };

/** Values for the `{word}` placeholders of a text. */
export type TranslateParams = Record<string, unknown>;

let locale: Locale = 'en';
const subscribers = new Set<(locale: Locale) => void>();

/** Whether `value` names a supported locale. */
export function isSupportedLocale(value: unknown): value is Locale {
  return typeof value === 'string' && (SUPPORTED_LOCALES as readonly string[]).includes(value);
}

/** The current locale code. */
export function currentLocale(): Locale {
  return locale;
}

function has(dictionary: Readonly<Record<string, string>>, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(dictionary, key);
}

// The current locale first, then English, then the key itself, so a missing text
// shows up on screen as its key instead of as nothing.
function lookup(key: string): string {
  const current = dictionaries[locale];
  if (has(current, key)) return current[key] as string;
  if (has(en, key)) return en[key] as string;
  return key;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/** Fills the placeholders whose word is a defined property of `params`; others stay as written. */
export function fillPlaceholders(text: string, params: TranslateParams): string {
  return text.replace(PLACEHOLDER, (whole, word: string) => {
    if (!Object.prototype.hasOwnProperty.call(params, word)) return whole;
    const value = params[word];
    return value === undefined ? whole : String(value);
  });
}

/** The text of `key` in the current locale with its placeholders filled. A numeric
 *  `count` picks the ".one" or ".other" form when that form exists. Not escaped. */
export function translate(key: string, params?: TranslateParams): string {
  let lookupKey = key;
  if (params && typeof params.count === 'number') {
    const plural = `${key}.${params.count === 1 ? 'one' : 'other'}`;
    if (has(dictionaries[locale], plural) || has(en, plural)) lookupKey = plural;
  }
  const text = lookup(lookupKey);
  return params ? fillPlaceholders(text, params) : text;
}

/** Calls `subscriber` with the new locale on every switch; the result unsubscribes. */
export function onLocaleChange(subscriber: (locale: Locale) => void): () => void {
  // Wrapped so the same function subscribed twice is two subscriptions.
  const entry = (next: Locale): void => subscriber(next);
  subscribers.add(entry);
  return () => {
    subscribers.delete(entry);
  };
}

/** Number of locale subscribers; lets component tests prove they left none behind. */
export function localeSubscriberCount(): number {
  return subscribers.size;
}

function applyLang(next: Locale): void {
  document.documentElement.setAttribute('lang', next);
}

/** Starts in English, then takes the saved `locale` of the settings when it is supported.
 *  A failed read keeps English silently. */
export async function initLocale(): Promise<void> {
  locale = 'en';
  applyLang('en');
  try {
    const settings = await api.getSettings();
    if (isSupportedLocale(settings?.locale)) {
      locale = settings.locale;
      applyLang(locale);
    }
  } catch {
    // No settings yet, or no back end: the page stays in English.
  }
}

/** Switches to `next`, tells the subscribers and saves it in the settings file.
 *  An unsupported or already current locale does nothing. */
export async function setLocale(next: string): Promise<void> {
  if (!isSupportedLocale(next) || next === locale) return;
  locale = next;
  applyLang(next);
  for (const subscriber of [...subscribers]) {
    try {
      subscriber(next);
    } catch (e) {
      console.error('[i18n] locale subscriber failed', e);
    }
  }
  try {
    await updateSettings((settings) => ({ ...settings, locale: next }));
  } catch (e) {
    console.error('[i18n] persistance locale', e);
  }
}

function textOf(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

const ERROR_KEY = /^errors\.[A-Za-z0-9_.]+/;

/** The text to show for a failed command: an "errors." key (optionally "|" + value) is
 *  translated; anything else, or a key no dictionary holds, is returned unchanged. */
export function translateError(error: unknown): string {
  const text = textOf(error);
  const match = ERROR_KEY.exec(text);
  if (!match) return text;
  const key = match[0];
  const rest = text.slice(key.length);
  const params = rest.startsWith('|') ? { value: rest.slice(1) } : undefined;
  const translated = translate(key, params);
  // A key in no dictionary comes back as itself: show the raw text instead.
  return translated === key ? text : translated;
}

type CodedEntry = { key: string; param?: string; value?: (detail: string) => unknown };

const CODED_ERRORS: Record<string, CodedEntry> = {
  busy_already_running: { key: 'hb.err.alreadyRunning' },
  busy_no_slot: { key: 'hb.err.noSlot' },
  busy_engine_paused: { key: 'hb.err.enginePaused' },
  busy_empty_scratch: { key: 'hb.err.emptyScratch' },
  busy_unavailable: { key: 'hb.err.unavailable' },
  empty_label: { key: 'hb.err.emptyLabel' },
  project_not_found: { key: 'hb.err.projectNotFound', param: 'path' },
  unknown_provider: { key: 'hb.err.unknownProvider', param: 'provider' },
  cadence_below_floor: {
    key: 'hb.err.cadenceBelowFloor',
    param: 'min',
    value: (detail) => Math.round(Number(detail) / 60000),
  },
  no_times: { key: 'hb.err.noTimes' },
  no_days: { key: 'hb.err.noDays' },
  invalid_day: { key: 'hb.err.invalidDay' },
  invalid_time: { key: 'hb.err.invalidTime' },
  invalid_window: { key: 'hb.err.invalidWindow' },
  unknown_schedule: { key: 'hb.err.unknownSchedule' },
  output_dirs: { key: 'hb.err.outputDirs', param: 'detail' },
  save_settings: { key: 'hb.err.saveSettings', param: 'detail' },
  empty_name: { key: 'hb.err.emptyName' },
  unknown_entry: { key: 'hb.err.unknownEntry' },
};

const CATALOG_GROUPS: Record<string, string[]> = {
  'hb.catalog.err.network': ['catalog_network', 'catalog_response', 'catalog_download'],
  'hb.catalog.err.signature': [
    'catalog_no_trust_key',
    'catalog_unknown_key',
    'catalog_key',
    'catalog_signature',
    'catalog_signature_algorithm',
  ],
  'hb.catalog.err.integrity': [
    'catalog_archive_hash',
    'catalog_manifest_hash',
    'catalog_recipe_hash',
    'catalog_file_hash',
    'catalog_archive',
    'catalog_archive_path',
    'catalog_archive_type',
  ],
  'hb.catalog.err.minimumVersion': ['catalog_minimum_version'],
  'hb.catalog.err.conflict': ['catalog_unowned_conflict'],
  'hb.catalog.err.modified': ['catalog_installation_modified'],
  'hb.catalog.err.missing': ['catalog_installation_missing', 'catalog_not_installed'],
  'hb.catalog.err.project': ['catalog_project'],
  'hb.catalog.err.install': ['catalog_install', 'catalog_staging', 'catalog_backup', 'catalog_db'],
};
for (const [key, codes] of Object.entries(CATALOG_GROUPS)) {
  for (const code of codes) CODED_ERRORS[code] = { key };
}

/** The text to show for a recurring-task or catalog failure ("err:" + code, optionally
 *  "|" + detail, perhaps behind "Error:"). Unknown codes and other texts come back as
 *  they are once the "Error:" prefix is removed. */
export function translateCodedError(error: unknown): string {
  const text = textOf(error).replace(/^Error:\s*/, '');
  if (!text.startsWith('err:')) return text;
  const body = text.slice('err:'.length);
  const bar = body.indexOf('|');
  const code = bar >= 0 ? body.slice(0, bar) : body;
  const detail = bar >= 0 ? body.slice(bar + 1) : '';
  const entry = Object.prototype.hasOwnProperty.call(CODED_ERRORS, code) ? CODED_ERRORS[code] : undefined;
  if (!entry) return text;
  if (!entry.param) return translate(entry.key);
  const value = entry.value ? entry.value(detail) : detail;
  return translate(entry.key, { [entry.param]: value });
}
