// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// The response plot: target curve, achieved response and the bells, on a log-frequency axis.
// Drawn on a canvas at device resolution, at most once per animation frame.

export const F_MIN = 20;
export const F_MAX = 20000;
// Fixed so curves can be compared by eye as the level changes; +/-40 phon reaches about +/-40 dB.
export const DB_MIN = -42;
export const DB_MAX = 42;

const MARGIN = { left: 34, right: 10, top: 8, bottom: 20 };
const FREQ_LABELS = [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000];

// Colours live in the style sheet; read once per frame.
function palette() {
  const style = getComputedStyle(document.documentElement);
  const get = (name) => style.getPropertyValue(`--${name}`).trim();
  return Object.fromEntries(["plot-bg", "grid-minor", "grid-major", "grid-zero", "label", "achieved",
    "achieved-fill", "target", "band", "band-stem"].map((n) => [n, get(n)]));
}

function freqLabel(f) {
  return f >= 1000 ? `${f / 1000}k` : String(f);
}

function dbLabel(db) {
  return db > 0 ? `+${db}` : db < 0 ? `\u2212${-db}` : "0";
}

function isNumberArray(a, length) {
  return Array.isArray(a) && a.length === length && a.every(Number.isFinite);
}

export class ResponsePlot {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.curves = null;
    this.frame = 0;
    this.size = { width: 0, height: 0, dpr: 1 };
    new ResizeObserver(() => this.#resize()).observe(canvas);
    window.addEventListener("resize", () => this.#resize());
    this.#watchPixelRatio();
    this.#resize();
  }

  // Zooming or moving to another screen changes the pixel ratio without changing the CSS size.
  #watchPixelRatio() {
    matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`).addEventListener("change", () => {
      this.#resize();
      window.addEventListener("resize", () => this.#resize());
    this.#watchPixelRatio();
    }, { once: true });
  }

  // Keeps the last valid payload; a malformed one is ignored rather than blanking the plot.
  setCurves(payload) {
    const n = Array.isArray(payload?.freqs) ? payload.freqs.length : 0;
    if (n < 2 || !isNumberArray(payload.freqs, n) || !isNumberArray(payload.targetDb, n)
        || !isNumberArray(payload.achievedDb, n))
      return false;
    const bands = Array.isArray(payload.bands) ? payload.bands : [];
    this.curves = {
      freqs: payload.freqs,
      target: payload.targetDb,
      achieved: payload.achievedDb,
      bands: bands.filter((b) => Number.isFinite(b?.fc) && Number.isFinite(b?.gain) && b.fc > 0),
    };
    this.#schedule();
    return true;
  }

  #resize() {
    const rect = this.canvas.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(rect.width));
    const height = Math.max(1, Math.round(rect.height));
    const s = this.size;
    if (s.width === width && s.height === height && s.dpr === dpr) return;
    this.size = { width, height, dpr };
    this.canvas.width = Math.round(width * dpr);
    this.canvas.height = Math.round(height * dpr);
    this.#draw(); // resizing clears the canvas, so repaint in the same frame
  }

  #schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.#draw();
    });
  }

  #geometry() {
    const { width, height } = this.size;
    const x0 = MARGIN.left, x1 = width - MARGIN.right;
    const y0 = MARGIN.top, y1 = height - MARGIN.bottom;
    const logMin = Math.log10(F_MIN), logSpan = Math.log10(F_MAX) - logMin;
    return {
      x0, x1, y0, y1,
      x: (f) => x0 + ((Math.log10(f) - logMin) / logSpan) * (x1 - x0),
      y: (db) => y0 + ((DB_MAX - Math.min(DB_MAX, Math.max(DB_MIN, db))) / (DB_MAX - DB_MIN)) * (y1 - y0),
    };
  }

  #draw() {
    const { ctx } = this;
    const { width, height, dpr } = this.size;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, width, height);
    this.colours = palette();
    const g = this.#geometry();
    if (g.x1 <= g.x0 || g.y1 <= g.y0) return;
    this.#grid(g);
    if (!this.curves) return;
    ctx.save();
    ctx.beginPath();
    ctx.rect(g.x0, g.y0, g.x1 - g.x0, g.y1 - g.y0);
    ctx.clip();
    this.#achieved(g);
    this.#target(g);
    this.#bands(g);
    ctx.restore();
  }

  #grid(g) {
    const { ctx } = this;
    ctx.fillStyle = this.colours["plot-bg"];
    ctx.fillRect(g.x0, g.y0, g.x1 - g.x0, g.y1 - g.y0);
    ctx.lineWidth = 1;
    const line = (x0, y0, x1, y1, style) => {
      ctx.strokeStyle = style;
      ctx.beginPath();
      ctx.moveTo(Math.round(x0) + 0.5, Math.round(y0) + 0.5);
      ctx.lineTo(Math.round(x1) + 0.5, Math.round(y1) + 0.5);
      ctx.stroke();
    };
    const minor = this.colours["grid-minor"], major = this.colours["grid-major"];
    for (let decade = 10; decade <= 10000; decade *= 10)
      for (let m = 1; m <= 9; ++m) {
        const f = decade * m;
        if (f > F_MIN && f < F_MAX) line(g.x(f), g.y0, g.x(f), g.y1, m === 1 ? major : minor);
      }
    for (let db = DB_MIN + 6; db < DB_MAX; db += 6)
      line(g.x0, g.y(db), g.x1, g.y(db), db === 0 ? this.colours["grid-zero"] : db % 12 === 0 ? major : minor);

    ctx.fillStyle = this.colours["label"];
    ctx.font = "10px system-ui, sans-serif";
    ctx.textBaseline = "top";
    for (const f of FREQ_LABELS) {
      ctx.textAlign = f === F_MIN ? "left" : f === F_MAX ? "right" : "center";
      ctx.fillText(freqLabel(f), g.x(f), g.y1 + 5);
    }
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    for (let db = -36; db <= 36; db += 12) ctx.fillText(dbLabel(db), g.x0 - 6, g.y(db));
    ctx.textBaseline = "alphabetic";
    ctx.fillText("dB", g.x0 - 6, g.y0 + 8);
  }

  #trace(g, values) {
    const { ctx } = this;
    const { freqs } = this.curves;
    ctx.beginPath();
    freqs.forEach((f, i) => ctx.lineTo(g.x(Math.max(f, 1e-3)), g.y(values[i])));
  }

  #achieved(g) {
    const { ctx } = this;
    const { freqs, achieved } = this.curves;
    this.#trace(g, achieved);
    ctx.lineTo(g.x(freqs[freqs.length - 1]), g.y(0));
    ctx.lineTo(g.x(freqs[0]), g.y(0));
    ctx.closePath();
    ctx.fillStyle = this.colours["achieved-fill"];
    ctx.fill();
    this.#trace(g, achieved);
    ctx.strokeStyle = this.colours["achieved"];
    ctx.lineWidth = 2;
    ctx.lineJoin = "round";
    ctx.stroke();
  }

  #target(g) {
    const { ctx } = this;
    this.#trace(g, this.curves.target);
    ctx.strokeStyle = this.colours["target"];
    ctx.lineWidth = 1.5;
    ctx.setLineDash([6, 4]);
    ctx.stroke();
    ctx.setLineDash([]);
  }

  #bands(g) {
    const { ctx } = this;
    ctx.lineWidth = 1.25;
    for (const { fc, gain } of this.curves.bands) {
      const x = g.x(fc), y = g.y(gain);
      ctx.strokeStyle = this.colours["band-stem"];
      ctx.beginPath();
      ctx.moveTo(x, g.y(0));
      ctx.lineTo(x, y);
      ctx.stroke();
      ctx.beginPath();
      ctx.arc(x, y, 3.5, 0, 2 * Math.PI);
      ctx.fillStyle = this.colours["plot-bg"];
      ctx.fill();
      ctx.strokeStyle = this.colours["band"];
      ctx.stroke();
    }
  }
}
