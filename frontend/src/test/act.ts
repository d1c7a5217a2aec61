// Testing Library's act on preact's, with React's rule for a callback that returns a promise:
// preact's ends the scope as soon as that promise settles, React's only after a task more (Node's
// setImmediate, which fake timers do not replace), so that what the callback set off in promise
// callbacks (a call's answer reaching the query library) lands inside the scope. The page's tests
// are written against React's rule, and Testing Library takes `act` from here
// (react-dom/test-utils in the test configuration).
import { setImmediate } from 'node:timers';
import { act as preactAct } from 'preact/test-utils';

const isThenable = (v: unknown): v is PromiseLike<unknown> =>
  v != null && typeof (v as PromiseLike<unknown>).then === 'function';

export function act<T>(callback: () => T): Promise<Awaited<T>> {
  let value: unknown;
  const scope = preactAct(() => {
    const result = callback();
    if (!isThenable(result)) {
      value = result;
      return;
    }
    return Promise.resolve(result).then(async (v) => {
      value = v;
      await new Promise((done) => setImmediate(done));
    });
  });
  return scope.then(() => value as Awaited<T>);
}
