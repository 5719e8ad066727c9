// The one way the page writes the settings. The back end's save_settings takes the whole
// settings (a member left out takes its default), so every write reads them fresh, changes only
// the members its caller owns and saves the result. Writes run one at a time in the order they
// were asked for: two changes made within one round trip (the language picker and a memory
// toggle, say) both stay, where two interleaved read-then-write pairs would lose one.
// Depends on api only.

import { api, type AppSettings } from './api.ts';

/** The change one caller makes: the fresh settings in, the settings to save out, with only that
 *  caller's members changed. */
export type SettingsChange = (fresh: AppSettings) => AppSettings;

let queue: Promise<void> = Promise.resolve();

/** Reads the settings, applies `change` and saves the result, once every write asked for before
 *  this one has ended. Settles when this write is saved; rejects with its own failure (reading
 *  or saving), which does not stop the writes queued after it. */
export function updateSettings(change: SettingsChange): Promise<void> {
  const write = queue.then(async () => {
    const fresh: unknown = await api.getSettings();
    // Saving a change over anything but the settings would put every other member back to
    // its default.
    if (typeof fresh !== 'object' || fresh === null || Array.isArray(fresh)) throw new Error('get_settings gave no settings');
    await api.saveSettings(change(fresh as AppSettings));
  });
  queue = write.catch(() => {});
  return write;
}
