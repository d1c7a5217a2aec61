// The home screen's keyboard shortcuts: which action a key press asks for, if any.
import type { Phase } from './phase';

export type Shortcut = 'connect' | 'disconnect' | 'settings' | 'about' | 'quick-connect';

export interface KeyPress {
  key: string;
  code?: string;
  ctrlKey: boolean;
  shiftKey: boolean;
}

// Ctrl+Shift+, types "<" on a US layout, so the comma is also recognised by its physical key.
function isComma(e: KeyPress) {
  return e.key === ',' || e.code === 'Comma';
}

export function shortcutFor(
  e: KeyPress,
  state: { phase: Phase; selected: boolean },
): Shortcut | null {
  // Autofill sends key events without a key.
  if (!e.ctrlKey || typeof e.key !== 'string') return null;
  if (isComma(e)) return 'settings';
  if (!e.shiftKey) return null;
  switch (e.key.toLowerCase()) {
    case 'c':
      return state.selected && state.phase === 'idle' ? 'connect' : null;
    case 'd':
      return state.phase === 'connected' ? 'disconnect' : null;
    case 's':
      return 'settings';
    case 'a':
      return 'about';
    case 'q':
      return state.phase === 'idle' ? 'quick-connect' : null;
  }
  return null;
}
