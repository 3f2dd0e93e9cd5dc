// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Canvases drawn at device resolution: their backing store follows their CSS size and the pixel ratio.

// Device pixels per CSS pixel. WebKitGTK enlarges a page by the desktop's font resolution (Xft.dpi)
// without counting it in devicePixelRatio; its window (outer) size is in device-independent pixels.
function renderScale() {
  const dpr = window.devicePixelRatio || 1;
  const zoom = window.innerWidth > 0 ? window.outerWidth / window.innerWidth : 1;
  return dpr * (zoom > 1.05 && zoom <= 8 ? zoom : 1);
}

const watched = new Map(); // canvas -> its size and what to call when it changes

function fit(canvas) {
  const entry = watched.get(canvas);
  const rect = canvas.getBoundingClientRect();
  const scale = renderScale();
  const width = Math.max(1, Math.round(rect.width));
  const height = Math.max(1, Math.round(rect.height));
  const s = entry.size;
  if (s.width === width && s.height === height && s.scale === scale) return;
  entry.size = { width, height, scale };
  canvas.width = Math.round(width * scale);
  canvas.height = Math.round(height * scale);
  entry.onResize(entry.size); // resizing clears the canvas: the owner repaints in the same frame
}

const fitAll = () => { for (const canvas of watched.keys()) fit(canvas); };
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

// Keeps the canvas's backing store at its CSS size times the render scale; onResize({ width,
// height, scale }) (CSS pixels and device pixels per CSS pixel) is called now and on every change.
export function fitToDevicePixels(canvas, onResize) {
  watched.set(canvas, { size: { width: 0, height: 0, scale: 1 }, onResize });
  observer.observe(canvas);
  fit(canvas);
}
