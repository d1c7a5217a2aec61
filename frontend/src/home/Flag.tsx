import { useState } from 'react';
import { countryName } from './country';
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

// A country's name, when the engine knows one, as a text beside its code.
export function CountryName({ code, className }: { code: string | undefined; className?: string }) {
  const name = countryName(code);
  return name ? <span className={className}>{name}</span> : null;
}
