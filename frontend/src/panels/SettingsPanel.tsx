// Theme and start at log-on, and the way to the privacy and about panels.
import { useRef, useState } from 'react';
import { GetSettings, SetAutoLaunch, SetAutoReconnect, SetTheme } from '../api/calls';
import type { SettingsView, Theme } from '../api/types';
import { Panel } from '../components/Panel';
import { applyTheme } from '../theme';
import { messageBox } from '../ui/messageBox';
import type { PanelName } from './index';
import { saveSettingsChange, type SettingsChange } from './settingsSave';
import { ControlRow } from './ControlRow';
import { usePanelRead } from './usePanelRead';

const THEMES: { value: Theme; label: string }[] = [
  { value: 'dark', label: 'Dark' },
  { value: 'light', label: 'Light' },
  { value: 'system', label: 'System' },
];

interface Props {
  onOpen: (p: PanelName) => void;
  onClose: () => void;
}

export function SettingsPanel({ onOpen, onClose }: Props) {
  const read = usePanelRead('settings', GetSettings);
  const [saved, setSaved] = useState<SettingsView | null>(null);
  // The change being saved: shown at once, with a note, until the answer keeps or drops it.
  const [pending, setPending] = useState<SettingsChange | null>(null);
  const saving = pending !== null;
  const savingNow = useRef(false);
  const kept = saved ?? read.data ?? null;
  const shown = kept && pending ? { ...kept, ...pending } : kept;

  const change = async (c: SettingsChange) => {
    if (!kept || savingNow.current) return;
    savingNow.current = true;
    setPending(c);
    try {
      const next = await saveSettingsChange(kept, c, {
        setAutoLaunch: SetAutoLaunch,
        setAutoReconnect: SetAutoReconnect,
        setTheme: SetTheme,
        applyTheme,
        messageBox,
      });
      if (next) setSaved(next);
    } finally {
      savingNow.current = false;
      setPending(null);
    }
  };

  return (
    <Panel title="Settings" onClose={onClose}>
      {!shown ? (
        <p className="muted" role="status">
          Loading…
        </p>
      ) : (
        <div className="panel-rows">
          <ControlRow label="Theme" saving={pending?.theme !== undefined}>
            {(id) => (
              <select
                id={id}
                value={shown.theme}
                disabled={saving}
                onChange={(e) => void change({ theme: e.target.value as Theme })}
              >
                {THEMES.map((t) => (
                  <option key={t.value} value={t.value}>
                    {t.label}
                  </option>
                ))}
              </select>
            )}
          </ControlRow>
          <ControlRow label="Launch on Windows startup" saving={pending?.auto_launch !== undefined}>
            {(id) => (
              <input
                id={id}
                type="checkbox"
                className="panel-check"
                checked={shown.auto_launch}
                disabled={saving}
                onChange={(e) => void change({ auto_launch: e.target.checked })}
              />
            )}
          </ControlRow>
          <ControlRow
            label="Reconnect automatically"
            saving={pending?.auto_reconnect !== undefined}
          >
            {(id) => (
              <input
                id={id}
                type="checkbox"
                className="panel-check"
                checked={shown.auto_reconnect ?? true}
                disabled={saving}
                onChange={(e) => void change({ auto_reconnect: e.target.checked })}
              />
            )}
          </ControlRow>
          <button
            type="button"
            className="link-button panel-link"
            onClick={() => onOpen('privacy')}
          >
            Privacy (DNS + exclusions)…
          </button>
          <button type="button" className="link-button panel-link" onClick={() => onOpen('about')}>
            About Norvessa…
          </button>
        </div>
      )}
    </Panel>
  );
}
