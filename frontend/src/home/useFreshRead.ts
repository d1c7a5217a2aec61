import { useQuery, useQueryClient, type QueryKey } from '@tanstack/react-query';
import { useEffect, useState } from 'react';

// A read that belongs to one showing of a view: made when the view appears, re-read every
// `intervalMs` while the page is visible (the data layer pauses intervals while it is hidden),
// and forgotten when the view goes, so that the next showing never starts from an answer of an
// earlier connection.
export function useFreshRead<T>(key: QueryKey, read: () => Promise<T>, intervalMs?: number) {
  const client = useQueryClient();
  const query = useQuery({
    queryKey: key,
    queryFn: read,
    refetchInterval: intervalMs ?? false,
    staleTime: intervalMs === undefined ? Infinity : 0,
    gcTime: 0,
  });
  useEffect(() => () => client.removeQueries({ queryKey: key, exact: true }), [client, key]);
  return query;
}

// The current time, refreshed every `everyMs` while the calling view is shown.
export function useClock(everyMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(id);
  }, [everyMs]);
  return now;
}
