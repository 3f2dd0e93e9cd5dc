// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Wires the page to the plug-in: relays to controls, "qvn/curves" to the plot.

import { getSliderState, getToggleState } from "/juce/index.js";
import { Knob, Switch, formatValue } from "./controls.js";
import { ResponsePlot } from "./plot.js";

const SLIDERS = {
  phon:        { label: "Phon",   unit: "phon", decimals: 1, step: 1 },
  comp_lo:     { label: "Low",    unit: "phon", decimals: 1, step: 1 },
  comp_hi:     { label: "High",   unit: "phon", decimals: 1, step: 1 },
  input_trim:  { label: "Input",  unit: "dB",   decimals: 1, step: 0.5 },
  output_gain: { label: "Output", unit: "dB",   decimals: 2, step: 0.1 },
};
const TOGGLE_DEFAULTS = { bypass: false, out_auto_makeup: true, mode: false, comp_link: true };
// The linear-phase latency grows with the sample rate; the curves carry the plug-in's figure.
let latencySamples = 4096;
const SIZES = [{ width: 800, height: 444 }, { width: 1000, height: 555 }];

const backend = window.__JUCE__.backend;
const $ = (selector) => document.querySelector(selector);
const plotCard = $("#plot-card");
const plot = new ResponsePlot($("#plot"));

for (const host of document.querySelectorAll("[data-slider]")) {
  const name = host.dataset.slider;
  new Knob(host, getSliderState(name), { ...SLIDERS[name], defaultValue: 0 });
}

const onToggle = {
  comp_link: (on) => {
    $(".knobs.linked").hidden = !on;
    $(".knobs.unlinked").hidden = on;
    // Auto make-up only acts while linked.
    $('[data-toggle="out_auto_makeup"]').classList.toggle("inactive", !on);
  },
  mode: (on) => {
    $("#latency").textContent = on ? `latency ${latencySamples} samples` : "zero latency";
  },
  bypass: (on) => plotCard.classList.toggle("bypassed", on),
};

for (const button of document.querySelectorAll("[data-toggle]")) {
  const name = button.dataset.toggle;
  new Switch(button, getToggleState(name), { defaultValue: TOGGLE_DEFAULTS[name], onChange: onToggle[name] });
}

backend.addEventListener("qvn/curves", (payload) => {
  if (!plot.setCurves(payload)) return;
  if (Number.isInteger(payload.latencySamples) && payload.latencySamples !== latencySamples) {
    latencySamples = payload.latencySamples;
    onToggle.mode(getToggleState("mode").getValue());
  }
  if (typeof payload.bypass === "boolean") plotCard.classList.toggle("bypassed", payload.bypass);
  if (Number.isFinite(payload.effectivePhon))
    $("#effective").textContent = `effective ${formatValue(payload.effectivePhon, 1, "phon")}`;
});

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
