// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Input and output meters from "qvn/meters": the sample peak as a bar with a held maximum and a clip
// light, and the short-term loudness (3 s) as a number, with the difference the plug-in makes.
// Levels arrive while they change. A bar is drawn by the style sheet; the cover over its unlit part
// and the hold mark move by transforms, only when one of them moves by a device pixel: no backing
// store to clear and fill, no layout. Once the levels stop, a timer lets the bars fall back and
// then ends. The figures change together, at most five times a second: a faster
// figure cannot be read, and each change costs the page a paint.

import { formatValue, setText } from "./controls.js";
import { watchDevicePixels } from "./canvas.js";

export const FLOOR_DB = -60; // the left end of a bar; anything lower shows as silence
const SILENT_LUFS = -99; // the plug-in reports silence as -100
const HOLD_MS = 1500;
const FALL_DB_PER_S = 24;
// Longer than the time between two levels while they flow (40 ms), so that the timer only runs once
// they stop.
const SETTLE_MS = 50;
const TEXT_MS = 200;
const HOLD_WIDTH = 2; // CSS pixels, ending at the held level

const position = (db) => Math.min(1, Math.max(0, (db - FLOOR_DB) / -FLOOR_DB));
const loudnessText = (lufs) => (lufs > SILENT_LUFS ? `${formatValue(lufs, 1, "")} LUFS` : "\u2013 LUFS");

class MeterRow {
  constructor(row) {
    this.unlit = row.querySelector(".meter-unlit");
    this.holdMark = row.querySelector(".meter-hold");
    this.peakText = row.querySelector(".meter-peak");
    this.lufsText = row.querySelector(".meter-lufs");
    this.clip = row.querySelector(".meter-clip");
    this.reductionText = row.querySelector(".meter-gr");
    this.clip.addEventListener("click", () => this.clip.classList.remove("lit"));
    this.target = FLOOR_DB;
    this.shown = FLOOR_DB;
    this.held = { db: FLOOR_DB, at: 0 };
    this.lufs = -100;
    this.drawn = null; // device pixels of the bar's end and the hold mark's, as last drawn
    watchDevicePixels(row.querySelector(".meter-bar"), (size) => {
      this.size = size;
      this.holdWidth = Math.max(1, Math.round(HOLD_WIDTH * size.scale));
      this.holdMark.style.width = `${this.holdWidth / size.scale}px`;
      this.drawn = null;
      this.drawBar();
    });
  }

  set({ peakDb, shortTermLufs, clipped, reductionDb = 0 }, now) {
    this.target = Math.max(FLOOR_DB, peakDb);
    this.lufs = shortTermLufs;
    if (clipped) this.clip.classList.add("lit");
    if (this.reductionText) setText(this.reductionText, reductionDb > 0 ? `GR ${formatValue(-reductionDb, 1, "dB")}` : "");
    // Rises show at once; falls follow the ballistics.
    if (this.target > this.shown) this.shown = this.target;
    if (this.shown >= this.held.db) this.held = { db: this.shown, at: now };
  }

  // Advances the ballistics by dt seconds; returns whether anything is still moving.
  step(now, dt) {
    if (this.shown > this.target) this.shown = Math.max(this.target, this.shown - FALL_DB_PER_S * dt);
    if (now - this.held.at > HOLD_MS && this.held.db > this.shown)
      this.held.db = Math.max(this.shown, this.held.db - FALL_DB_PER_S * dt);
    return this.shown > this.target || this.held.db > this.shown;
  }

  drawBar() {
    const { width, scale } = this.size;
    const pixels = Math.round(width * scale);
    const end = Math.round(position(this.shown) * pixels);
    const hold = this.held.db > FLOOR_DB ? Math.round(position(this.held.db) * pixels) : 0;
    if (this.drawn && this.drawn.end === end && this.drawn.hold === hold) return;
    if (!this.drawn || this.drawn.end !== end) this.unlit.style.transform = `scaleX(${(pixels - end) / pixels})`;
    if (!this.drawn || this.drawn.hold !== hold)
      this.holdMark.style.transform = hold > 0 ? `translateX(${Math.max(0, hold - this.holdWidth) / scale}px)` : "";
    this.drawn = { end, hold };
  }

  drawFigures(now) {
    // The figure is the held peak while it is held, then the bar's level.
    const peak = now - this.held.at <= HOLD_MS ? this.held.db : this.shown;
    setText(this.peakText, peak > FLOOR_DB ? formatValue(peak, 1, "dB") : "\u2013 dB");
    setText(this.lufsText, loudnessText(this.lufs));
  }
}

export class Meters {
  constructor(root) {
    this.input = new MeterRow(root.querySelector('[data-meter="input"]'));
    this.output = new MeterRow(root.querySelector('[data-meter="output"]'));
    this.delta = root.querySelector(".meter-delta");
    this.timer = 0;
    this.last = performance.now();
    this.figuresAt = -Infinity;
    this.#drawFigures(this.last);
  }

  // Returns false for a malformed payload, which changes nothing.
  set(payload) {
    const valid = (side) => Number.isFinite(side?.peakDb) && Number.isFinite(side?.shortTermLufs);
    if (!valid(payload?.input) || !valid(payload?.output)) return false;
    const now = performance.now();
    this.#advance(now);
    this.input.set(payload.input, now);
    this.output.set(payload.output, now);
    this.#draw(now);
    return true;
  }

  #drawFigures(now) {
    this.figuresAt = now;
    this.input.drawFigures(now);
    this.output.drawFigures(now);
    const a = this.input.lufs, b = this.output.lufs;
    setText(this.delta, a > SILENT_LUFS && b > SILENT_LUFS ? `\u0394 ${formatValue(b - a, 1, "LU")}` : "");
  }

  // Moves the ballistics on to now; returns whether they are still moving.
  #advance(now) {
    const dt = Math.max(0, now - this.last) / 1000;
    this.last = now;
    return this.input.step(now, dt) | this.output.step(now, dt);
  }

  #draw(now) {
    clearTimeout(this.timer);
    const moving = this.#advance(now);
    this.input.drawBar();
    this.output.drawBar();
    const figuresDue = this.figuresAt + TEXT_MS - now;
    if (figuresDue <= 0) this.#drawFigures(now);
    // Until the next levels come; once all has settled, once more for the last figures if they wait.
    const wait = moving ? SETTLE_MS : figuresDue > 0 ? figuresDue : -1;
    this.timer = wait >= 0 ? setTimeout(() => this.#draw(performance.now()), wait) : 0;
  }
}
