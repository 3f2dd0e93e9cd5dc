// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Elements drawn at device resolution: their size in device pixels, and canvases whose backing store
// follows their CSS size and the pixel ratio.

// Device pixels per CSS pixel. WebKitGTK enlarges a page by the desktop's font resolution (Xft.dpi)
// without counting it in devicePixelRatio; its window (outer) size is in device-independent pixels.
function renderScale() {
  const dpr = window.devicePixelRatio || 1;
  const zoom = window.innerWidth > 0 ? window.outerWidth / window.innerWidth : 1;
  return dpr * (zoom > 1.05 && zoom <= 8 ? zoom : 1);
}

const watched = new Map(); // element -> its size and what to call when it changes

function fit(element) {
  const entry = watched.get(element);
  const rect = element.getBoundingClientRect();
  const scale = renderScale();
  const width = Math.max(1, Math.round(rect.width));
  const height = Math.max(1, Math.round(rect.height));
  const s = entry.size;
  if (s.width === width && s.height === height && s.scale === scale) return;
  entry.size = { width, height, scale };
  entry.onResize(entry.size);
}

const fitAll = () => { for (const element of watched.keys()) fit(element); };
const observer = new ResizeObserver((entries) => { for (const e of entries) fit(e.target); });

// Zooming or moving to another screen changes the pixel ratio without changing the CSS size.
function watchPixelRatio() {
  matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`).addEventListener("change", () => {
    fitAll();
    watchPixelRatio();
  }, { once: true });
}
watchPixelRatio();
window.addEventListener("resize", fitAll);

// Calls onResize({ width, height, scale }) (CSS pixels and device pixels per CSS pixel) now and
// whenever the element's size or the render scale changes.
export function watchDevicePixels(element, onResize) {
  watched.set(element, { size: { width: 0, height: 0, scale: 1 }, onResize });
  observer.observe(element);
  fit(element);
}

// Keeps a canvas's backing store at its CSS size times the render scale; onResize as above, after
// the backing store has been resized (which clears it: the owner repaints in the same frame).
export function fitToDevicePixels(canvas, onResize) {
  watchDevicePixels(canvas, (size) => {
    canvas.width = Math.round(size.width * size.scale);
    canvas.height = Math.round(size.height * size.scale);
    onResize(size);
  });
}
