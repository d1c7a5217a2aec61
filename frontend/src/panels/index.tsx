// The settings, privacy and about panels; the home screen decides which one is open.
import { AboutPanel } from './AboutPanel';
import { PrivacyPanel } from './PrivacyPanel';
import { SettingsPanel } from './SettingsPanel';
import './panels.css';

export type PanelName = 'settings' | 'privacy' | 'about';

export interface PanelsProps {
  open: PanelName | null;
  onOpen: (p: PanelName) => void;
  onClose: () => void;
}

export function Panels({ open, onOpen, onClose }: PanelsProps): JSX.Element | null {
  switch (open) {
    case 'settings':
      return <SettingsPanel key="settings" onOpen={onOpen} onClose={onClose} />;
    case 'privacy':
      return <PrivacyPanel key="privacy" onClose={onClose} />;
    case 'about':
      return <AboutPanel key="about" onClose={onClose} />;
    default:
      return null;
  }
}
