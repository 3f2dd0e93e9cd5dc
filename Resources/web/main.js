// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Wires the page to the plug-in: relays to controls, "qvn/curves" to the plot, "qvn/meters" to the
// meters. What the page shows of the plug-in's parameters (ranges, defaults, units), where the two
// compensation sides meet and the page's sizes come with its initialisation data, as "qvn".

import { getSliderState, getToggleState } from "/juce/index.js";
import { Knob, Switch, bindChoice, bindLevelField, formatValue, setText } from "./controls.js";
import { ResponsePlot, freqText } from "./plot.js";
import { Meters } from "./meters.js";
import { bindListening } from "./listening.js";

const { parameters, splitHz, sizes: SIZES } = window.__JUCE__.initialisationData.qvn[0];
const split = splitHz >= 1000 ? `${splitHz / 1000} kHz` : `${splitHz} Hz`;
// Arrow keys and wheel notches: a half phon for levels, a tenth of a dB for gains.
const STEP = { phon: 0.5, dB: 0.1, "dB SPL": 0.5 };
const SLIDERS = {
  phon:        { label: "Phon", description: "Compensation level of all bands" },
  comp_lo:     { label: "Low", description: `Compensation level of the bands below ${split}` },
  comp_hi:     { label: "High", description: `Compensation level of the bands from ${split} on` },
  input_trim:  { label: "Input", description: "Gain before the filters" },
  output_gain: { label: "Output", description: "Gain after the filters (with auto make-up: also raises the compensation)" },
  listen_atten: { label: "Atten", description: "How far below the reference level the monitors play (with the listening level on)" },
  ref_level:   { label: "Reference", description: "The monitors' level for the calibration signal" },
};

const backend = window.__JUCE__.backend;
const $ = (selector) => document.querySelector(selector);
const plotCard = $("#plot-card");
const plot = new ResponsePlot($("#plot"), { splitHz });
const meters = new Meters($("#meters"));

for (const host of document.querySelectorAll("[data-slider]")) {
  const name = host.dataset.slider;
  const { unit, defaultValue } = parameters[name];
  new Knob(host, getSliderState(name), { ...SLIDERS[name], unit, defaultValue, decimals: 1, step: STEP[unit], fine: 0.1 });
}

$('[data-toggle="comp_link"]').title =
  `Link: one level for all bands; off: separate levels below and from ${split} (Ctrl-click: default)`;

const onToggle = {
  comp_link: (on) => {
    $(".knobs.linked").hidden = !on;
    $(".knobs.unlinked").hidden = on;
    // Auto make-up only acts while linked.
    $('[data-toggle="out_auto_makeup"]').classList.toggle("inactive", !on);
  },
  bypass: (on) => plotCard.classList.toggle("bypassed", on),
};

for (const button of document.querySelectorAll("[data-toggle]")) {
  const name = button.dataset.toggle;
  new Switch(button, getToggleState(name), { defaultValue: parameters[name].defaultValue > 0.5, onChange: onToggle[name] });
}

for (const select of document.querySelectorAll("[data-choice]"))
  bindChoice(select, getSliderState(select.dataset.choice), parameters[select.dataset.choice]);
for (const field of document.querySelectorAll("input[data-level]"))
  bindLevelField(field, getSliderState(field.dataset.level), parameters[field.dataset.level]);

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
  // The list names the set chosen; its tip, the set of the design shown.
  if (typeof payload.contours === "string") $('[data-choice="contours"]').title = `Contours of the curves shown: ${payload.contours}`;
  showEffective(payload);
}
backend.addEventListener("qvn/curves", showCurves);
// The plug-in's curves when the page was asked for: drawn before anything else arrives.
const [initialCurves] = window.__JUCE__.initialisationData.qvnCurves ?? [];
if (initialCurves) showCurves(initialCurves);
backend.addEventListener("qvn/meters", (payload) => meters.set(payload));
bindListening({ backend, getSliderState, getToggleState });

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
