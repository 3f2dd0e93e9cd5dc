// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "PluginProcessor.h"

// White-box view of the processor for the tests and benchmarks.
class QVNProcessorProbe
{
public:
    explicit QVNProcessorProbe (QVNProcessor& p) : proc (p) {}

    int designerPass() { return proc.useTimeSlice(); }

    FilterCoefficientSet* pendingSet() const { return proc.pendingSet.load(); }
    FilterCoefficientSet* activeSet() const { return proc.activeSet; }
    FilterCoefficientSet* retiredSet() const { return proc.retiredSet.load(); }
    MagnitudeSnapshot* latestSnapshot() const { return proc.latestSnapshot.load(); }
    MagnitudeSnapshot* retiredSnapshot() const { return proc.retiredSnapshot.load(); }

    int requestedMode() const { return proc.requestedMode.load(); }
    int activeMode() const { return proc.activeMode; }
    int pendingLatency() const { return proc.pendingLatency.load(); }
    int bypassState() const { return (int) proc.bypass.state(); }
    int modeFadeLength() const { return proc.modeFade.length(); }
    double currentSampleRate() const { return proc.currentSampleRate.load(); }
    float lastLowPhon() const { return proc.lastLowPhon.load(); }
    float lastHighPhon() const { return proc.lastHighPhon.load(); }

    const std::vector<float>& lpWindow() const { return proc.linearPhase.window(); }
    const std::vector<float>& lpMagnitudes() const { return proc.linearPhase.magnitudes(); }
    size_t numFilterChannels() const { return proc.channelFilters.size(); }
    size_t numLinearPhaseStates() const { return (size_t) proc.linearPhase.numChannels(); }
    const SectionCascade& cascade (size_t channel) const { return proc.channelFilters[channel]; }

    // Publishes a set as the designer does, displacing (and freeing) one the audio thread never took.
    void publishSet (FilterCoefficientSet* set) { delete proc.pendingSet.exchange (set); }

    int retiredSetCount() const
    {
        int n = 0;
        for (auto* s = proc.retiredSet.load(); s != nullptr; s = s->nextRetired)
            ++n;
        return n;
    }

    QVNProcessor& processor() { return proc; }

    void stopDesigner() { proc.backgroundThread.removeTimeSliceClient (&proc); }
    void triggerLatencyDelivery() { proc.latencyReporter.handleUpdateNowIfNeeded(); }

private:
    QVNProcessor& proc;
};
