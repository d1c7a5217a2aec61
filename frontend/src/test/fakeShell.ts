// A stand-in for the window shell's injected object: operations answer from the handlers the
// test gives, results travel as JSON as they do from the program, and events are delivered to
// whatever the page subscribed. As in the window, an event that finds no subscriber is kept
// (for ten seconds, sixteen at most) and handed to the first one that subscribes to it.
import type { EventHandler, ShellBridge } from '../bridge';

type Handler = (...args: unknown[]) => unknown;

export interface FakeShell {
  calls: { name: string; args: unknown[] }[];
  opened: string[];
  count(name: string): number;
  subscribers(event: string): number;
  emit(event: string): void;
}

export function installFakeShell(handlers: Record<string, Handler>): FakeShell {
  const calls: FakeShell['calls'] = [];
  const opened: string[] = [];
  const events = new Map<string, Set<EventHandler>>();
  let kept: { name: string; at: number }[] = [];
  const keepMs = 10_000;
  const keepMax = 16;
  const shell: ShellBridge = {
    async call(name, ...args) {
      calls.push({ name, args });
      const handler = handlers[name];
      if (!handler) throw new Error(`unknown operation ${name}`);
      const result = await handler(...args);
      return result === undefined ? null : JSON.parse(JSON.stringify(result));
    },
    on(event, fn) {
      if (!events.has(event)) events.set(event, new Set());
      events.get(event)!.add(fn);
      const now = Date.now();
      const due = kept.filter((k) => k.name === event && now - k.at < keepMs);
      kept = kept.filter((k) => k.name !== event && now - k.at < keepMs);
      if (due.length) setTimeout(() => due.forEach(() => fn()), 0);
    },
    off(event) {
      events.delete(event);
    },
    openURL(url) {
      opened.push(url);
    },
  };
  window.norvessa = shell;
  return {
    calls,
    opened,
    count: (name) => calls.filter((c) => c.name === name).length,
    subscribers: (event) => events.get(event)?.size ?? 0,
    emit: (event) => {
      const subscribed = events.get(event);
      if (subscribed?.size) subscribed.forEach((fn) => fn());
      else if (kept.length < keepMax) kept.push({ name: event, at: Date.now() });
    },
  };
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (err: Error) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (err: Error) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
