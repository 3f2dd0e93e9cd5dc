// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// QVN-1 Mono: the LV2 wrapper (the project's patched copy of the framework's, wrappers/) once more,
// as an LV2 plug-in of its own with one input and one output. An LV2 plug-in's ports are fixed in
// its description and the wrapper describes only the default (stereo) layout, so a mono track would
// otherwise pay for two channels. The processor is the same; the wrapper puts it in its mono layout
// before the host sees it. Its own URI keeps its state and presets apart from the stereo plug-in's,
// whose ports differ.
#undef JucePlugin_LV2URI
#define JucePlugin_LV2URI "https://qvn-audio.github.io/plugins/qvn-1-mono"
#undef JucePlugin_Name
#define JucePlugin_Name "QVN-1 Mono"
#define JucePlugin_PreferredChannelConfigurations { 1, 1 }

#include "wrappers/juce_LV2_Client.cpp"
