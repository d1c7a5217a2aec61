// The choice of exit on the connection card: a button showing the selected exit that opens a
// list of favorites, recents and all exits, each row with a star for the favorites. The list is
// groups of plain buttons, not a list box: a row holds two controls (the exit and its star),
// which a list box's options cannot. Arrow keys move between the exits all the same. The home
// screen owns the selection; the picker reports a new choice through `onSelect`. A panel that
// opens over the screen (`covered`) closes the list: a panel covers everything.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { GetPlaces, ToggleFavorite } from '../api/calls';
import type { PlacesView, ProbeEntry } from '../api/types';
import { queryKeys } from '../data/queryClient';
import { anyLayerOpen } from '../ui/layers';
import { messageBox } from '../ui/messageBox';
import { countryName } from './country';
import { Flag } from './Flag';
import { buildSections, latencyText, loadOf } from './sections';

interface Props {
  exits: ProbeEntry[];
  selected: string | null;
  onSelect: (id: string) => void;
  disabled: boolean;
  covered?: boolean;
}

function RowLine({ entry }: { entry: ProbeEntry }) {
  const { server, latency_ms } = entry;
  const load = loadOf(server.load_pct);
  const name = countryName(server.country_code);
  return (
    <span className="row-line">
      <Flag code={server.country_code} />
      <span className="code">{server.country_code}</span>
      {/* One run of text: short of room it is cut at its end, the city before the country. */}
      {(name || server.city) && (
        <span className="place">
          {name && <span className="country">{name}</span>}
          {server.city && <span className="muted">· {server.city}</span>}
        </span>
      )}
      <span className="muted">{latencyText(latency_ms)}</span>
      <span
        className={`load load-${load.level}`}
        title={load.title}
        role="img"
        aria-label={load.title}
      />
    </span>
  );
}

export function ExitPicker({ exits, selected, onSelect, disabled, covered = false }: Props) {
  const client = useQueryClient();
  const places = useQuery({ queryKey: queryKeys.places, queryFn: GetPlaces });
  const [open, setOpen] = useState(false);
  const [pending, setPending] = useState<ReadonlySet<string>>(new Set());
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const listId = useId();

  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);

  // Runs before the panel's own opening, so the panel hands the focus back to this button when
  // it closes.
  useEffect(() => {
    if (!covered || !open) return;
    button.current?.focus();
    setOpen(false);
  }, [covered, open]);

  const close = () => {
    setOpen(false);
    button.current?.focus();
  };

  // On opening, focus goes to the selected row (or the first one) so arrows and Enter work.
  useEffect(() => {
    if (!open) return;
    const rows = list.current?.querySelectorAll<HTMLButtonElement>('.picker-option');
    const current = list.current?.querySelector<HTMLButtonElement>('.picker-option[aria-current]');
    (current ?? rows?.[0])?.focus();
  }, [open]);

  // Escape closes the list wherever the focus is, and gives it back to the picker's button.
  useEffect(() => {
    if (!open) return;
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== 'Escape' || anyLayerOpen()) return;
      e.preventDefault();
      setOpen(false);
      button.current?.focus();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open]);

  const onListKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp' && e.key !== 'Home' && e.key !== 'End') return;
    e.preventDefault();
    const rows = [...(list.current?.querySelectorAll<HTMLButtonElement>('.picker-option') ?? [])];
    if (rows.length === 0) return;
    const at = rows.indexOf(document.activeElement as HTMLButtonElement);
    const next =
      e.key === 'Home'
        ? 0
        : e.key === 'End'
          ? rows.length - 1
          : e.key === 'ArrowDown'
            ? Math.min(rows.length - 1, at + 1)
            : Math.max(0, at < 0 ? 0 : at - 1);
    rows[next].focus();
  };

  const refocus = useRef<string | null>(null);
  const starOf = (id: string) =>
    [...(list.current?.querySelectorAll<HTMLButtonElement>('[data-star]') ?? [])].find(
      (b) => b.dataset.star === id,
    );
  useEffect(() => {
    const id = refocus.current;
    refocus.current = null;
    if (id !== null) starOf(id)?.focus();
  }, [places.data]);

  const toggle = async (id: string) => {
    setPending((p) => new Set(p).add(id));
    try {
      const r = await ToggleFavorite(id);
      if (r.ok) {
        // The row moves to another section and is drawn anew: its star gets the focus back.
        if (document.activeElement === starOf(id) || document.activeElement === document.body)
          refocus.current = id;
        client.setQueryData<PlacesView>(queryKeys.places, r.places);
      } else messageBox(r.error || 'Could not update favorites');
    } catch (err) {
      messageBox(err instanceof Error && err.message ? err.message : 'Could not update favorites');
    } finally {
      setPending((p) => {
        const next = new Set(p);
        next.delete(id);
        return next;
      });
    }
  };

  const chosen = exits.find((e) => e.server.id === selected);
  const favorites = new Set(places.data?.favorites ?? []);
  const sections = buildSections(exits, places.data);

  return (
    <div className="picker">
      <button
        ref={button}
        type="button"
        className="picker-button"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-disabled={disabled}
        onClick={() => !disabled && setOpen((o) => !o)}
      >
        {chosen ? <RowLine entry={chosen} /> : <span className="muted">Choose a country</span>}
        <span className="caret" aria-hidden="true">
          ▾
        </span>
      </button>
      {open && (
        <div className="picker-layer" onClick={close}>
          <div
            ref={list}
            id={listId}
            className="picker-pop"
            role="group"
            aria-label="Exits"
            onClick={(e) => e.stopPropagation()}
            onKeyDown={onListKey}
          >
            {sections.map((s) => (
              <div key={s.key} className="picker-section" role="group" aria-label={s.heading}>
                <div className="picker-heading" aria-hidden="true">
                  {s.heading}
                </div>
                {s.rows.length === 0 && <div className="muted">—</div>}
                {s.rows.map((r) => {
                  const id = r.server.id;
                  const fav = favorites.has(id);
                  const label = `${fav ? 'Remove from favorites' : 'Add to favorites'}`;
                  return (
                    <div
                      key={id}
                      className={id === selected ? 'picker-row selected' : 'picker-row'}
                    >
                      <button
                        type="button"
                        className="picker-option"
                        aria-current={id === selected ? 'true' : undefined}
                        onClick={() => {
                          onSelect(id);
                          close();
                        }}
                      >
                        <RowLine entry={r} />
                      </button>
                      <button
                        type="button"
                        className={fav ? 'star on' : 'star'}
                        title={label}
                        aria-label={`${label}: ${r.server.country_code}${r.server.city ? ` ${r.server.city}` : ''}`}
                        aria-pressed={fav}
                        data-star={id}
                        // Not the disabled attribute: that would drop the focus to the page.
                        aria-disabled={pending.has(id)}
                        onClick={() => !pending.has(id) && void toggle(id)}
                      >
                        {fav ? '★' : '☆'}
                      </button>
                    </div>
                  );
                })}
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}
