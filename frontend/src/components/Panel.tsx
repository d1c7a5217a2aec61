// A panel over the current screen, behaving as a modal dialog: focus moves into it when it
// opens, Tab and Shift+Tab stay inside, Escape closes it, and focus goes back to what held it
// before. A click on the dark cover closes it; a press that began or ended inside the panel (a
// text selection dragged out onto the cover) does not, although the browser still sends the
// cover a click for it.
import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from 'react';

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

export function Panel({ title, onClose, wide, children }: Props) {
  const titleId = useId();
  const dialog = useRef<HTMLElement>(null);
  // Whether the press behind the coming click began or ended inside the panel.
  const pressInside = useRef(false);

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    dialog.current?.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onClose();
      return;
    }
    if (e.key !== 'Tab' || !dialog.current) return;
    const items = focusables(dialog.current);
    if (items.length === 0) {
      e.preventDefault();
      dialog.current.focus();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const at = document.activeElement;
    const inside = at instanceof Node && dialog.current.contains(at);
    if (e.shiftKey && (at === first || at === dialog.current || !inside)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || !inside)) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      className="overlay"
      onKeyDown={onKeyDown}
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
