// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// The response plot: target curve, achieved response and the bells, on a log-frequency axis.
// Drawn on a canvas at device resolution, only when something it shows has changed.

import { fitToDevicePixels } from "./canvas.js";

export const F_MIN = 20;
export const F_MAX = 20000;
// The dB ranges on offer (plus and minus); "auto" takes the smallest that holds the curves.
export const RANGES = [6, 12, 24, 42];

const MARGIN = { left: 34, right: 10, top: 8, bottom: 20 };
const FREQ_LABELS = [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000];
const BAND_HIT_PIXELS = 7;

// Colours live in the style sheet.
function palette() {
  const style = getComputedStyle(document.documentElement);
  const get = (name) => style.getPropertyValue(`--${name}`).trim();
  return Object.fromEntries(["plot-bg", "grid-minor", "grid-major", "grid-zero", "label", "achieved",
    "achieved-fill", "target", "band", "band-stem", "split"].map((n) => [n, get(n)]));
}

// "1.29k", "170": the axis's labels.
export function freqLabel(f) {
  return f >= 1000 ? `${Number((f / 1000).toFixed(f >= 10000 ? 1 : 2))}k` : String(Math.round(f));
}

// "1.29 kHz", "170 Hz": a frequency in text.
export function freqText(f) {
  const label = freqLabel(f);
  return label.endsWith("k") ? `${label.slice(0, -1)} kHz` : `${label} Hz`;
}

function dbLabel(db) {
  return db > 0 ? `+${db}` : db < 0 ? `\u2212${-db}` : "0";
}

function isNumberArray(a, length) {
  return Array.isArray(a) && a.length === length && a.every(Number.isFinite);
}

const sameArray = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

// Grid spacing (dB) between labelled lines for each range.
const LABEL_STEP = { 6: 2, 12: 3, 24: 6, 42: 12 };

export class ResponsePlot {
  // splitHz: bands below it follow the low compensation level, the others the high one.
  constructor(canvas, { splitHz }) {
    this.canvas = canvas;
    this.splitHz = splitHz;
    this.ctx = canvas.getContext("2d");
    this.curves = null;
    this.rangeChoice = "auto";
    this.range = RANGES[0];
    this.frame = 0;
    this.draws = 0;
    this.size = { width: 0, height: 0, scale: 1 };
    fitToDevicePixels(canvas, (size) => {
      this.size = size;
      this.#draw();
    });
  }

  // Keeps the last valid payload; a malformed one is ignored rather than blanking the plot.
  // Returns false for a malformed payload.
  setCurves(payload) {
    const n = Array.isArray(payload?.freqs) ? payload.freqs.length : 0;
    const achieved = payload?.achievedDb;
    if (n < 2 || !isNumberArray(payload.freqs, n) || !isNumberArray(payload.targetDb, n)
        || !(isNumberArray(achieved, n) || (Array.isArray(achieved) && achieved.length === 0)))
      return false;
    // With the listening level on, the curves show the response with the monitors turned down.
    const down = Number.isFinite(payload.attenuationDb) ? payload.attenuationDb : 0;
    const shifted = (values) => (down === 0 ? values : values.map((v) => v + down));
    const bands = (Array.isArray(payload.bands) ? payload.bands : [])
      .filter((b) => Number.isFinite(b?.fc) && Number.isFinite(b?.gain) && b.fc > 0)
      .map((b) => (down === 0 ? b : { ...b, gain: b.gain + down }));
    const low = Number.isFinite(payload.effectivePhon) ? payload.effectivePhon : 0;
    const high = Number.isFinite(payload.effectiveHighPhon) ? payload.effectiveHighPhon : low;
    const next = { freqs: payload.freqs, target: shifted(payload.targetDb), achieved: shifted(achieved), bands, split: low !== high };
    const c = this.curves;
    // The same picture again (the plug-in repeats itself now and then): nothing to draw.
    if (c && c.split === next.split && sameArray(c.freqs, next.freqs) && sameArray(c.target, next.target)
        && sameArray(c.achieved, next.achieved) && c.bands.length === bands.length
        && c.bands.every((b, i) => b.fc === bands[i].fc && b.gain === bands[i].gain && b.Q === bands[i].Q))
      return true;
    this.curves = next;
    this.#chooseRange();
    this.#schedule();
    return true;
  }

  // "auto" or one of RANGES.
  setRange(choice) {
    this.rangeChoice = choice === "auto" ? "auto" : Number(choice);
    this.#chooseRange();
    this.#schedule();
  }

  // The smallest range that holds everything drawn with a dB to spare. It grows at once but shrinks
  // only with two dB to spare, so that curves at a boundary do not make it flap.
  #chooseRange() {
    if (this.rangeChoice !== "auto") {
      this.range = this.rangeChoice;
      return;
    }
    if (!this.curves) return;
    const { target, achieved, bands } = this.curves;
    let peak = 0;
    for (const v of target) peak = Math.max(peak, Math.abs(v));
    for (const v of achieved) peak = Math.max(peak, Math.abs(v));
    // Bands outside the plot's frequencies (the lowest bell sits below 20 Hz) are not drawn.
    for (const b of bands) if (b.fc >= F_MIN && b.fc <= F_MAX) peak = Math.max(peak, Math.abs(b.gain));
    const smallest = (spare) => RANGES.find((r) => peak <= r - spare) ?? RANGES.at(-1);
    if (smallest(1) > this.range) this.range = smallest(1);
    else this.range = Math.min(this.range, smallest(2));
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
    const r = this.range;
    return {
      x0, x1, y0, y1,
      x: (f) => x0 + ((Math.log10(f) - logMin) / logSpan) * (x1 - x0),
      f: (x) => Math.pow(10, logMin + ((x - x0) / (x1 - x0)) * logSpan),
      y: (db) => y0 + ((r - Math.min(r, Math.max(-r, db))) / (2 * r)) * (y1 - y0),
    };
  }

  #draw() {
    const { ctx } = this;
    const { width, height, scale } = this.size;
    ++this.draws;
    ctx.setTransform(scale, 0, 0, scale, 0, 0);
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
    if (this.curves.split) this.#split(g);
    if (this.curves.achieved.length) this.#achieved(g);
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
    const step = LABEL_STEP[this.range] ?? 12;
    for (let db = -this.range + step / 2; db < this.range; db += step / 2)
      line(g.x0, g.y(db), g.x1, g.y(db), db === 0 ? this.colours["grid-zero"] : db % step === 0 ? major : minor);

    ctx.fillStyle = this.colours["label"];
    ctx.font = "10px system-ui, sans-serif";
    ctx.textBaseline = "top";
    for (const f of FREQ_LABELS) {
      ctx.textAlign = f === F_MIN ? "left" : f === F_MAX ? "right" : "center";
      ctx.fillText(freqLabel(f), g.x(f), g.y1 + 5);
    }
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    // From 0 dB out, so that 0 dB is labelled in every range.
    for (let db = 0; db < this.range; db += step) {
      ctx.fillText(dbLabel(db), g.x0 - 6, g.y(db));
      if (db > 0) ctx.fillText(dbLabel(-db), g.x0 - 6, g.y(-db));
    }
    ctx.textBaseline = "alphabetic";
    ctx.fillText("dB", g.x0 - 6, g.y0 + 8);
  }

  // Where the low side's bands end and the high side's begin, when the two differ.
  #split(g) {
    const { ctx } = this;
    const x = Math.round(g.x(this.splitHz)) + 0.5;
    ctx.strokeStyle = this.colours["split"];
    ctx.setLineDash([2, 3]);
    ctx.beginPath();
    ctx.moveTo(x, g.y0);
    ctx.lineTo(x, g.y1);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.fillStyle = this.colours["label"];
    ctx.font = "10px system-ui, sans-serif";
    ctx.textBaseline = "top";
    ctx.textAlign = "right";
    ctx.fillText("low", x - 4, g.y0 + 3);
    ctx.textAlign = "left";
    ctx.fillText("high", x + 4, g.y0 + 3);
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

  // What lies under a point of the canvas (CSS pixels): a band, or the curves at that frequency.
  describe(x, y) {
    const g = this.#geometry();
    if (!this.curves || x < g.x0 || x > g.x1 || y < g.y0 || y > g.y1) return null;
    const bands = this.curves.bands;
    let nearest = -1, distance = BAND_HIT_PIXELS;
    bands.forEach((b, i) => {
      const d = Math.hypot(g.x(b.fc) - x, g.y(b.gain) - y);
      if (d <= distance) [nearest, distance] = [i, d];
    });
    if (nearest >= 0) return { band: nearest + 1, ...bands[nearest], side: bands[nearest].fc < this.splitHz ? "low" : "high" };
    const f = g.f(x);
    const { freqs, target, achieved } = this.curves;
    let i = freqs.findIndex((v) => v >= f);
    if (i <= 0) i = i === 0 ? 0 : freqs.length - 1;
    else if (f - freqs[i - 1] < freqs[i] - f) i -= 1;
    return { frequency: freqs[i], target: target[i], achieved: achieved.length ? achieved[i] : null };
  }
}
