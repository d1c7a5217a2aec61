// The one cache of reads that every screen shares, and the rules its reads and changes follow.
//
// Interval re-reads run only while the page is visible: the query library's focus tracking
// follows document visibility, and with refetchIntervalInBackground off an interval tick that
// falls while the window is hidden is skipped. Becoming visible again re-reads nothing by itself
// (refetchOnWindowFocus off); the next tick does.
import { QueryClient, type QueryKey } from '@tanstack/react-query';

export const queryKeys = {
  me: ['me'],
  serversProbed: ['servers-probed'],
  wgInstalled: ['wgInstalled'],
  tunnelStatus: ['tunnelStatus'],
  throughput: ['throughput'],
  connectedAt: ['connectedAt'],
  places: ['places'],
  // Reads made once when the page starts.
  isLoggedIn: ['start', 'isLoggedIn'],
  startSettings: ['start', 'settings'],
} as const satisfies Record<string, QueryKey>;

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        retry: 0,
        refetchOnWindowFocus: false,
        refetchIntervalInBackground: false,
        // Calls go to the program on this machine, not over the network: they must run even when
        // the browser believes it is offline (a tunnel going down, a kill switch engaged).
        networkMode: 'always',
        refetchOnReconnect: false,
      },
      mutations: { retry: 0, networkMode: 'always' },
    },
  });
}

// Marks a read as outdated; a view that shows it reads it again at once.
export function markOutdated(client: QueryClient, key: QueryKey): Promise<void> {
  return client.invalidateQueries({ queryKey: key });
}
