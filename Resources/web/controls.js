// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Knobs and switches bound to the plug-in's parameter relays. Every change a user makes to a knob
// is wrapped in sliderDragStarted/sliderDragEnded so a host records it as one automation gesture.

const SVG = "http://www.w3.org/2000/svg";
const SWEEP = 270; // degrees of knob travel, centred on the top
const DRAG_PIXELS = 250; // vertical pixels for the whole range
const FINE_DRAG = 0.1; // Shift: drags move ten times slower
const WHEEL_NOTCH = 120; // the legacy wheelDelta of one mouse-wheel notch, in WebKit and Chromium alike
const SMOOTH_PIXELS_PER_STEP = 50; // touchpads: pixels of smooth scrolling per step

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function formatValue(value, decimals, unit) {
  const text = Math.abs(value).toFixed(decimals);
  const zero = Number(text) === 0;
  const sign = zero ? "" : value < 0 ? "\u2212" : "+";
  return unit ? `${sign}${text} ${unit}` : `${sign}${text}`;
}

// Replacing a text, even by the same one, costs the page a layout and a paint: only real changes.
export function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// A typed number: "12.5", "-3", "−3", "+2 dB", "12,5". NaN if it is none.
export function parseValue(text) {
  const cleaned = text.trim().replace(/\u2212/g, "-").replace(",", ".").replace(/\s*(db|phon|lufs)$/i, "");
  return /^[+-]?(\d+\.?\d*|\.\d+)$/.test(cleaned) ? Number(cleaned) : NaN;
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

// A rotary control for one slider relay. `options`: label, description, unit, decimals, step and
// fine (scaled units per arrow key or wheel notch, without and with Shift) and defaultValue (scaled).
// A level typed into a number field: sent as one gesture, clamped to its range.
export function bindLevelField(field, state, { minimum, maximum }) {
  Object.assign(field, { min: minimum, max: maximum });
  const show = () => {
    if (document.activeElement !== field) field.value = String(Number(state.getScaledValue().toFixed(1)));
  };
  state.valueChangedEvent.addListener(show);
  field.addEventListener("change", () => {
    const typed = Number(field.value);
    if (field.value.trim() !== "" && Number.isFinite(typed)) {
      state.sliderDragStarted();
      state.setNormalisedValue((Math.min(maximum, Math.max(minimum, typed)) - minimum) / (maximum - minimum));
      state.sliderDragEnded();
    }
    field.blur();
    show();
  });
  show();
}

// A choice as a list of its names, bound to its relay (a slider over the indices); each pick is one
// gesture. The list is marked "on" for any choice but the first.
export function bindChoice(select, state, { choices = [], maximum = choices.length - 1 }) {
  select.replaceChildren(...choices.map((name, index) => new Option(name, String(index))));
  const show = () => {
    const index = Math.round(state.getScaledValue());
    select.value = String(index);
    select.classList.toggle("on", index > 0);
  };
  state.valueChangedEvent.addListener(show);
  state.propertiesChangedEvent.addListener(show);
  select.addEventListener("change", () => {
    state.sliderDragStarted();
    state.setNormalisedValue(maximum > 0 ? Number(select.value) / maximum : 0);
    state.sliderDragEnded();
  });
  show();
}

export class Knob {
  constructor(host, state, options) {
    this.host = host;
    this.state = state;
    this.options = options;
    this.drag = null;
    this.wheelRest = 0;
    // The tooltip states the range: none until the plug-in has told it. None either while the knob
    // is being turned (it would cover the knob and its value), until the pointer leaves.
    this.hasRange = false;
    this.turning = false;
    this.#build();
    this.#listen();
    state.valueChangedEvent.addListener(() => this.render());
    state.propertiesChangedEvent.addListener(() => {
      this.hasRange = true;
      this.render();
    });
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
    this.valueText.title = "Click to type a value";
    host.replaceChildren(svg, label, this.valueText);
  }

  #listen() {
    const h = this.host;
    h.addEventListener("pointerdown", (e) => this.#pointerDown(e));
    h.addEventListener("pointermove", (e) => this.#pointerMove(e));
    h.addEventListener("pointerup", (e) => this.#pointerUp(e));
    h.addEventListener("pointercancel", (e) => this.#pointerUp(e));
    h.addEventListener("lostpointercapture", (e) => this.#pointerUp(e));
    h.addEventListener("dblclick", (e) => { if (!this.valueText.contains(e.target)) this.reset(); });
    h.addEventListener("wheel", (e) => this.#wheel(e), { passive: false });
    h.addEventListener("keydown", (e) => this.#key(e));
    for (const type of ["pointerdown", "wheel", "keydown"]) h.addEventListener(type, () => this.#turning(true));
    for (const type of ["pointerleave", "blur"]) h.addEventListener(type, () => { if (!this.drag) this.#turning(false); });
    // The value is typed where it is shown; the knob around it does not take that click as a drag.
    this.valueText.addEventListener("pointerdown", (e) => e.stopPropagation());
    this.valueText.addEventListener("click", () => this.edit());
  }

  #turning(on) {
    if (this.turning === on) return;
    this.turning = on;
    this.render();
  }

  get range() {
    const { start, end, skew } = this.state.properties;
    return { start, end, skew: skew > 0 ? skew : 1 };
  }

  toNormalised(scaled) {
    const { start, end, skew } = this.range;
    return end > start ? Math.pow(clamp((scaled - start) / (end - start), 0, 1), skew) : 0;
  }

  // One complete gesture: for clicks, wheel notches, key presses and typed values.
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

  // Moves to a value (clamped to the range) as one gesture.
  setScaled(value) {
    const { start, end } = this.range;
    this.#gesture(() => this.#setNormalised(this.toNormalised(clamp(value, start, end))));
  }

  #nudge(amount) {
    this.setScaled(this.state.getScaledValue() + amount);
  }

  reset() {
    this.setScaled(this.options.defaultValue);
  }

  // Replaces the shown value by a field: Enter applies what was typed, Escape or leaving cancels.
  edit() {
    if (this.field) return;
    const field = (this.field = document.createElement("input"));
    field.className = "knob-edit";
    field.setAttribute("inputmode", "decimal");
    field.setAttribute("aria-label", `${this.options.label} value`);
    field.value = String(Number(this.state.getScaledValue().toFixed(2)));
    const finish = (apply) => {
      if (this.field !== field) return;
      this.field = null;
      const typed = parseValue(field.value);
      field.replaceWith(this.valueText);
      if (apply && Number.isFinite(typed)) this.setScaled(typed);
      this.render();
      this.host.focus({ preventScroll: true });
    };
    // Text that is no number stays in the field, marked, with what the field takes.
    const refuse = () => {
      const { start, end } = this.range;
      field.setAttribute("aria-invalid", "true");
      field.title = `Type a number from ${formatValue(start, 0, "")} to ${formatValue(end, 0, this.options.unit)}`;
      field.select();
    };
    field.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter") Number.isFinite(parseValue(field.value)) ? finish(true) : refuse();
      else if (e.key === "Escape") finish(false);
    });
    field.addEventListener("input", () => {
      field.removeAttribute("aria-invalid");
      field.removeAttribute("title");
    });
    field.addEventListener("blur", () => finish(false));
    field.addEventListener("pointerdown", (e) => e.stopPropagation());
    field.addEventListener("wheel", (e) => e.stopPropagation());
    this.valueText.replaceWith(field);
    field.focus();
    field.select();
  }

  #pointerDown(e) {
    if (e.button !== 0) return;
    this.host.focus({ preventScroll: true });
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
    d.normalised = clamp(d.normalised + (dy / DRAG_PIXELS) * (e.shiftKey ? FINE_DRAG : 1), 0, 1);
    this.#setNormalised(d.normalised);
  }

  #pointerUp(e) {
    const d = this.drag;
    if (!d || e.pointerId !== d.id) return;
    this.drag = null;
    this.host.classList.remove("dragging");
    if (d.started) this.state.sliderDragEnded();
  }

  // One notch of a mouse wheel is one step, whatever the engine's pixels per notch (WebKitGTK's
  // differ from Chromium's); a touchpad's smooth scrolling adds up to steps.
  #wheel(e) {
    e.preventDefault();
    const delta = e.deltaY || e.deltaX;
    if (!delta) return;
    const legacy = Math.abs(e.wheelDeltaY || e.wheelDeltaX || 0);
    const notches = e.deltaMode !== 0 ? -Math.sign(delta) // lines or pages: a wheel
      : legacy && legacy % WHEEL_NOTCH === 0 ? -Math.sign(delta) * (legacy / WHEEL_NOTCH) // whole notches
      : -delta / SMOOTH_PIXELS_PER_STEP;
    this.wheelRest += notches;
    const steps = Math.trunc(this.wheelRest);
    if (steps === 0) return;
    this.wheelRest -= steps;
    this.#nudge(steps * (e.shiftKey ? this.options.fine : this.options.step));
  }

  #key(e) {
    const step = e.shiftKey ? this.options.fine : this.options.step;
    const { start, end } = this.range;
    const moves = {
      ArrowUp: step, ArrowRight: step, ArrowDown: -step, ArrowLeft: -step,
      PageUp: step * 10, PageDown: -step * 10, Home: start - end, End: end - start,
    };
    if (e.key in moves) this.#nudge(moves[e.key]);
    else if (e.key === "Delete" || e.key === "Backspace") this.reset();
    else if (e.key === "Enter") this.edit();
    else return;
    e.preventDefault();
  }

  render() {
    const { start, end } = this.range;
    const value = this.state.getScaledValue();
    const { decimals, unit, label, description } = this.options;
    const text = formatValue(value, decimals, unit);
    const angle = -SWEEP / 2 + SWEEP * this.toNormalised(value);
    const origin = -SWEEP / 2 + SWEEP * this.toNormalised(clamp(0, start, end));
    this.fill.setAttribute("d", Math.abs(angle - origin) < 0.5 ? "" : arc(origin, angle, 40));
    this.pointer.setAttribute("transform", `rotate(${angle.toFixed(2)} 50 50)`);
    setText(this.valueText, text);
    const range = `${formatValue(start, 0, "")} to ${formatValue(end, 0, unit)}`;
    if (this.hasRange && !this.turning)
      this.host.title = `${label}: ${text} (${range})\n${description}\n`
                        + "Drag, scroll or use the arrow keys (Shift: fine); double-click resets; click the value to type one.";
    else this.host.removeAttribute("title");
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
