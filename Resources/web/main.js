// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Wires the page to the plug-in: relays to controls, "qvn/curves" to the plot, "qvn/meters" to the
// meters.

import { getSliderState, getToggleState } from "/juce/index.js";
import { Knob, Switch, formatValue, setText } from "./controls.js";
import { ResponsePlot, freqText } from "./plot.js";
import { Meters } from "./meters.js";

const LEVEL = { unit: "phon", decimals: 1, step: 0.5, fine: 0.1, defaultValue: 0 };
const GAIN = { unit: "dB", decimals: 1, step: 0.1, fine: 0.1, defaultValue: 0 };
const SLIDERS = {
  phon:        { ...LEVEL, label: "Phon", description: "Compensation level of all bands" },
  comp_lo:     { ...LEVEL, label: "Low", description: "Compensation level of the bands below 1 kHz" },
  comp_hi:     { ...LEVEL, label: "High", description: "Compensation level of the bands from 1 kHz on" },
  input_trim:  { ...GAIN, label: "Input", description: "Gain before the filters" },
  output_gain: { ...GAIN, label: "Output", description: "Gain after the filters (with auto make-up: also raises the compensation)" },
};
const TOGGLE_DEFAULTS = { bypass: false, out_auto_makeup: true, mode: false, comp_link: true };
const MAX_LEVEL = 40;
const SIZES = [{ width: 800, height: 444 }, { width: 1000, height: 555 }];

const backend = window.__JUCE__.backend;
const $ = (selector) => document.querySelector(selector);
const plotCard = $("#plot-card");
const plot = new ResponsePlot($("#plot"));
const meters = new Meters($("#meters"));

const knobs = {};
for (const host of document.querySelectorAll("[data-slider]")) {
  const name = host.dataset.slider;
  knobs[name] = new Knob(host, getSliderState(name), SLIDERS[name]);
}

// Unlinking starts both sides from the level the linked setting realises, so nothing jumps.
function unlinkFromLinkedLevel() {
  const value = (name) => getSliderState(name).getScaledValue();
  const makeup = getToggleState("out_auto_makeup").getValue() ? value("output_gain") : 0;
  const level = Math.min(MAX_LEVEL, Math.max(-MAX_LEVEL, value("phon") - makeup));
  knobs.comp_lo.setScaled(level);
  knobs.comp_hi.setScaled(level);
}

const onToggle = {
  comp_link: (on) => {
    $(".knobs.linked").hidden = !on;
    $(".knobs.unlinked").hidden = on;
    // Auto make-up only acts while linked.
    $('[data-toggle="out_auto_makeup"]').classList.toggle("inactive", !on);
  },
  bypass: (on) => plotCard.classList.toggle("bypassed", on),
};
const beforeUserChange = { comp_link: (on) => { if (!on) unlinkFromLinkedLevel(); } };

for (const button of document.querySelectorAll("[data-toggle]")) {
  const name = button.dataset.toggle;
  new Switch(button, getToggleState(name), {
    defaultValue: TOGGLE_DEFAULTS[name], onChange: onToggle[name], beforeUserChange: beforeUserChange[name],
  });
}

function showEffective({ effectivePhon: low, effectiveHighPhon: high = low }) {
  if (!Number.isFinite(low) || !Number.isFinite(high)) return;
  setText($("#effective"), low === high ? `effective ${formatValue(low, 1, "phon")}`
    : `effective ${formatValue(low, 1, "")} \u00b7 ${formatValue(high, 1, "phon")}`);
}

function showCurves(payload) {
  if (!plot.setCurves(payload)) return;
  // The linear-phase latency grows with the sample rate; the curves carry the plug-in's figure.
  if (Number.isInteger(payload.latencySamples)) setText($("#latency"), `latency ${payload.latencySamples} samples`);
  if (typeof payload.bypass === "boolean") plotCard.classList.toggle("bypassed", payload.bypass);
  showEffective(payload);
}
backend.addEventListener("qvn/curves", showCurves);
// The plug-in's curves when the page was asked for: drawn before anything else arrives.
const [initialCurves] = window.__JUCE__.initialisationData.qvnCurves ?? [];
if (initialCurves) showCurves(initialCurves);
backend.addEventListener("qvn/meters", (payload) => meters.set(payload));

// The plot's range: automatic or fixed.
for (const button of document.querySelectorAll("[data-range]"))
  button.addEventListener("click", () => {
    plot.setRange(button.dataset.range);
    for (const b of document.querySelectorAll("[data-range]")) b.setAttribute("aria-pressed", String(b === button));
  });

// What lies under the pointer in the plot.
const tip = $("#plot-tip");
const canvas = $("#plot");
const signed = (db) => formatValue(db, 1, "dB");
canvas.addEventListener("pointermove", (e) => {
  const rect = canvas.getBoundingClientRect();
  const at = plot.describe(e.clientX - rect.left, e.clientY - rect.top);
  tip.hidden = !at;
  if (!at) return;
  tip.textContent = at.band
    ? `Band ${at.band} (${at.side}): ${freqText(at.fc)}, ${signed(at.gain)}, Q ${at.Q.toFixed(2)}`
    : `${freqText(at.frequency)}: target ${signed(at.target)}` + (at.achieved !== null ? `, achieved ${signed(at.achieved)}` : "");
  const box = plotCard.getBoundingClientRect();
  const x = Math.min(e.clientX - box.left + 12, box.width - tip.offsetWidth - 4);
  tip.style.left = `${Math.max(4, x)}px`;
  tip.style.top = `${e.clientY - box.top + 14}px`;
});
canvas.addEventListener("pointerleave", () => { tip.hidden = true; });

// Focus rings for the keyboard only: a click must not leave one behind.
document.addEventListener("pointerdown", () => { document.body.dataset.input = "pointer"; }, true);
document.addEventListener("keydown", () => { document.body.dataset.input = "keyboard"; }, true);

// The editor starts at the smaller size; anything wider counts as the larger one.
const isLarge = () => window.innerWidth > (SIZES[0].width + SIZES[1].width) / 2;
const sizeButton = $("#size");
function labelSizeButton() {
  const text = isLarge() ? "Smaller editor" : "Larger editor";
  sizeButton.title = text;
  sizeButton.setAttribute("aria-label", text);
}
sizeButton.addEventListener("click", () => backend.emitEvent("qvn/setEditorSize", SIZES[isLarge() ? 0 : 1]));
window.addEventListener("resize", labelSizeButton);
labelSizeButton();
