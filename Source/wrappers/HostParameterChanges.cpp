// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "HostParameterChanges.h"

#include <cmath>

namespace qvn
{
namespace
{
thread_local bool notifying = false;
} // namespace

HostParameterChanges::HostParameterChanges (juce::AudioProcessor& processor)
    : parameters (processor.getParameters()),
      changed (std::make_unique<std::atomic<bool>[]> ((size_t) parameters.size()))
{
    startTimer (kIdleNotifyPeriodMs);
}

HostParameterChanges::~HostParameterChanges()
{
    // A host may destroy the plug-in on a thread of its own while the plug-in's message thread is in
    // timerCallback(): stopping the timer does not wait for that call, the message manager's lock does.
    const juce::MessageManagerLock lock;
    stopTimer();
}

bool HostParameterChanges::apply (juce::AudioProcessorParameter& parameter, float normalisedValue) noexcept
{
    if (! std::isfinite (normalisedValue) || parameter.getValue() == normalisedValue)
        return false;

    parameter.setValue (normalisedValue);

    if (const auto index = parameter.getParameterIndex(); juce::isPositiveAndBelow (index, parameters.size()))
        changed[(size_t) index].store (true, std::memory_order_release);

    return true;
}

void HostParameterChanges::notifyListeners()
{
    const juce::ScopedValueSetter<bool> telling (notifying, true);

    for (int i = 0; i < parameters.size(); ++i)
    {
        if (! changed[(size_t) i].exchange (false, std::memory_order_acq_rel))
            continue;

        auto* parameter = parameters.getUnchecked (i);
        parameter->sendValueChangedMessageToListeners (parameter->getValue());
        lastChangeMs = juce::Time::getMillisecondCounter();
    }
}

bool HostParameterChanges::isNotifying() noexcept
{
    return notifying;
}

void HostParameterChanges::timerCallback()
{
    notifyListeners();

    // Quick while a host automates; an instance nobody moves wakes the message thread rarely.
    const auto period = juce::Time::getMillisecondCounter() - lastChangeMs < kMsBeforeIdle ? kNotifyPeriodMs : kIdleNotifyPeriodMs;

    if (getTimerInterval() != period)
        startTimer (period);
}
} // namespace qvn
