// The one way the app shows a message box. Tests swap the shower for their own.
let show: (text: string) => void = (text) => window.alert(text);

export function messageBox(text: string): void {
  show(text);
}

// Replaces what messageBox does, returning a function that puts the previous one back.
export function setMessageBoxForTests(fn: (text: string) => void): () => void {
  const previous = show;
  show = fn;
  return () => {
    show = previous;
  };
}
