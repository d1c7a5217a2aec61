// The page's own message box: a modal alert dialog over everything else, one message at a time.
// Its OK button takes the focus; Tab stays on it, Enter or Escape closes it, and the focus goes
// back where it was (or to the panel underneath, when that control is gone or disabled).
import { useEffect, useId, useRef, useSyncExternalStore } from 'react';
import { openLayer, isTopLayer, topLayer, type Layer } from './layers';
import { currentMessage, dismissMessage, subscribeMessages, type Message } from './messageBox';
import { plainSentence } from './plainWords';

function Box({ message }: { message: Message }) {
  const bodyId = useId();
  const ok = useRef<HTMLButtonElement>(null);
  const close = () => dismissMessage(message.id);

  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const layer: Layer = { refocus: () => ok.current?.focus(), alert: true };
    const closeLayer = openLayer(layer);
    ok.current?.focus();

    const onKeyDown = (e: KeyboardEvent) => {
      if (!isTopLayer(layer)) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        dismissMessage(message.id);
      } else if (e.key === 'Tab') {
        e.preventDefault();
        ok.current?.focus();
      }
    };
    const onFocusIn = (e: FocusEvent) => {
      if (isTopLayer(layer) && e.target !== ok.current) ok.current?.focus();
    };
    document.addEventListener('keydown', onKeyDown);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKeyDown);
      document.removeEventListener('focusin', onFocusIn);
      closeLayer();
      if (before?.isConnected && before !== document.body && !before.matches(':disabled'))
        before.focus();
      else topLayer()?.refocus();
    };
  }, [message.id]);

  const plain = plainSentence(message.text);
  return (
    <div className="overlay message-overlay">
      <section
        className="panel message-box"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={bodyId}
      >
        <div id={bodyId}>
          {plain && <p className="error-plain">{plain}</p>}
          <p className={plain ? 'message-text error-detail' : 'message-text'}>{message.text}</p>
        </div>
        <button ref={ok} type="button" onClick={close}>
          OK
        </button>
      </section>
    </div>
  );
}

export function MessageBoxHost() {
  const message = useSyncExternalStore(subscribeMessages, currentMessage);
  return message ? <Box key={message.id} message={message} /> : null;
}
