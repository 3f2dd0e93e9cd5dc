// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace qvn::web::test
{
// A host's plug-in window: a plain top-level component on a black ground, holding its content (an
// editor) at the content's own size, and following it when it resizes. Given a native window of
// the host's own, it goes inside that, at its top left, as plug-in wrappers put an editor.
template <typename Content = juce::AudioProcessorEditor>
struct HostWindow : juce::Component
{
    explicit HostWindow (Content* c, void* nativeParent = nullptr) : editor (c)
    {
        setOpaque (true);
        addAndMakeVisible (*editor);
        setBounds (nativeParent != nullptr ? 0 : 100, nativeParent != nullptr ? 0 : 80, editor->getWidth(), editor->getHeight());
        addToDesktop (0, nativeParent);
        setVisible (true);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }
    void childBoundsChanged (juce::Component*) override { setSize (editor->getWidth(), editor->getHeight()); }

    std::unique_ptr<Content> editor;
};
} // namespace qvn::web::test
