// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// The listening controls beyond the knobs and switches: where the monitors play (the reference
// level, less the attenuation, and while following, the program's loudness against the calibration
// signal, which the plug-in sends as "qvn/listening"), the reference level, set once and typed, and
// the calibration signal's choice.

import { setText } from "./controls.js";

export function bindListening({ parameters, backend, getSliderState, getToggleState }) {
  const level = document.querySelector("#listening-level");
  const select = document.querySelector("#calibration");
  const referenceField = document.querySelector("#ref-level");
  const reference = getSliderState("ref_level");
  const attenuation = getSliderState("listen_atten");
  const listen = getToggleState("listen");
  const follow = getToggleState("follow");
  const calibration = getSliderState("calibration");
  let programDb = 0;

  function showLevel() {
    const listening = listen.getValue(), following = follow.getValue();
    const db = reference.getScaledValue() + (listening ? attenuation.getScaledValue() : 0) + (following ? programDb : 0);
    setText(level, `${db.toFixed(1)} dB SPL`);
    level.classList.toggle("on", listening || following);
  }

  for (const state of [reference, attenuation]) state.valueChangedEvent.addListener(showLevel);

  // The reference level: a typed number, sent as one gesture, clamped to its range.
  const { minimum: lowest, maximum: highest } = parameters.ref_level;
  Object.assign(referenceField, { min: lowest, max: highest });
  const showReference = () => {
    if (document.activeElement !== referenceField) referenceField.value = String(Number(reference.getScaledValue().toFixed(1)));
  };
  reference.valueChangedEvent.addListener(showReference);
  referenceField.addEventListener("change", () => {
    const typed = Number(referenceField.value);
    if (referenceField.value.trim() !== "" && Number.isFinite(typed)) {
      reference.sliderDragStarted();
      reference.setNormalisedValue((Math.min(highest, Math.max(lowest, typed)) - lowest) / (highest - lowest));
      reference.sliderDragEnded();
    }
    referenceField.blur();
    showReference();
  });
  showReference();
  for (const state of [listen, follow]) state.valueChangedEvent.addListener(showLevel);
  backend.addEventListener("qvn/listening", (payload) => {
    if (!Number.isFinite(payload?.programDb)) return;
    programDb = payload.programDb;
    showLevel();
  });

  // A choice is a slider over its indices; each pick is one gesture.
  const { choices = [], maximum = choices.length - 1 } = parameters.calibration ?? {};
  select.replaceChildren(...choices.map((name, index) => new Option(name, String(index))));
  const showChoice = () => {
    const index = Math.round(calibration.getScaledValue());
    select.value = String(index);
    select.classList.toggle("on", index > 0);
  };
  calibration.valueChangedEvent.addListener(showChoice);
  calibration.propertiesChangedEvent.addListener(showChoice);
  select.addEventListener("change", () => {
    calibration.sliderDragStarted();
    calibration.setNormalisedValue(maximum > 0 ? Number(select.value) / maximum : 0);
    calibration.sliderDragEnded();
  });
  showChoice();
  showLevel();
}
