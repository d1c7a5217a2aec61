// A read that belongs to one opening of a panel. Each opening reads under a key of its own and
// nothing is kept once the panel closes, so opening again shows "Loading…" and fresh data,
// never an answer from an earlier opening.
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';

let openings = 0;

export function usePanelRead<T>(name: string, read: () => Promise<T>) {
  const [opening] = useState(() => ++openings);
  return useQuery({
    queryKey: ['panel', name, opening],
    queryFn: read,
    staleTime: Infinity,
    gcTime: 0,
  });
}
