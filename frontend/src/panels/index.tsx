// The settings, privacy and about panels; the home screen decides which one is open.
export type PanelName = 'settings' | 'privacy' | 'about';

export interface PanelsProps {
  open: PanelName | null;
  onOpen: (p: PanelName) => void;
  onClose: () => void;
}

export function Panels(props: PanelsProps): JSX.Element | null {
  if (props.open === null) return null;
  return null;
}
