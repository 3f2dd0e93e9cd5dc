// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Relays carry one control's value between the page (the front-end library's SliderState and
// ToggleState) and the native side; attachments bind a relay to a plug-in parameter.

#include "WebBrowserComponent.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace qvnweb
{
class WebSliderRelay : public OptionsBuilder<WebBrowserComponent::Options>, private WebViewLifetimeListener
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void sliderValueChanged (WebSliderRelay*) = 0;
        virtual void sliderDragStarted (WebSliderRelay*) = 0;
        virtual void sliderDragEnded (WebSliderRelay*) = 0;
        virtual void initialUpdateRequested (WebSliderRelay*) = 0;
    };

    explicit WebSliderRelay (juce::StringRef name);
    ~WebSliderRelay() override;

    // Sets the value and sends it to the page (scaled, as the page shows it).
    void setValue (float newValue);
    float getValue() const { return value; }

    void addListener (Listener* l) { listeners.add (l); }
    void removeListener (Listener* l) { listeners.remove (l); }

    // Sends an object to the page's state for this control.
    void emitEvent (const juce::var& object);

    const juce::String& getName() const { return name; }
    const juce::Identifier& getIdentifier() const { return identifier; }

    WebBrowserComponent::Options buildOptions (const WebBrowserComponent::Options&) override;

    // What the page sent (exposed for tests).
    void handleEvent (const juce::var& event);

private:
    void webViewConstructed (WebBrowserComponent*) override;
    void webViewDestructed (WebBrowserComponent*) override;

    juce::String name;
    juce::Identifier identifier;
    float value = 0.0f;
    WebBrowserComponent* browser = nullptr;
    juce::ListenerList<Listener> listeners;

    JUCE_DECLARE_NON_COPYABLE (WebSliderRelay)
};

class WebToggleButtonRelay : public OptionsBuilder<WebBrowserComponent::Options>, private WebViewLifetimeListener
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void toggleStateChanged (bool newState) = 0;
        virtual void initialUpdateRequested() = 0;
    };

    explicit WebToggleButtonRelay (juce::StringRef name);
    ~WebToggleButtonRelay() override;

    void setToggleState (bool newState);
    bool getToggleState() const { return state; }

    void addListener (Listener* l) { listeners.add (l); }
    void removeListener (Listener* l) { listeners.remove (l); }

    void emitEvent (const juce::var& object);

    const juce::String& getName() const { return name; }
    const juce::Identifier& getIdentifier() const { return identifier; }

    WebBrowserComponent::Options buildOptions (const WebBrowserComponent::Options&) override;

    void handleEvent (const juce::var& event);

private:
    void webViewConstructed (WebBrowserComponent*) override;
    void webViewDestructed (WebBrowserComponent*) override;

    juce::String name;
    juce::Identifier identifier;
    bool state = false;
    WebBrowserComponent* browser = nullptr;
    juce::ListenerList<Listener> listeners;

    JUCE_DECLARE_NON_COPYABLE (WebToggleButtonRelay)
};

// Keeps a parameter and a slider relay in step both ways. Drags on the page become one change
// gesture for the host; a single change outside a drag is a complete gesture of its own.
class WebSliderParameterAttachment : private WebSliderRelay::Listener
{
public:
    WebSliderParameterAttachment (juce::RangedAudioParameter&, WebSliderRelay&, juce::UndoManager*);
    ~WebSliderParameterAttachment() override;

private:
    void sliderValueChanged (WebSliderRelay*) override;
    void sliderDragStarted (WebSliderRelay*) override;
    void sliderDragEnded (WebSliderRelay*) override;
    void initialUpdateRequested (WebSliderRelay*) override;
    void parameterValueChanged (float newValue);

    juce::RangedAudioParameter& parameter;
    WebSliderRelay& relay;
    juce::ParameterAttachment attachment;
    bool ignoreCallbacks = false;
    bool dragging = false;

    JUCE_DECLARE_NON_COPYABLE (WebSliderParameterAttachment)
};

class WebToggleButtonParameterAttachment : private WebToggleButtonRelay::Listener
{
public:
    WebToggleButtonParameterAttachment (juce::RangedAudioParameter&, WebToggleButtonRelay&, juce::UndoManager*);
    ~WebToggleButtonParameterAttachment() override;

private:
    void toggleStateChanged (bool newState) override;
    void initialUpdateRequested() override;
    void parameterValueChanged (float newValue);

    juce::RangedAudioParameter& parameter;
    WebToggleButtonRelay& relay;
    juce::ParameterAttachment attachment;
    bool ignoreCallbacks = false;

    JUCE_DECLARE_NON_COPYABLE (WebToggleButtonParameterAttachment)
};
} // namespace qvnweb
