// A panel over the current screen, behaving as a modal dialog: focus moves into it when it
// opens, Tab and Shift+Tab stay inside, Escape closes it, and focus goes back to what held it
// before. A click on the dark cover closes it; a press that began or ended inside the panel (a
// text selection dragged out onto the cover) does not, although the browser still sends the
// cover a click for it. A message box over the panel takes the keys and the focus while it shows.
import { useEffect, useId, useRef, type ReactNode } from 'react';
import { isTopLayer, openLayer, type Layer } from '../ui/layers';

interface Props {
  title: string;
  onClose: () => void;
  wide?: boolean;
  children?: ReactNode;
}

const FOCUSABLE =
  'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), ' +
  'textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !el.closest('[hidden], [inert]'),
  );
}

function refocus(root: HTMLElement | null, last: HTMLElement | null, onlyWhenUsable = false) {
  if (!root) return;
  if (last?.isConnected && root.contains(last)) {
    if (last.matches(FOCUSABLE)) last.focus();
    else if (!onlyWhenUsable) root.focus();
  } else {
    root.focus();
  }
}

export function Panel({ title, onClose, wide, children }: Props) {
  const titleId = useId();
  const dialog = useRef<HTMLElement>(null);
  const lastFocused = useRef<HTMLElement | null>(null);
  // Whether the press behind the coming click began or ended inside the panel.
  const pressInside = useRef(false);
  const ownLayer = useRef<Layer | null>(null);
  const close = useRef(onClose);
  close.current = onClose;

  // Listening on the document, not the panel: a control that is disabled while it holds the
  // focus (a save in progress) drops the focus to the page body, and the keys must still work.
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const layer: Layer = { refocus: () => refocus(dialog.current, lastFocused.current) };
    ownLayer.current = layer;
    const closeLayer = openLayer(layer);
    dialog.current?.focus();

    const onKeyDown = (e: KeyboardEvent) => {
      const root = dialog.current;
      if (!root || !isTopLayer(layer)) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        close.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const items = focusables(root);
      const at = document.activeElement;
      const inside = at instanceof Node && root.contains(at);
      if (items.length === 0) {
        e.preventDefault();
        root.focus();
      } else if (e.shiftKey && (!inside || at === items[0] || at === root)) {
        e.preventDefault();
        items[items.length - 1].focus();
      } else if (!e.shiftKey && (!inside || at === items[items.length - 1])) {
        e.preventDefault();
        items[0].focus();
      }
    };
    // Nothing behind a modal panel takes the focus.
    const onFocusIn = (e: FocusEvent) => {
      const root = dialog.current;
      if (root && isTopLayer(layer) && e.target instanceof Node && !root.contains(e.target))
        root.focus();
    };
    document.addEventListener('keydown', onKeyDown);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKeyDown);
      document.removeEventListener('focusin', onFocusIn);
      closeLayer();
      if (before?.isConnected) before.focus();
    };
  }, []);

  // A control that lost the focus by being disabled gets it back once it is usable again; one
  // that went away leaves the focus with the panel itself.
  useEffect(() => {
    const at = document.activeElement;
    const layer = ownLayer.current;
    if (layer && !isTopLayer(layer)) return;
    if (at === null || at === document.body) refocus(dialog.current, lastFocused.current, true);
  });

  return (
    <div
      className="overlay"
      onMouseDown={(e) => (pressInside.current = e.target !== e.currentTarget)}
      onMouseUp={(e) => (pressInside.current ||= e.target !== e.currentTarget)}
      onClick={(e) => {
        const inside = pressInside.current;
        pressInside.current = false;
        if (!inside && e.target === e.currentTarget) onClose();
      }}
    >
      <section
        ref={dialog}
        className={wide ? 'panel panel-wide' : 'panel'}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onFocus={(e) => {
          if (e.target !== e.currentTarget) lastFocused.current = e.target;
        }}
      >
        <h2 id={titleId}>{title}</h2>
        {children}
        <button type="button" onClick={onClose}>
          Close
        </button>
      </section>
    </div>
  );
}
