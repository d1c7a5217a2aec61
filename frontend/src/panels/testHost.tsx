// A stand-in for the home screen's part in the panels: openers, the open flag and close, and the
// page's message box as the root view has it.
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { renderWithData } from '../test/render';
import { MessageBoxHost } from '../ui/MessageBox';
import { Panels, type PanelName } from './index';

function Host({ initial }: { initial: PanelName | null }) {
  const [open, setOpen] = useState<PanelName | null>(initial);
  return (
    <>
      <button type="button" onClick={() => setOpen('settings')}>
        open settings
      </button>
      <button type="button" onClick={() => setOpen('privacy')}>
        open privacy
      </button>
      <button type="button" onClick={() => setOpen('about')}>
        open about
      </button>
      <Panels open={open} onOpen={setOpen} onClose={() => setOpen(null)} />
      <MessageBoxHost />
    </>
  );
}

export function renderPanels(initial: PanelName | null = null) {
  const user = userEvent.setup();
  return { user, ...renderWithData(<Host initial={initial} />) };
}
