import { describe, expect, it } from 'vitest';
import type { Phase } from './phase';
import { shortcutFor, type KeyPress } from './shortcuts';

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  ctrlKey: true,
  shiftKey: true,
  ...mods,
});

describe('shortcuts', () => {
  it.each<[string, KeyPress, Phase, boolean, string | null]>([
    ['Ctrl+Shift+C connects', press('C'), 'idle', true, 'connect'],
    ['Ctrl+Shift+C needs a selection', press('C'), 'idle', false, null],
    ['Ctrl+Shift+C not from error', press('C'), 'error', true, null],
    ['Ctrl+Shift+C not while connecting', press('c'), 'connecting', true, null],
    ['Ctrl+C alone is the copy key', press('c', { shiftKey: false }), 'idle', true, null],
    ['Shift+C without Ctrl', press('C', { ctrlKey: false }), 'idle', true, null],
    ['Ctrl+Shift+D disconnects', press('D'), 'connected', true, 'disconnect'],
    ['Ctrl+Shift+D only when connected', press('D'), 'disconnecting', true, null],
    ['Ctrl+, opens settings', press(',', { shiftKey: false }), 'connecting', false, 'settings'],
    ['Ctrl+Shift+, on a US layout', press('<', { code: 'Comma' }), 'error', false, 'settings'],
    ['Ctrl+Shift+, by its key', press(','), 'idle', false, 'settings'],
    ['Ctrl+Shift+S opens settings', press('S'), 'connected', false, 'settings'],
    ['Ctrl+Shift+A opens about', press('A'), 'disconnecting', false, 'about'],
    ['Ctrl+Shift+Q quick-connects', press('Q'), 'idle', false, 'quick-connect'],
    ['Ctrl+Shift+Q only when idle', press('Q'), 'error', false, null],
    ['other keys do nothing', press('X'), 'idle', true, null],
    ['a key event without a key', press(undefined as unknown as string), 'idle', true, null],
    ['"<" elsewhere than the comma key', press('<', { code: 'IntlBackslash' }), 'idle', true, null],
  ])('%s', (_, e, phase, selected, want) => expect(shortcutFor(e, { phase, selected })).toBe(want));
});
