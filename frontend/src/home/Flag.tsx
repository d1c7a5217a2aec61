import { useState } from 'react';
import { flagImage } from './sections';

// A country's flag with its code for screen readers; nothing for a code that is not two letters,
// nor for one whose image the page does not have.
export function Flag({ code }: { code: string | undefined }) {
  const src = flagImage(code);
  const [missing, setMissing] = useState<string | null>(null);
  if (!src || missing === src) return null;
  return (
    <img
      className="flag"
      src={src}
      alt={`Flag of ${code}`}
      width={21}
      height={14}
      loading="lazy"
      decoding="async"
      onError={() => setMissing(src)}
    />
  );
}
