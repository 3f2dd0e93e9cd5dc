// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Knobs and switches bound to the plug-in's parameter relays. Every change a user makes to a knob
// is wrapped in sliderDragStarted/sliderDragEnded so a host records it as one automation gesture.

const SVG = "http://www.w3.org/2000/svg";
const SWEEP = 270; // degrees of knob travel, centred on the top
const DRAG_PIXELS = 250; // vertical pixels for the whole range
const FINE = 0.1; // Shift: drag, wheel and arrow keys move ten times slower

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function formatValue(value, decimals, unit) {
  const text = Math.abs(value).toFixed(decimals);
  const zero = Number(text) === 0;
  const sign = zero ? "" : value < 0 ? "\u2212" : "+";
  return `${sign}${text} ${unit}`;
}

function point(angleDeg, radius) {
  const a = ((angleDeg - 90) * Math.PI) / 180;
  return [50 + radius * Math.cos(a), 50 + radius * Math.sin(a)];
}

function arc(fromDeg, toDeg, radius) {
  const [a, b] = fromDeg <= toDeg ? [fromDeg, toDeg] : [toDeg, fromDeg];
  const [x0, y0] = point(a, radius);
  const [x1, y1] = point(b, radius);
  const large = b - a > 180 ? 1 : 0;
  return `M ${x0.toFixed(2)} ${y0.toFixed(2)} A ${radius} ${radius} 0 ${large} 1 ${x1.toFixed(2)} ${y1.toFixed(2)}`;
}

function svgElement(name, attributes) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  return e;
}

// A rotary control for one slider relay. `options`: label, unit, decimals, step (scaled units per
// arrow key or wheel notch) and defaultValue (scaled).
export class Knob {
  constructor(host, state, options) {
    this.host = host;
    this.state = state;
    this.options = options;
    this.drag = null;
    this.#build();
    this.#listen();
    state.valueChangedEvent.addListener(() => this.render());
    state.propertiesChangedEvent.addListener(() => this.render());
    this.render();
  }

  #build() {
    const { host, options } = this;
    host.classList.add("knob");
    host.setAttribute("role", "slider");
    host.tabIndex = 0;
    host.setAttribute("aria-label", options.label);
    const svg = svgElement("svg", { viewBox: "0 0 100 100", "aria-hidden": "true" });
    svg.append(
      svgElement("path", { class: "knob-track", d: arc(-SWEEP / 2, SWEEP / 2, 40) }),
      (this.fill = svgElement("path", { class: "knob-fill" })),
      svgElement("circle", { class: "knob-cap", cx: 50, cy: 50, r: 29 }),
      (this.pointer = svgElement("line", { class: "knob-pointer", x1: 50, y1: 50, x2: 50, y2: 26 }))
    );
    const label = document.createElement("div");
    label.className = "knob-label";
    label.textContent = options.label;
    this.valueText = document.createElement("div");
    this.valueText.className = "knob-value";
    host.replaceChildren(svg, label, this.valueText);
  }

  #listen() {
    const h = this.host;
    h.addEventListener("pointerdown", (e) => this.#pointerDown(e));
    h.addEventListener("pointermove", (e) => this.#pointerMove(e));
    h.addEventListener("pointerup", (e) => this.#pointerUp(e));
    h.addEventListener("pointercancel", (e) => this.#pointerUp(e));
    h.addEventListener("lostpointercapture", (e) => this.#pointerUp(e));
    h.addEventListener("dblclick", () => this.reset());
    h.addEventListener("wheel", (e) => this.#wheel(e), { passive: false });
    h.addEventListener("keydown", (e) => this.#key(e));
  }

  get range() {
    const { start, end, skew } = this.state.properties;
    return { start, end, skew: skew > 0 ? skew : 1 };
  }

  toNormalised(scaled) {
    const { start, end, skew } = this.range;
    return end > start ? Math.pow(clamp((scaled - start) / (end - start), 0, 1), skew) : 0;
  }

  // One complete gesture: for clicks, wheel notches and key presses.
  #gesture(change) {
    this.state.sliderDragStarted();
    change();
    this.state.sliderDragEnded();
  }

  // Sends only real changes: the relay snaps to the parameter's interval, so many pixels of a fine
  // drag map to the same value.
  #setNormalised(normalised) {
    const s = this.state;
    const next = s.snapToLegalValue(s.normalisedToScaledValue(clamp(normalised, 0, 1)));
    if (next === s.getScaledValue()) return;
    s.setNormalisedValue(clamp(normalised, 0, 1));
    this.render();
  }

  #nudge(amount) {
    const { start, end } = this.range;
    const target = clamp(this.state.getScaledValue() + amount, start, end);
    this.#gesture(() => this.#setNormalised(this.toNormalised(target)));
  }

  reset() {
    this.#gesture(() => this.#setNormalised(this.toNormalised(this.options.defaultValue)));
  }

  #pointerDown(e) {
    if (e.button !== 0) return;
    this.host.focus();
    if (e.ctrlKey || e.metaKey || e.altKey) {
      this.reset();
      return;
    }
    this.host.setPointerCapture(e.pointerId);
    // The gesture opens on the first movement, so a plain click leaves no empty gesture behind.
    this.drag = { id: e.pointerId, y: e.clientY, normalised: this.state.getNormalisedValue(), started: false };
    e.preventDefault();
  }

  #pointerMove(e) {
    const d = this.drag;
    if (!d || e.pointerId !== d.id) return;
    const dy = d.y - e.clientY;
    d.y = e.clientY;
    if (dy === 0) return;
    if (!d.started) {
      d.started = true;
      this.host.classList.add("dragging");
      this.state.sliderDragStarted();
    }
    // Accumulate unsnapped so slow fine drags still add up across the parameter's interval.
    d.normalised = clamp(d.normalised + (dy / DRAG_PIXELS) * (e.shiftKey ? FINE : 1), 0, 1);
    this.#setNormalised(d.normalised);
  }

  #pointerUp(e) {
    const d = this.drag;
    if (!d || e.pointerId !== d.id) return;
    this.drag = null;
    this.host.classList.remove("dragging");
    if (d.started) this.state.sliderDragEnded();
  }

  #wheel(e) {
    e.preventDefault();
    const pixels = (e.deltaY || e.deltaX) * (e.deltaMode === 1 ? 33 : 1);
    if (pixels === 0) return;
    // A mouse notch (about 100 px) is one step; touchpads scroll smoothly in fractions of it.
    const notches = clamp(-pixels / 100, -1, 1);
    this.#nudge(notches * this.options.step * (e.shiftKey ? FINE : 1));
  }

  #key(e) {
    const step = this.options.step * (e.shiftKey ? FINE : 1);
    const { start, end } = this.range;
    const moves = {
      ArrowUp: step, ArrowRight: step, ArrowDown: -step, ArrowLeft: -step,
      PageUp: step * 10, PageDown: -step * 10, Home: start - end, End: end - start,
    };
    if (e.key in moves) this.#nudge(moves[e.key]);
    else if (e.key === "Delete" || e.key === "Backspace") this.reset();
    else return;
    e.preventDefault();
  }

  render() {
    const { start, end } = this.range;
    const value = this.state.getScaledValue();
    const { decimals, unit } = this.options;
    const text = formatValue(value, decimals, unit);
    const angle = -SWEEP / 2 + SWEEP * this.toNormalised(value);
    const origin = -SWEEP / 2 + SWEEP * this.toNormalised(clamp(0, start, end));
    this.fill.setAttribute("d", Math.abs(angle - origin) < 0.5 ? "" : arc(origin, angle, 40));
    this.pointer.setAttribute("transform", `rotate(${angle.toFixed(2)} 50 50)`);
    this.valueText.textContent = text;
    this.host.setAttribute("aria-valuemin", String(start));
    this.host.setAttribute("aria-valuemax", String(end));
    this.host.setAttribute("aria-valuenow", String(value));
    this.host.setAttribute("aria-valuetext", text);
  }
}

// An on/off switch for one toggle relay. Ctrl/Alt/Cmd-click returns it to its default.
export class Switch {
  constructor(button, state, { defaultValue, onChange = () => {} }) {
    this.button = button;
    this.state = state;
    this.defaultValue = defaultValue;
    this.onChange = onChange;
    button.setAttribute("role", "switch");
    button.addEventListener("click", (e) => {
      const reset = e.ctrlKey || e.metaKey || e.altKey;
      state.setValue(reset ? defaultValue : !state.getValue());
      this.render();
    });
    state.valueChangedEvent.addListener(() => this.render());
    this.render();
  }

  render() {
    const on = Boolean(this.state.getValue());
    this.button.setAttribute("aria-checked", String(on));
    this.onChange(on);
  }
}
