// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Stands in for the plug-in's side of the web view, installed before the page's modules run. Like
// the real editor it defines window.__JUCE__ with postMessage and the initialisation data, the
// constants the editor sends among them; the framework's own script then adds the backend object.
// It answers each relay's initial-update request with the parameter's properties and value, records
// every message the page sends, and lets a test push events to the page as the plug-in would
// (window.__native.emit). The plug-in's curves when the page was asked for come in the
// initialisation data, as the editor puts them there. With `hold`, the initial updates wait until
// the test calls window.__native.answer(), as a slow plug-in's would.
(({ initial, constants, curves, hold }) => {
  const names = Object.keys(constants.parameters);
  // Levels and choices have slider relays.
  const isLevel = (name) => constants.parameters[name].kind !== "toggle";
  const sliders = names.filter(isLevel);
  const toggles = names.filter((name) => !isLevel(name));
  const values = Object.fromEntries(names.map((name) => {
    const { defaultValue } = constants.parameters[name];
    return [name, isLevel(name) ? defaultValue : defaultValue > 0.5];
  }));
  Object.assign(values, initial);
  const sent = [];
  let pendingInitial = names.length;
  const held = [];

  const emit = (eventId, payload) =>
    window.__JUCE__.backend.emitByBackend(eventId, JSON.stringify(payload));

  function answerInitialUpdate(eventId) {
    const slider = eventId.startsWith("__juce__slider") && eventId.slice("__juce__slider".length);
    const toggle = eventId.startsWith("__juce__toggle") && eventId.slice("__juce__toggle".length);
    if (sliders.includes(slider)) {
      const { minimum: start, maximum: end, kind } = constants.parameters[slider];
      const interval = kind === "choice" ? 1 : 0.01;
      emit(eventId, {
        eventType: "propertiesChanged", start, end, skew: 1, name: slider, label: "",
        numSteps: Math.round((end - start) / interval) + 1, interval, parameterIndex: names.indexOf(slider),
      });
      emit(eventId, { eventType: "valueChanged", value: values[slider] });
    } else if (toggles.includes(toggle)) {
      emit(eventId, { eventType: "propertiesChanged", name: toggle, parameterIndex: names.indexOf(toggle) });
      emit(eventId, { eventType: "valueChanged", value: values[toggle] });
    }
    --pendingInitial;
  }

  window.__JUCE__ = {
    initialisationData: {
      __juce__platform: ["linux"],
      __juce__functions: [],
      __juce__registeredGlobalEventIds: [],
      __juce__sliders: sliders,
      __juce__toggles: toggles,
      __juce__comboBoxes: [],
      qvn: [constants],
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
