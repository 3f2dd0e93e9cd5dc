// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Input and output meters from "qvn/meters": the sample peak as a bar with a held maximum and a clip
// light, and the short-term loudness (3 s) as a number, with the difference the plug-in makes.
// Animates only while a bar is still falling or a hold is still to be released.

import { formatValue } from "./controls.js";

export const FLOOR_DB = -60; // the left end of a bar; anything lower shows as silence
const SILENT_LUFS = -99; // the plug-in reports silence as -100
const HOLD_MS = 1500;
const FALL_DB_PER_S = 24;

const position = (db) => Math.min(1, Math.max(0, (db - FLOOR_DB) / -FLOOR_DB));
const loudnessText = (lufs) => (lufs > SILENT_LUFS ? `${formatValue(lufs, 1, "")} LUFS` : "\u2013 LUFS");

class MeterRow {
  constructor(row) {
    this.fill = row.querySelector(".meter-fill");
    this.hold = row.querySelector(".meter-hold");
    this.peakText = row.querySelector(".meter-peak");
    this.lufsText = row.querySelector(".meter-lufs");
    this.clip = row.querySelector(".meter-clip");
    this.clip.addEventListener("click", () => this.clip.classList.remove("lit"));
    this.target = FLOOR_DB;
    this.shown = FLOOR_DB;
    this.held = { db: FLOOR_DB, at: 0 };
    this.lufs = -100;
    this.draw();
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
    this.draw();
    return this.shown > this.target || this.held.db > this.shown;
  }

  draw() {
    this.fill.style.clipPath = `inset(0 ${(100 * (1 - position(this.shown))).toFixed(2)}% 0 0)`;
    this.hold.style.left = `${(100 * position(this.held.db)).toFixed(2)}%`;
    this.hold.hidden = this.held.db <= FLOOR_DB;
    this.peakText.textContent = this.held.db > FLOOR_DB ? formatValue(this.held.db, 1, "dB") : "\u2013 dB";
    this.lufsText.textContent = loudnessText(this.lufs);
  }
}

export class Meters {
  constructor(root) {
    this.input = new MeterRow(root.querySelector('[data-meter="input"]'));
    this.output = new MeterRow(root.querySelector('[data-meter="output"]'));
    this.delta = root.querySelector(".meter-delta");
    this.frame = 0;
    this.last = 0;
    this.#drawDelta();
  }

  // Returns false for a malformed payload, which changes nothing.
  set(payload) {
    const valid = (side) => Number.isFinite(side?.peakDb) && Number.isFinite(side?.shortTermLufs);
    if (!valid(payload?.input) || !valid(payload?.output)) return false;
    const now = performance.now();
    this.input.set(payload.input, now);
    this.output.set(payload.output, now);
    this.#drawDelta();
    this.#animate();
    return true;
  }

  #drawDelta() {
    const a = this.input.lufs, b = this.output.lufs;
    this.delta.textContent = a > SILENT_LUFS && b > SILENT_LUFS ? `\u0394 ${formatValue(b - a, 1, "LU")}` : "";
  }

  #animate() {
    if (this.frame) return;
    this.last = performance.now();
    const tick = (now) => {
      const dt = Math.max(0, now - this.last) / 1000;
      this.last = now;
      const moving = this.input.step(now, dt) | this.output.step(now, dt);
      this.frame = moving ? requestAnimationFrame(tick) : 0;
    };
    this.frame = requestAnimationFrame(tick);
  }
}
