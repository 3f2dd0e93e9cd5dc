// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Stands in for the plug-in's side of the web view, installed before the page's modules run. Like
// the real editor it defines window.__JUCE__ with postMessage and the initialisation data; the
// framework's own script then adds the backend object. It answers each relay's initial-update
// request with the parameter's properties and value, records every message the page sends, and
// lets a test push events to the page as the plug-in would (window.__native.emit). The plug-in's
// curves when the page was asked for come in the initialisation data, as the editor puts them there.
// With `hold`, the initial updates wait until the test calls window.__native.answer(), as a slow
// plug-in's would.
(({ initial, curves, hold }) => {
  const sliders = {
    phon: [-40, 40, 0], output_gain: [-4, 4, 2], input_trim: [-24, 24, 3],
    comp_lo: [-40, 40, 4], comp_hi: [-40, 40, 5],
  };
  const toggles = { bypass: 1, out_auto_makeup: 7, mode: 8, comp_link: 6 };
  const values = {
    phon: 0, output_gain: 0, input_trim: 0, comp_lo: 0, comp_hi: 0,
    bypass: false, out_auto_makeup: true, mode: false, comp_link: true, ...initial,
  };
  const sent = [];
  let pendingInitial = Object.keys(sliders).length + Object.keys(toggles).length;
  const held = [];

  const emit = (eventId, payload) =>
    window.__JUCE__.backend.emitByBackend(eventId, JSON.stringify(payload));

  function answerInitialUpdate(eventId) {
    const slider = eventId.startsWith("__juce__slider") && eventId.slice("__juce__slider".length);
    const toggle = eventId.startsWith("__juce__toggle") && eventId.slice("__juce__toggle".length);
    if (slider in sliders) {
      const [start, end, parameterIndex] = sliders[slider];
      emit(eventId, {
        eventType: "propertiesChanged", start, end, skew: 1, name: slider, label: "",
        numSteps: Math.round((end - start) / 0.01) + 1, interval: 0.01, parameterIndex,
      });
      emit(eventId, { eventType: "valueChanged", value: values[slider] });
    } else if (toggle in toggles) {
      emit(eventId, { eventType: "propertiesChanged", name: toggle, parameterIndex: toggles[toggle] });
      emit(eventId, { eventType: "valueChanged", value: values[toggle] });
    }
    --pendingInitial;
  }

  window.__JUCE__ = {
    initialisationData: {
      __juce__platform: ["linux"],
      __juce__functions: [],
      __juce__registeredGlobalEventIds: [],
      __juce__sliders: Object.keys(sliders),
      __juce__toggles: Object.keys(toggles),
      __juce__comboBoxes: [],
      ...(curves ? { qvnCurves: [curves] } : {}),
    },
    postMessage(json) {
      const { eventId, payload } = JSON.parse(json);
      sent.push({ eventId, payload });
      // The native side answers asynchronously, after the page's current task.
      if (payload?.eventType === "requestInitialUpdate") {
        if (hold) held.push(eventId);
        else setTimeout(() => answerInitialUpdate(eventId));
      }
    },
  };

  window.__native = {
    sent,
    emit,
    get ready() { return pendingInitial <= 0; },
    answer() { held.splice(0).forEach(answerInitialUpdate); },
  };
})
