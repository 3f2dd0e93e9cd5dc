// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// The listening controls beyond the knobs and switches: where the monitors play (the reference
// level, less the attenuation, and while following, the program's loudness against the calibration
// signal, which the plug-in sends as "qvn/listening").

import { setText } from "./controls.js";

export function bindListening({ backend, getSliderState, getToggleState }) {
  const level = document.querySelector("#listening-level");
  const reference = getSliderState("ref_level");
  const attenuation = getSliderState("listen_atten");
  const listen = getToggleState("listen");
  const follow = getToggleState("follow");
  let programDb = 0;

  function showLevel() {
    const listening = listen.getValue(), following = follow.getValue();
    const db = reference.getScaledValue() + (listening ? attenuation.getScaledValue() : 0) + (following ? programDb : 0);
    setText(level, `${db.toFixed(1)} dB SPL`);
    level.classList.toggle("on", listening || following);
  }

  for (const state of [reference, attenuation]) state.valueChangedEvent.addListener(showLevel);

  for (const state of [listen, follow]) state.valueChangedEvent.addListener(showLevel);
  backend.addEventListener("qvn/listening", (payload) => {
    if (!Number.isFinite(payload?.programDb)) return;
    programDb = payload.programDb;
    showLevel();
  });

  showLevel();
}
