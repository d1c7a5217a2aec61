// A panel over the current screen. A click on the dark cover closes it; a click inside does not.
import { useId, type ReactNode } from 'react';

interface Props {
  title: string;
  onClose: () => void;
  wide?: boolean;
  children?: ReactNode;
}

export function Panel({ title, onClose, wide, children }: Props) {
  const titleId = useId();
  return (
    <div className="overlay" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <section
        className={wide ? 'panel panel-wide' : 'panel'}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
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
