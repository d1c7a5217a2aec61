import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { renderPanels } from '../panels/testHost';
import { installFakeShell } from '../test/fakeShell';
import { renderWithData } from '../test/render';
import { MessageBoxHost } from './MessageBox';
import { messageBox } from './messageBox';

describe('message box', () => {
  it('shows a refused change in the page’s own dialog above the panel, then gives the keys back', async () => {
    const alert = vi.spyOn(window, 'alert').mockImplementation(() => {});
    installFakeShell({
      GetSettings: () => ({ auto_launch: false, theme: 'dark', minimize_to_tray_on_close: false }),
      SetTheme: () => ({ ok: false, error: 'settings: write: disk full' }),
    });
    const { user } = renderPanels('settings');
    const select = await screen.findByLabelText('Theme');
    await user.selectOptions(select, 'light');

    const box = await screen.findByRole('alertdialog');
    expect(box).toHaveAttribute('aria-modal', 'true');
    expect(box).toHaveAccessibleName("Couldn't change theme: settings: write: disk full");
    const ok = within(box).getByRole('button', { name: 'OK' });
    await waitFor(() => expect(ok).toHaveFocus());
    expect(alert).not.toHaveBeenCalled();

    // The box holds the keys: Tab stays on it, Escape closes it and not the panel under it.
    await user.tab();
    expect(ok).toHaveFocus();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Settings' })).toBeInTheDocument();
    expect(select).toHaveValue('dark');
    expect(select).toHaveFocus();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('shows messages one after another, with the technical text beneath a plain sentence', async () => {
    const user = userEvent.setup();
    renderWithData(
      <>
        <button type="button">before</button>
        <MessageBoxHost />
      </>,
    );
    const before = screen.getByRole('button', { name: 'before' });
    before.focus();
    act(() => {
      messageBox('Could not update favorites');
      messageBox('Save failed: api: PUT /v1/prefs: Could not connect to server');
    });
    const first = screen.getByRole('alertdialog');
    expect(first).toHaveAccessibleName('Could not update favorites');
    await user.click(within(first).getByRole('button', { name: 'OK' }));

    const second = screen.getByRole('alertdialog');
    expect(within(second).getByText(/can't reach its service/)).toBeInTheDocument();
    expect(
      within(second).getByText('Save failed: api: PUT /v1/prefs: Could not connect to server'),
    ).toHaveClass('error-detail');
    await user.keyboard('{Enter}');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(before).toHaveFocus();
  });

  it('stays on top of a panel that opens while it shows', async () => {
    installFakeShell({ GetSettings: () => new Promise(() => {}) });
    const { user } = renderPanels();
    act(() => messageBox('Could not update favorites'));
    const ok = within(screen.getByRole('alertdialog')).getByRole('button', { name: 'OK' });
    await waitFor(() => expect(ok).toHaveFocus());
    // The tray's "Settings…" opens the panel behind the box.
    fireEvent.click(screen.getByRole('button', { name: 'open settings' }));
    expect(screen.getByRole('dialog', { name: 'Settings' })).toBeInTheDocument();
    expect(ok).toHaveFocus();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Settings' })).toBeInTheDocument();
    expect(screen.getByRole('dialog', { name: 'Settings' })).toHaveFocus();
  });
});
