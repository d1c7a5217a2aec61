import { flagOf } from './sections';

// A country's flag with its name for screen readers; nothing for a code that is not two letters.
export function Flag({ code }: { code: string | undefined }) {
  const flag = flagOf(code);
  if (!flag) return null;
  return (
    <span className="flag" role="img" aria-label={`Flag of ${code}`}>
      {flag}
    </span>
  );
}
