// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Relays carry one control's value between the page (the front-end library's SliderState and
// ToggleState) and the native side; attachments bind a relay to a plug-in parameter.

#include "WebBrowserComponent.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>

namespace qvn::web
{
// What every relay shares: its name, the page event it listens on, the initialisation list that
// announces it to the page, and the browser it talks to while one exists.
class WebRelay : public OptionsBuilder<WebBrowserComponent::Options>, private WebViewLifetimeListener
{
public:
    const juce::String& getName() const { return name; }
    const juce::Identifier& getIdentifier() const { return identifier; }

    // Sends an object to the page's state for this control.
    void emitEvent (const juce::var& object);

    WebBrowserComponent::Options buildOptions (const WebBrowserComponent::Options&) override;

    // What the page sent (exposed for tests).
    virtual void handleEvent (const juce::var& event) = 0;

protected:
    WebRelay (juce::StringRef name, const char* eventPrefix, const char* initialisationList);

    // The page this relay talked to has gone, with whatever it had begun.
    virtual void pageGone() {}

private:
    void webViewConstructed (WebBrowserComponent*) override;
    void webViewDestructed (WebBrowserComponent*) override;
    void webViewPageGone (WebBrowserComponent*) override;

    juce::String name;
    juce::Identifier identifier;
    const char* initialisationList;
    WebBrowserComponent* browser = nullptr;

    JUCE_DECLARE_NON_COPYABLE (WebRelay)
};

class WebSliderRelay : public WebRelay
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

    // Sets the value and sends it to the page (scaled, as the page shows it).
    void setValue (float newValue);
    float getValue() const { return value; }

    void addListener (Listener* l) { listeners.add (l); }
    void removeListener (Listener* l) { listeners.remove (l); }

    void handleEvent (const juce::var& event) override;

private:
    void pageGone() override;

    float value = 0.0f;
    juce::ListenerList<Listener> listeners;

    JUCE_DECLARE_NON_COPYABLE (WebSliderRelay)
};

class WebToggleButtonRelay : public WebRelay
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

    void setToggleState (bool newState);
    bool getToggleState() const { return state; }

    void addListener (Listener* l) { listeners.add (l); }
    void removeListener (Listener* l) { listeners.remove (l); }

    void handleEvent (const juce::var& event) override;

private:
    bool state = false;
    juce::ListenerList<Listener> listeners;

    JUCE_DECLARE_NON_COPYABLE (WebToggleButtonRelay)
};

// What the framework's juce::ParameterAttachment does (the parameter's changes to a callback, and
// changes to the parameter with gestures and undo transactions), without its message post: a change
// made on the message thread reaches the callback at once; one made on any other thread only marks
// the attachment, and the editor's timer hands it over (deliverPendingChange). The framework's
// attachment posts a message from whatever thread changed the value, a host's audio thread
// included, and a post allocates, locks and writes to a pipe.
class ParameterAttachment : private juce::AudioProcessorParameter::Listener
{
public:
    ParameterAttachment (juce::RangedAudioParameter&, std::function<void()> parameterChanged, juce::UndoManager*);
    ~ParameterAttachment() override;

    // Message thread: runs the callback if the parameter changed on another thread since.
    void deliverPendingChange();

    void beginGesture();
    void endGesture();
    // Denormalised values; nothing happens if the parameter already holds the value.
    void setValueAsPartOfGesture (float);
    void setValueAsCompleteGesture (float);

private:
    void parameterValueChanged (int, float) override;
    void parameterGestureChanged (int, bool) override {}

    juce::RangedAudioParameter& parameter;
    std::function<void()> changed;
    juce::UndoManager* undoManager;
    std::atomic<bool> pending { false };

    JUCE_DECLARE_NON_COPYABLE (ParameterAttachment)
};

// Keeps a parameter and a slider relay in step both ways. Drags on the page become one change
// gesture for the host; a single change outside a drag is a complete gesture of its own.
class WebSliderParameterAttachment : private WebSliderRelay::Listener
{
public:
    WebSliderParameterAttachment (juce::RangedAudioParameter&, WebSliderRelay&, juce::UndoManager*);
    ~WebSliderParameterAttachment() override;

    void deliverPendingChange() { attachment.deliverPendingChange(); }

private:
    void sliderValueChanged (WebSliderRelay*) override;
    void sliderDragStarted (WebSliderRelay*) override;
    void sliderDragEnded (WebSliderRelay*) override;
    void initialUpdateRequested (WebSliderRelay*) override;
    void parameterValueChanged();

    juce::RangedAudioParameter& parameter;
    WebSliderRelay& relay;
    ParameterAttachment attachment;
    bool ignoreCallbacks = false;
    bool dragging = false;

    JUCE_DECLARE_NON_COPYABLE (WebSliderParameterAttachment)
};

class WebToggleButtonParameterAttachment : private WebToggleButtonRelay::Listener
{
public:
    WebToggleButtonParameterAttachment (juce::RangedAudioParameter&, WebToggleButtonRelay&, juce::UndoManager*);
    ~WebToggleButtonParameterAttachment() override;

    void deliverPendingChange() { attachment.deliverPendingChange(); }

    // Runs when the page switches the toggle, before the parameter takes the new state.
    std::function<void (bool newState)> beforePageChange;

private:
    void toggleStateChanged (bool newState) override;
    void initialUpdateRequested() override;
    void parameterValueChanged();

    juce::RangedAudioParameter& parameter;
    WebToggleButtonRelay& relay;
    ParameterAttachment attachment;
    bool ignoreCallbacks = false;

    JUCE_DECLARE_NON_COPYABLE (WebToggleButtonParameterAttachment)
};
} // namespace qvn::web
