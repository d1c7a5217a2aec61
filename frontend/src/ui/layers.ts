// Modal layers over the page (panels, message boxes), the newest on top. Only the top one takes
// keys and holds the focus; the screen underneath takes none while any is open. When the top
// one goes, the one below it is asked to take the focus back.

export interface Layer {
  // Puts the focus back inside the layer (its last focused control, or the layer itself).
  refocus(): void;
  // A message box: drawn above every panel, it stays above a panel that opens after it.
  alert?: boolean;
}

const stack: Layer[] = [];

// Puts `layer` on top (a panel below any message box); the returned function takes it off again
// (once).
export function openLayer(layer: Layer): () => void {
  const firstAlert = layer.alert ? -1 : stack.findIndex((l) => l.alert);
  if (firstAlert < 0) stack.push(layer);
  else stack.splice(firstAlert, 0, layer);
  return () => {
    const at = stack.indexOf(layer);
    if (at >= 0) stack.splice(at, 1);
  };
}

export const isTopLayer = (layer: Layer): boolean => stack[stack.length - 1] === layer;
export const anyLayerOpen = (): boolean => stack.length > 0;
export const topLayer = (): Layer | undefined => stack[stack.length - 1];
