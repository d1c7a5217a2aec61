// The page is written against React and runs on preact/compat (the build aliases react and
// react-dom to it). Preact runs a render's effects after the next animation frame (or 35 ms
// without one: a window that is not shown draws no frames); React runs them in a task of their
// own right after the render. Effects here register key handlers, move the focus into a dialog
// that just opened and start reads, so they run as React's do: a key pressed in the frame after
// a panel appeared reaches the panel's handler, and a screen's reads start with it.
import { options } from 'preact';

const channel = typeof MessageChannel === 'function' ? new MessageChannel() : null;
const waiting: (() => void)[] = [];
if (channel) {
  channel.port1.onmessage = () => {
    for (const run of waiting.splice(0)) run();
  };
  // Under Node (the tests) an open port would keep the process alive.
  (channel.port1 as { unref?: () => void }).unref?.();
}

options.requestAnimationFrame = (run) => {
  if (!channel) {
    setTimeout(run);
    return;
  }
  waiting.push(run);
  if (waiting.length === 1) channel.port2.postMessage(null);
};
