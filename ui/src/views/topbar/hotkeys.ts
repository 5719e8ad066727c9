// Hotkey texts such as "ctrl+shift+k" and the exact-modifier test of a key event against them.

/** A parsed hotkey: the four modifier flags and the key name in lower case. */
export interface Hotkey {
  ctrl: boolean;
  meta: boolean;
  shift: boolean;
  alt: boolean;
  key: string;
}

/** The modifier and key state of a keyboard event that a hotkey is matched against. */
export type KeyState = Pick<KeyboardEvent, 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey' | 'key'>;

/** Reads "ctrl+m", "Cmd + Shift + K" and the like. Unknown parts are ignored; the key is the
 *  last part, or "m" when the text ends in "+" (an empty last part). */
export function parseHotkey(text: string): Hotkey {
  const parts = text
    .toLowerCase()
    .split('+')
    .map((part) => part.trim());
  return {
    ctrl: parts.includes('ctrl'),
    meta: parts.includes('cmd') || parts.includes('meta'),
    shift: parts.includes('shift'),
    alt: parts.includes('alt'),
    key: parts[parts.length - 1] || 'm',
  };
}

/** True when all four modifiers are exactly those of the hotkey (an extra Alt fails) and the
 *  key, in lower case, is the hotkey's key. */
export function matchesHotkey(event: KeyState, hotkey: Hotkey): boolean {
  return (
    event.ctrlKey === hotkey.ctrl &&
    event.metaKey === hotkey.meta &&
    event.shiftKey === hotkey.shift &&
    event.altKey === hotkey.alt &&
    typeof event.key === 'string' &&
    event.key.toLowerCase() === hotkey.key
  );
}

/** The fixed new-terminal chord: Ctrl+Shift+5, by physical key or by the "%" it types, with
 *  neither Alt nor Meta. */
export function isNewTerminalChord(event: KeyState & Pick<KeyboardEvent, 'code'>): boolean {
  return (
    event.ctrlKey && event.shiftKey && !event.altKey && !event.metaKey && (event.code === 'Digit5' || event.key === '%')
  );
}
