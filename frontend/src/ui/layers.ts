// Modal layers over the page (panels, message boxes), the newest on top. Only the top one takes
// keys and holds the focus; the screen underneath takes none while any is open. When the top
// one goes, the one below it is asked to take the focus back.

export interface Layer {
  // Puts the focus back inside the layer (its last focused control, or the layer itself).
  refocus(): void;
}

const stack: Layer[] = [];

// Puts `layer` on top; the returned function takes it off again (once).
export function openLayer(layer: Layer): () => void {
  stack.push(layer);
  return () => {
    const at = stack.indexOf(layer);
    if (at >= 0) stack.splice(at, 1);
  };
}

export const isTopLayer = (layer: Layer): boolean => stack[stack.length - 1] === layer;
export const anyLayerOpen = (): boolean => stack.length > 0;
export const topLayer = (): Layer | undefined => stack[stack.length - 1];
