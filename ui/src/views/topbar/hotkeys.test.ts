import { describe, expect, it } from 'vitest';
import { isNewTerminalChord, matchesHotkey, parseHotkey } from './hotkeys.ts';

const press = (key: string, mods: Partial<Record<'ctrl' | 'meta' | 'shift' | 'alt', boolean>> = {}, code = '') => ({
  key,
  code,
  ctrlKey: mods.ctrl ?? false,
  metaKey: mods.meta ?? false,
  shiftKey: mods.shift ?? false,
  altKey: mods.alt ?? false,
});

describe('parseHotkey', () => {
  it.each([
    ['ctrl+m', { ctrl: true, meta: false, shift: false, alt: false, key: 'm' }],
    ['Ctrl + Shift + K', { ctrl: true, meta: false, shift: true, alt: false, key: 'k' }],
    ['cmd+alt+p', { ctrl: false, meta: true, shift: false, alt: true, key: 'p' }],
    ['meta+F2', { ctrl: false, meta: true, shift: false, alt: false, key: 'f2' }],
    ['ctrl+', { ctrl: true, meta: false, shift: false, alt: false, key: 'm' }],
    ['ctrl+hyper+j', { ctrl: true, meta: false, shift: false, alt: false, key: 'j' }],
    ['', { ctrl: false, meta: false, shift: false, alt: false, key: 'm' }],
  ])('reads %j', (text, parsed) => {
    expect(parseHotkey(text)).toEqual(parsed);
  });
});

describe('matchesHotkey', () => {
  const ctrlShiftK = parseHotkey('ctrl+shift+k');
  const ctrlM = parseHotkey('ctrl+m');
  it.each([
    ['Ctrl+Shift+K on ctrl+shift+k', press('K', { ctrl: true, shift: true }), ctrlShiftK, true],
    ['Ctrl+M on ctrl+shift+k', press('m', { ctrl: true }), ctrlShiftK, false],
    ['Ctrl+M on ctrl+m', press('m', { ctrl: true }), ctrlM, true],
    ['Ctrl+Alt+M on ctrl+m (extra flag)', press('m', { ctrl: true, alt: true }), ctrlM, false],
    ['Ctrl+Meta+M on ctrl+m', press('m', { ctrl: true, meta: true }), ctrlM, false],
    ['Ctrl+Shift+M on ctrl+m', press('M', { ctrl: true, shift: true }), ctrlM, false],
    ['M alone on ctrl+m', press('m'), ctrlM, false],
    ['Ctrl+N on ctrl+m', press('n', { ctrl: true }), ctrlM, false],
  ])('%s', (_name, event, hotkey, expected) => {
    expect(matchesHotkey(event, hotkey)).toBe(expected);
  });
});

describe('isNewTerminalChord', () => {
  it.each([
    ['Ctrl+Shift+Digit5', press('%', { ctrl: true, shift: true }, 'Digit5'), true],
    ['Ctrl+Shift and "%" from another layout', press('%', { ctrl: true, shift: true }, 'Quote'), true],
    ['Ctrl+Shift+Digit5 typing "(" on an AZERTY layout', press('(', { ctrl: true, shift: true }, 'Digit5'), true],
    ['with Alt', press('%', { ctrl: true, shift: true, alt: true }, 'Digit5'), false],
    ['with Meta', press('%', { ctrl: true, shift: true, meta: true }, 'Digit5'), false],
    ['without Shift', press('5', { ctrl: true }, 'Digit5'), false],
    ['Ctrl+Shift+Digit6', press('^', { ctrl: true, shift: true }, 'Digit6'), false],
  ])('%s', (_name, event, expected) => {
    expect(isNewTerminalChord(event)).toBe(expected);
  });
});
