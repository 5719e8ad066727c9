import { beforeEach, describe, expect, it, vi } from 'vitest';

// A back end whose answers the test releases one by one, so that writes can overlap.
const backEnd = vi.hoisted(() => {
  const log: string[] = [];
  const held: (() => void)[] = [];
  let stored: Record<string, unknown> = {};
  let failNextSave: unknown = null;
  const later = <T>(work: () => T) =>
    new Promise<T>((resolve, reject) =>
      held.push(() => {
        try {
          resolve(work());
        } catch (e) {
          reject(e);
        }
      }),
    );
  return {
    log,
    held,
    reset(initial: Record<string, unknown>) {
      stored = structuredClone(initial);
      log.length = 0;
      held.length = 0;
      failNextSave = null;
    },
    stored: () => stored,
    failNextSaveWith(error: unknown) {
      failNextSave = error;
    },
    api: {
      getSettings: () => {
        log.push('get');
        return later(() => structuredClone(stored));
      },
      saveSettings: (settings: Record<string, unknown>) => {
        log.push(`save ${JSON.stringify(settings)}`);
        return later(() => {
          if (failNextSave !== null) {
            const error = failNextSave;
            failNextSave = null;
            throw error;
          }
          stored = structuredClone(settings);
          return null;
        });
      },
    },
  };
});

vi.mock('./api.ts', async (importOriginal) => {
  const original = await importOriginal<typeof import('./api.ts')>();
  return { ...original, api: backEnd.api };
});

import { updateSettings } from './settings-writes.ts';

async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

/** Answers every call the back end holds, until the writes have all ended. */
async function answerAll(): Promise<void> {
  for (let round = 0; round < 20; round++) {
    await flush();
    const next = backEnd.held.shift();
    if (!next) return;
    next();
  }
}

beforeEach(() => {
  backEnd.reset({ locale: 'en', memory: { injectTopK: 8 }, theme: 'dark' });
});

describe('settings writes', () => {
  it('keeps both of two changes asked within one round trip, each read after the write before', async () => {
    const locale = updateSettings((fresh) => ({ ...fresh, locale: 'fr' }));
    const memory = updateSettings((fresh) => ({ ...fresh, memory: { ...(fresh.memory as object), injectTopK: 3 } }));
    await answerAll();
    await Promise.all([locale, memory]);
    expect(backEnd.stored()).toEqual({ locale: 'fr', memory: { injectTopK: 3 }, theme: 'dark' });
    expect(backEnd.log).toEqual([
      'get',
      'save {"locale":"fr","memory":{"injectTopK":8},"theme":"dark"}',
      'get',
      'save {"locale":"fr","memory":{"injectTopK":3},"theme":"dark"}',
    ]);
  });

  it('rejects a failed write alone; the writes after it still run', async () => {
    backEnd.failNextSaveWith('disk full');
    const failed = updateSettings((fresh) => ({ ...fresh, locale: 'es' }));
    const next = updateSettings((fresh) => ({ ...fresh, theme: 'light' }));
    const outcome = failed.then(
      () => 'saved',
      (e: unknown) => e,
    );
    await answerAll();
    expect(await outcome).toBe('disk full');
    await next;
    expect(backEnd.stored()).toEqual({ locale: 'en', memory: { injectTopK: 8 }, theme: 'light' });
  });

  it.each([
    ['nothing', null],
    ['a list', []],
  ])('saves nothing over settings read as %s', async (_name, answer) => {
    const read = backEnd.api.getSettings;
    backEnd.api.getSettings = () => Promise.resolve(answer as unknown as Record<string, unknown>);
    try {
      await expect(updateSettings((fresh) => ({ ...fresh, locale: 'fr' }))).rejects.toThrow('get_settings gave no settings');
    } finally {
      backEnd.api.getSettings = read;
    }
    expect(backEnd.log.filter((line) => line.startsWith('save'))).toEqual([]);
  });
});
