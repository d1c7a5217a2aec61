import { useId, type ReactNode } from 'react';

// A row of a panel: the label at the left, the control at the right and, while the control's
// change is on its way, the note "Saving…" beside it. The control already shows the new value
// then, and keeps it only if the save succeeds.
export function ControlRow({
  label,
  saving,
  children,
}: {
  label: string;
  saving: boolean;
  children: (id: string) => ReactNode;
}) {
  const id = useId();
  return (
    <div className="panel-row">
      <label htmlFor={id}>{label}</label>
      {saving && (
        <span className="panel-saving" role="status">
          Saving…
        </span>
      )}
      {children(id)}
    </div>
  );
}
