import { useEffect, useRef } from 'react';
import { offEvent, onEvent } from '../bridge';

// Subscribes to a program event while the calling view is shown. Leaving removes every
// subscription of that event, as the shell offers no finer removal.
export function useBridgeEvent(event: string, handler: () => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    onEvent(event, () => latest.current());
    return () => offEvent(event);
  }, [event]);
}
