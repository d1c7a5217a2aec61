import { fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installFakeShell } from '../test/fakeShell';
import { renderPanels } from './testHost';

const settingsShell = () =>
  installFakeShell({
    GetSettings: () => ({ auto_launch: false, theme: 'dark', minimize_to_tray_on_close: false }),
  });

describe('panels as dialogs', () => {
  it('takes focus in, keeps Tab inside, closes on Escape and gives focus back', async () => {
    settingsShell();
    const { user } = renderPanels();
    const opener = screen.getByRole('button', { name: 'open settings' });
    await user.click(opener);
    const dialog = screen.getByRole('dialog', { name: 'Settings' });
    expect(dialog).toHaveAttribute('aria-modal', 'true');
    expect(dialog).toHaveFocus();
    await screen.findByLabelText('Theme');

    const order = [
      'Theme',
      'Launch on Windows startup',
      'Reconnect automatically',
      'Privacy (DNS + exclusions)…',
      'About Norvessa…',
      'Close',
    ];
    const focused = () => {
      const el = document.activeElement as HTMLInputElement;
      return el.labels?.[0]?.firstChild?.textContent ?? el.textContent;
    };
    const seen: (string | null)[] = [];
    for (let i = 0; i < order.length + 1; i++) {
      await user.tab();
      seen.push(focused());
    }
    expect(seen).toEqual([...order, 'Theme']);
    await user.tab({ shift: true });
    expect(focused()).toBe('Close');

    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(opener).toHaveFocus();
  });

  it('going from settings to about leaves focus with the first opener when about closes', async () => {
    installFakeShell({
      GetSettings: () => ({ auto_launch: false, theme: 'dark', minimize_to_tray_on_close: false }),
      About: () => new Promise(() => {}),
    });
    const { user } = renderPanels();
    const opener = screen.getByRole('button', { name: 'open settings' });
    await user.click(opener);
    await user.click(await screen.findByRole('button', { name: 'About Norvessa…' }));
    expect(screen.getByRole('dialog', { name: 'About Norvessa' })).toHaveFocus();
    await user.keyboard('{Escape}');
    expect(opener).toHaveFocus();
  });

  it.each<[string, 'cover' | 'inside', 'cover' | 'inside', boolean]>([
    ['a click on the cover closes', 'cover', 'cover', true],
    ['a click inside does not', 'inside', 'inside', false],
    ['a drag from inside out to the cover does not', 'inside', 'cover', false],
    ['a drag from the cover into the panel does not', 'cover', 'inside', false],
  ])('%s', async (_, down, up, closes) => {
    settingsShell();
    renderPanels('settings');
    const dialog = screen.getByRole('dialog', { name: 'Settings' });
    const cover = dialog.parentElement!;
    const at = (where: 'cover' | 'inside') => (where === 'cover' ? cover : dialog);
    fireEvent.mouseDown(at(down));
    fireEvent.mouseUp(at(up));
    // A browser sends the click to the nearest element holding both ends of the press.
    fireEvent.click(down === up ? at(up) : cover);
    await waitFor(() => expect(screen.queryByRole('dialog') === null).toBe(closes));
  });
});
