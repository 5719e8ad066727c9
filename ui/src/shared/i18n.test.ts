import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const settingsCalls = vi.hoisted(() => ({
  getSettings: vi.fn<() => Promise<Record<string, unknown>>>(),
  saveSettings: vi.fn<(settings: Record<string, unknown>) => Promise<unknown>>(),
}));

vi.mock('./api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('./api.ts')>();
  return { ...original, api: settingsCalls };
});

import {
  currentLocale,
  dictionaries,
  initLocale,
  localeSubscriberCount,
  onLocaleChange,
  setLocale,
  translate,
  translateCodedError,
  translateError,
} from './i18n.ts';
import { en } from './locales/en.ts';

async function useLocale(code: 'en' | 'fr' | 'es'): Promise<void> {
  settingsCalls.getSettings.mockResolvedValue({ locale: code });
  await initLocale();
  settingsCalls.getSettings.mockReset();
  settingsCalls.saveSettings.mockReset();
}

beforeEach(async () => {
  await useLocale('en');
});

afterEach(() => {
  settingsCalls.getSettings.mockReset();
  settingsCalls.saveSettings.mockReset();
});

describe('dictionaries', () => {
  const placeholders = (text: string): string[] => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((m) => m[1]!).sort();

  it.each(['fr', 'es'] as const)('%s has exactly the English key set', (code) => {
    expect(Object.keys(dictionaries[code]).sort()).toEqual(Object.keys(en).sort());
  });

  it.each(['fr', 'es'] as const)('%s uses the same placeholders as English in every text', (code) => {
    for (const [key, text] of Object.entries(en)) {
      expect({ key, placeholders: placeholders(dictionaries[code][key] ?? '') }).toEqual({
        key,
        placeholders: placeholders(text),
      });
    }
  });

  it('holds the shared words and back-end error keys in all three languages', () => {
    const commonKeys = Object.keys(en).filter((key) => key.startsWith('common.'));
    const errorKeys = Object.keys(en).filter((key) => key.startsWith('errors.'));
    expect(commonKeys).toHaveLength(16);
    expect(errorKeys).toHaveLength(9);
    expect(dictionaries.fr['errors.folderExists']).toBe('Le dossier « {value} » existe déjà.');
    expect(dictionaries.es['errors.folderExists']).toBe('La carpeta «{value}» ya existe.');
  });
});

describe('translate', () => {
  it.each([
    [1, '1 agent'],
    [0, '0 agents'],
    [2, '2 agents'],
  ])('picks the plural form for count %i', (count, text) => {
    expect(translate('mc.wall.agentCount', { count })).toBe(text);
  });

  it('uses the plural form of the current locale', async () => {
    await useLocale('es');
    expect(translate('mc.wall.agentCount', { count: 1 })).toBe('1 agente');
    expect(translate('mc.wall.agentCount', { count: 3 })).toBe('3 agentes');
  });

  it('looks the plain key up when no plural form exists', () => {
    expect(translate('errors.wslNotDetected', { count: 2, value: 'x' })).toBe('WSL not detected: x');
  });

  it('falls back to English, then to the key itself', async () => {
    await useLocale('fr');
    const frOnly = dictionaries.fr as Record<string, string>;
    const saved = frOnly['common.copy'];
    delete frOnly['common.copy'];
    try {
      expect(translate('common.copy')).toBe('Copy');
    } finally {
      frOnly['common.copy'] = saved!;
    }
    expect(translate('common.copy')).toBe('Copier');
    expect(translate('no.such.key')).toBe('no.such.key');
  });

  it.each([
    ['missing placeholder stays', { other: 'x' }, 'WSL not detected: {value}'],
    ['zero is filled', { value: 0 }, 'WSL not detected: 0'],
    ['undefined stays', { value: undefined }, 'WSL not detected: {value}'],
    ['values are not escaped', { value: '<b>' }, 'WSL not detected: <b>'],
  ])('placeholders: %s', (_name, params, text) => {
    expect(translate('errors.wslNotDetected', params)).toBe(text);
  });

  it('returns the text as found without params', () => {
    expect(translate('term.tabLabel')).toBe('Terminal {n}');
  });
});

describe('translateError', () => {
  it.each([
    ['key with value', 'errors.folderExists|proj', 'The folder “proj” already exists.'],
    ['key without value', 'errors.urlNotAllowed', 'URL not allowed'],
    ['unknown key with value', 'errors.noSuchThing|proj', 'errors.noSuchThing|proj'],
    ['French sentence', 'Fichier trop volumineux (> 2 Mo)', 'Fichier trop volumineux (> 2 Mo)'],
    ['Error object', new Error('errors.gitNotFound|exit 128'), 'git not found or failed: exit 128'],
  ])('%s', (_name, input, text) => {
    expect(translateError(input)).toBe(text);
  });

  it('translates into the current locale', async () => {
    await useLocale('fr');
    expect(translateError('errors.folderExists|proj')).toBe('Le dossier « proj » existe déjà.');
  });
});

describe('translateCodedError', () => {
  it.each([
    ['cadence in minutes', 'err:cadence_below_floor|300000', 'Cadence below the configured floor (5 min). Raise the limit in settings to go lower.'],
    ['leading Error:', 'Error: err:busy_no_slot', en['hb.err.noSlot']],
    ['path detail', 'err:project_not_found|C:\\p', 'Project not found: C:\\p'],
    ['catalog group', 'err:catalog_recipe_hash', en['hb.catalog.err.integrity']],
    ['unknown code', 'Error:  err:mystery|x', 'err:mystery|x'],
    ['no code', 'Error: plain failure', 'plain failure'],
  ])('%s', (_name, input, text) => {
    expect(translateCodedError(input)).toBe(text);
  });
});

describe('locale', () => {
  it('starts from the saved supported locale and sets lang', async () => {
    settingsCalls.getSettings.mockResolvedValue({ locale: 'es' });
    await initLocale();
    expect(currentLocale()).toBe('es');
    expect(document.documentElement.getAttribute('lang')).toBe('es');
  });

  it.each([
    ['unsupported locale', () => Promise.resolve({ locale: 'de' })],
    ['failed read', () => Promise.reject('no back end')],
  ])('stays English on %s', async (_name, read) => {
    await useLocale('fr');
    settingsCalls.getSettings.mockImplementation(read);
    await initLocale();
    expect(currentLocale()).toBe('en');
    expect(document.documentElement.getAttribute('lang')).toBe('en');
  });

  it('switches, notifies in order and saves the whole settings', async () => {
    settingsCalls.getSettings.mockResolvedValue({ locale: 'en', theme: 'x', mc: { hotkey: 'ctrl+m' } });
    settingsCalls.saveSettings.mockResolvedValue(null);
    const seen: string[] = [];
    const stopA = onLocaleChange((code) => seen.push(`a:${code}`));
    const stopB = onLocaleChange((code) => seen.push(`b:${code}`));

    await setLocale('fr');

    expect(seen).toEqual(['a:fr', 'b:fr']);
    expect(document.documentElement.getAttribute('lang')).toBe('fr');
    expect(settingsCalls.saveSettings).toHaveBeenCalledWith({ locale: 'fr', theme: 'x', mc: { hotkey: 'ctrl+m' } });
    stopA();
    stopB();
    expect(localeSubscriberCount()).toBe(0);
  });

  it.each(['en', 'de'])('does nothing for %s (current or unsupported)', async (code) => {
    const subscriber = vi.fn();
    const stop = onLocaleChange(subscriber);
    await setLocale(code);
    expect(subscriber).not.toHaveBeenCalled();
    expect(settingsCalls.getSettings).not.toHaveBeenCalled();
    expect(settingsCalls.saveSettings).not.toHaveBeenCalled();
    expect(currentLocale()).toBe('en');
    stop();
  });

  it('keeps the new locale when saving fails, and logs it', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    settingsCalls.getSettings.mockResolvedValue({});
    settingsCalls.saveSettings.mockRejectedValue('disk full');
    await setLocale('es');
    expect(currentLocale()).toBe('es');
    expect(logged).toHaveBeenCalledWith('[i18n] persistance locale', 'disk full');
  });
});
