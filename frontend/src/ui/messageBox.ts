// The one way the app shows a message box: messages wait in a short queue and the host
// (MessageBox.tsx) shows them one at a time in the page's own dialog. Tests may swap the
// shower for their own.

export interface Message {
  id: number;
  text: string;
}

// A burst of failures must not pile up dialogs without end: past this many waiting, and for a
// text already waiting, a new message is dropped.
const MAX_WAITING = 8;

let override: ((text: string) => void) | null = null;
let queue: Message[] = [];
let nextId = 1;
const listeners = new Set<() => void>();

const changed = () => listeners.forEach((fn) => fn());

export function messageBox(text: string): void {
  if (override) return override(text);
  if (queue.length >= MAX_WAITING || queue.some((m) => m.text === text)) return;
  queue = [...queue, { id: nextId++, text }];
  changed();
}

// The message on show, if any.
export const currentMessage = (): Message | undefined => queue[0];

export function dismissMessage(id: number): void {
  if (queue[0]?.id !== id) return;
  queue = queue.slice(1);
  changed();
}

export function subscribeMessages(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// Replaces what messageBox does, returning a function that puts the previous one back.
export function setMessageBoxForTests(fn: (text: string) => void): () => void {
  const previous = override;
  override = fn;
  return () => {
    override = previous;
  };
}

// Forgets every waiting message (between tests).
export function clearMessagesForTests(): void {
  queue = [];
  changed();
}
