// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Input and output meters from "qvn/meters": the sample peak as a bar with a held maximum and a clip
// light, and the short-term loudness (3 s) as a number, with the difference the plug-in makes.
// Drawn when levels arrive (about 30 a second while they change); once they stop, a timer of the
// same pace lets the bars fall back and then ends. Numbers change at most five times a second: a
// faster figure cannot be read, and each change costs the page a layout and a paint.

import { formatValue } from "./controls.js";

export const FLOOR_DB = -60; // the left end of a bar; anything lower shows as silence
const SILENT_LUFS = -99; // the plug-in reports silence as -100
const HOLD_MS = 1500;
const FALL_DB_PER_S = 24;
const SETTLE_MS = 33;
const TEXT_MS = 200;

const position = (db) => Math.min(1, Math.max(0, (db - FLOOR_DB) / -FLOOR_DB));
const loudnessText = (lufs) => (lufs > SILENT_LUFS ? `${formatValue(lufs, 1, "")} LUFS` : "\u2013 LUFS");

// Sets a text only when it differs, and not more often than TEXT_MS unless forced.
class Readout {
  constructor(element) {
    this.element = element;
    this.at = -Infinity;
  }

  show(text, now, force = false) {
    if (text === this.element.textContent || (!force && now - this.at < TEXT_MS)) return;
    this.element.textContent = text;
    this.at = now;
  }
}

class MeterRow {
  constructor(row) {
    this.fill = row.querySelector(".meter-fill");
    this.hold = row.querySelector(".meter-hold");
    this.peakText = new Readout(row.querySelector(".meter-peak"));
    this.lufsText = new Readout(row.querySelector(".meter-lufs"));
    this.clip = row.querySelector(".meter-clip");
    this.clip.addEventListener("click", () => this.clip.classList.remove("lit"));
    this.target = FLOOR_DB;
    this.shown = FLOOR_DB;
    this.held = { db: FLOOR_DB, at: 0 };
    this.lufs = -100;
    this.draw(0, true);
  }

  set({ peakDb, shortTermLufs, clipped }, now) {
    this.target = Math.max(FLOOR_DB, peakDb);
    this.lufs = shortTermLufs;
    if (clipped) this.clip.classList.add("lit");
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

  draw(now, settled) {
    this.fill.style.clipPath = `inset(0 ${(100 * (1 - position(this.shown))).toFixed(2)}% 0 0)`;
    this.hold.style.left = `${(100 * position(this.held.db)).toFixed(2)}%`;
    this.hold.hidden = this.held.db <= FLOOR_DB;
    // The figure is the held peak while it is held, then the bar's level.
    const peak = now - this.held.at <= HOLD_MS ? this.held.db : this.shown;
    this.peakText.show(peak > FLOOR_DB ? formatValue(peak, 1, "dB") : "\u2013 dB", now, settled);
    this.lufsText.show(loudnessText(this.lufs), now, settled);
  }
}

export class Meters {
  constructor(root) {
    this.input = new MeterRow(root.querySelector('[data-meter="input"]'));
    this.output = new MeterRow(root.querySelector('[data-meter="output"]'));
    this.delta = new Readout(root.querySelector(".meter-delta"));
    this.timer = 0;
    this.last = performance.now();
    this.#drawDelta(this.last, true);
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

  #drawDelta(now, settled) {
    const a = this.input.lufs, b = this.output.lufs;
    this.delta.show(a > SILENT_LUFS && b > SILENT_LUFS ? `\u0394 ${formatValue(b - a, 1, "LU")}` : "", now, settled);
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
    this.input.draw(now, !moving);
    this.output.draw(now, !moving);
    this.#drawDelta(now, !moving);
    // Until the next levels come, or for good once all has settled.
    this.timer = moving ? setTimeout(() => this.#draw(performance.now()), SETTLE_MS) : 0;
  }
}
