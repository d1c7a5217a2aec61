// How one change of the settings panel is saved: auto-launch first, then automatic reconnect,
// then the theme, each
// refusal worded in a message box and ending the save; a failed call ends it without a word.
import type { SettingsView, Theme, ToggleResult } from '../api/types';

export interface SettingsChange {
  auto_launch?: boolean;
  auto_reconnect?: boolean;
  theme?: Theme;
}

export interface SettingsSaveDeps {
  setAutoLaunch: (enabled: boolean) => Promise<ToggleResult>;
  setAutoReconnect?: (enabled: boolean) => Promise<ToggleResult>;
  setTheme: (theme: Theme) => Promise<ToggleResult>;
  applyTheme: (theme: Theme) => void;
  messageBox: (text: string) => void;
}

// The settings to show after the change, or null when the shown ones stay.
export async function saveSettingsChange(
  shown: SettingsView,
  change: SettingsChange,
  deps: SettingsSaveDeps,
): Promise<SettingsView | null> {
  try {
    const next = { ...shown };
    if (change.auto_launch !== undefined && change.auto_launch !== shown.auto_launch) {
      const r = await deps.setAutoLaunch(change.auto_launch);
      if (!r.ok) {
        deps.messageBox(`Couldn't change auto-launch: ${r.error ?? ''}`);
        return null;
      }
      next.auto_launch = change.auto_launch;
    }
    const reconnectWas = shown.auto_reconnect ?? true;
    if (change.auto_reconnect !== undefined && change.auto_reconnect !== reconnectWas) {
      const r = await deps.setAutoReconnect?.(change.auto_reconnect);
      if (!r?.ok) {
        deps.messageBox(`Couldn't change automatic reconnect: ${r?.error ?? ''}`);
        return null;
      }
      next.auto_reconnect = change.auto_reconnect;
    }
    if (change.theme !== undefined && change.theme !== shown.theme) {
      const r = await deps.setTheme(change.theme);
      if (!r.ok) {
        deps.messageBox(`Couldn't change theme: ${r.error ?? ''}`);
        return null;
      }
      deps.applyTheme(change.theme);
      next.theme = change.theme;
    }
    return next;
  } catch {
    return null;
  }
}
