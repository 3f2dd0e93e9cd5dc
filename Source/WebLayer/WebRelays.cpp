// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "WebRelays.h"

#include <cmath>

namespace qvn::web
{
namespace
{
// Builds a JSON-style object for the page from key/value pairs; a repeated key keeps the later
// value, and the var takes a reference to the new object.
juce::var makeObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& [key, value] : properties)
        o->setProperty (key, value);
    return juce::var (o);
}

juce::String eventTypeOf (const juce::var& event)
{
    // Anything that is not a plain object, arrays included, yields an empty type, which matches no
    // branch in either handleEvent, so the event is dropped.
    if (! event.isObject() || event.isArray())
        return {};
    const auto type = event.getProperty ("eventType", {});
    // A non-string eventType is treated the same as a missing one.
    return type.isString() ? type.toString() : juce::String();
}

// Only numeric vars count: a bool or a numeric string such as "0.5" is rejected even though it
// would convert to double.
bool isNumber (const juce::var& v) { return v.isInt() || v.isInt64() || v.isDouble(); }
} // namespace

//==============================================================================
WebRelay::WebRelay (juce::StringRef n, const char* eventPrefix, const char* list)
    : name (n), identifier (eventPrefix + name), initialisationList (list)
{
}

WebBrowserComponent::Options WebRelay::buildOptions (const WebBrowserComponent::Options& initial)
{
    // The identifier is the prefix joined to the name, so a slider named "gain" listens on
    // "__juce__slidergain"; registering this as lifetime listener is what later fills in the
    // browser pointer.
    return initial.withEventListener (identifier, [this] (const juce::var& e) { handleEvent (e); })
        .withInitialisationData (initialisationList, name)
        .withWebViewLifetimeListener (this);
}

void WebRelay::webViewConstructed (WebBrowserComponent* b) { browser = b; }

void WebRelay::webViewDestructed (WebBrowserComponent* b)
{
    // Only the browser this relay stored is forgotten, so the end of some other browser leaves the
    // link intact.
    if (browser == b)
        browser = nullptr;
}

void WebRelay::webViewPageGone (WebBrowserComponent* b)
{
    // Pages of other browsers are ignored; only this relay's page can leave a drag unfinished.
    if (browser == b)
        pageGone();
}

void WebRelay::emitEvent (const juce::var& object)
{
    // With no browser the event is dropped; the stored value still lets a later initial update
    // resend it.
    if (browser != nullptr)
        browser->emitEventIfBrowserIsVisible (getIdentifier(), object);
}

//==============================================================================
WebSliderRelay::WebSliderRelay (juce::StringRef n) : WebRelay (n, "__juce__slider", "__juce__sliders") {}

void WebSliderRelay::setValue (float newValue)
{
    // Stored before emitting, so getValue is current even when no page receives the event.
    value = newValue;
    emitEvent (makeObject ({ { "eventType", "valueChanged" }, { "value", newValue } }));
}

void WebSliderRelay::handleEvent (const juce::var& event)
{
    const auto type = eventTypeOf (event);

    if (type == "valueChanged")
    {
        const auto v = event.getProperty ("value", {});
        // Rejects non-numbers and NaN or infinity, so value never becomes non-finite; {"value":
        // "3"} changes nothing.
        if (! isNumber (v) || ! std::isfinite (static_cast<double> (v)))
            return;
        // Narrowed through double because var converts to double, then stored as float.
        value = static_cast<float> (static_cast<double> (v));
        listeners.call ([this] (Listener& l) { l.sliderValueChanged (this); });
    }
    else if (type == "sliderDragStarted")
        listeners.call ([this] (Listener& l) { l.sliderDragStarted (this); });
    else if (type == "sliderDragEnded")
        listeners.call ([this] (Listener& l) { l.sliderDragEnded (this); });
    else if (type == "requestInitialUpdate")
        listeners.call ([this] (Listener& l) { l.initialUpdateRequested (this); });
}

// A drag the page began never ends once the page has gone: it ends here, as if the page had said so,
// or the host would stay in the gesture.
void WebSliderRelay::pageGone()
{
    // Goes through handleEvent so listeners see an ordinary drag end; the slider attachment
    // ignores it when no drag had started.
    handleEvent (makeObject ({ { "eventType", "sliderDragEnded" } }));
}

//==============================================================================
WebToggleButtonRelay::WebToggleButtonRelay (juce::StringRef n) : WebRelay (n, "__juce__toggle", "__juce__toggles") {}

void WebToggleButtonRelay::setToggleState (bool newState)
{
    state = newState;
    emitEvent (makeObject ({ { "eventType", "valueChanged" }, { "value", newState } }));
}

void WebToggleButtonRelay::handleEvent (const juce::var& event)
{
    const auto type = eventTypeOf (event);

    if (type == "valueChanged")
    {
        const auto v = event.getProperty ("value", {});
        // Only a real bool is accepted: 1 or "true" from the page is ignored.
        if (! v.isBool())
            return;
        state = static_cast<bool> (v);
        listeners.call ([this] (Listener& l) { l.toggleStateChanged (state); });
    }
    else if (type == "requestInitialUpdate")
        listeners.call ([] (Listener& l) { l.initialUpdateRequested(); });
}

//==============================================================================
ParameterAttachment::ParameterAttachment (juce::RangedAudioParameter& p, std::function<void()> parameterChanged,
                                          juce::UndoManager* um)
    : parameter (p), changed (std::move (parameterChanged)), undoManager (um)
{
    // Paired with removeListener in the destructor, so the parameter never calls an attachment
    // that is gone.
    parameter.addListener (this);
}

ParameterAttachment::~ParameterAttachment() { parameter.removeListener (this); }

void ParameterAttachment::parameterValueChanged (int, float)
{
    // Changes on other threads set the flag only; several of them before the next delivery
    // collapse into one callback.
    if (juce::MessageManager::existsAndIsCurrentThread())
        changed();
    else
        pending.store (true, std::memory_order_release);
}

void ParameterAttachment::deliverPendingChange()
{
    // Clearing and testing in one step means a change that lands after the exchange sets the flag
    // again and is delivered next time, never lost.
    if (pending.exchange (false, std::memory_order_acq_rel))
        changed();
}

void ParameterAttachment::beginGesture()
{
    // Each gesture opens its own undo transaction, so one drag undoes as a single step.
    if (undoManager != nullptr)
        undoManager->beginNewTransaction();
    parameter.beginChangeGesture();
}

void ParameterAttachment::endGesture() { parameter.endChangeGesture(); }

void ParameterAttachment::setValueAsPartOfGesture (float value)
{
    // Compared in normalised form; for a 0 to 10 range, 5 becomes 0.5, and if the parameter
    // already holds 0.5 the host is not notified.
    if (const auto normalised = parameter.convertTo0to1 (value); parameter.getValue() != normalised)
        parameter.setValueNotifyingHost (normalised);
}

void ParameterAttachment::setValueAsCompleteGesture (float value)
{
    if (const auto normalised = parameter.convertTo0to1 (value); parameter.getValue() != normalised)
    {
        // A lone change is wrapped in begin and end so the host still records it as one gesture.
        beginGesture();
        parameter.setValueNotifyingHost (normalised);
        endGesture();
    }
}

//==============================================================================
WebSliderParameterAttachment::WebSliderParameterAttachment (juce::RangedAudioParameter& p,
                                                            WebSliderRelay& r,
                                                            juce::UndoManager* undoManager)
    : parameter (p), relay (r), attachment (p, [this] { parameterValueChanged(); }, undoManager)
{
    relay.addListener (this);
    // The page's relay starts from the parameter's current value; the attachment member is built
    // after parameter and relay, so its callback finds them ready.
    parameterValueChanged();
}

WebSliderParameterAttachment::~WebSliderParameterAttachment()
{
    relay.removeListener (this);
    // A drag still open when the attachment goes is closed here.
    if (dragging)
        attachment.endGesture(); // never leave the host inside a gesture
}

// The page is shown the value the parameter holds, not the one announced: an announcement may carry
// a value the parameter refused (a host's NaN or infinity).
void WebSliderParameterAttachment::parameterValueChanged()
{
    // While the page's own change is being applied, ignoreCallbacks stops it being sent straight
    // back to the page.
    if (! ignoreCallbacks)
        relay.setValue (parameter.convertFrom0to1 (parameter.getValue()));
}

void WebSliderParameterAttachment::sliderValueChanged (WebSliderRelay*)
{
    // The setter restores ignoreCallbacks on leaving, on every path.
    const juce::ScopedValueSetter<bool> noEcho (ignoreCallbacks, true);
    // Inside a drag the value joins the open gesture; outside one it becomes a gesture of its own.
    if (dragging)
        attachment.setValueAsPartOfGesture (relay.getValue());
    else
        attachment.setValueAsCompleteGesture (relay.getValue());
}

void WebSliderParameterAttachment::sliderDragStarted (WebSliderRelay*)
{
    // A second start without an end keeps the one gesture already open.
    if (std::exchange (dragging, true))
        return;
    attachment.beginGesture();
}

void WebSliderParameterAttachment::sliderDragEnded (WebSliderRelay*)
{
    // An end without a start, such as the one pageGone sends, is ignored, so begin and end stay
    // paired.
    if (! std::exchange (dragging, false))
        return;
    attachment.endGesture();
}

void WebSliderParameterAttachment::initialUpdateRequested (WebSliderRelay*)
{
    const auto& range = parameter.getNormalisableRange();
    relay.emitEvent (makeObject ({ { "eventType", "propertiesChanged" },
                                   { "start", range.start },
                                   { "end", range.end },
                                   { "skew", range.skew },
                                   { "name", parameter.getName (100) },
                                   { "label", parameter.getLabel() },
                                   { "numSteps", parameter.getNumSteps() },
                                   { "interval", range.interval },
                                   { "parameterIndex", parameter.getParameterIndex() } }));
    // The value follows the range so the page can place it in the range it just received.
    relay.setValue (parameter.convertFrom0to1 (parameter.getValue()));
}

//==============================================================================
WebToggleButtonParameterAttachment::WebToggleButtonParameterAttachment (juce::RangedAudioParameter& p,
                                                                        WebToggleButtonRelay& r,
                                                                        juce::UndoManager* undoManager)
    : parameter (p), relay (r), attachment (p, [this] { parameterValueChanged(); }, undoManager)
{
    relay.addListener (this);
    parameterValueChanged();
}

WebToggleButtonParameterAttachment::~WebToggleButtonParameterAttachment() { relay.removeListener (this); }

void WebToggleButtonParameterAttachment::parameterValueChanged()
{
    // Normalised 0.5 and above reads as on.
    if (! ignoreCallbacks)
        relay.setToggleState (parameter.getValue() >= 0.5f);
}

void WebToggleButtonParameterAttachment::toggleStateChanged (bool newState)
{
    // Runs before noEcho is set, so parameter changes it makes are still mirrored to the page.
    if (beforePageChange)
        beforePageChange (newState);

    const juce::ScopedValueSetter<bool> noEcho (ignoreCallbacks, true);
    // The bool becomes 1 or 0 and is set as one complete gesture; nothing happens if the parameter
    // already holds it.
    attachment.setValueAsCompleteGesture (newState ? 1.0f : 0.0f);
}

void WebToggleButtonParameterAttachment::initialUpdateRequested()
{
    relay.emitEvent (makeObject ({ { "eventType", "propertiesChanged" },
                                   { "name", parameter.getName (100) },
                                   { "parameterIndex", parameter.getParameterIndex() } }));
    // State follows the properties, read with the same 0.5 threshold as parameterValueChanged.
    relay.setToggleState (parameter.getValue() >= 0.5f);
}
} // namespace qvn::web
