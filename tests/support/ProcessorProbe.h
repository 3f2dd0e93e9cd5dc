// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "PluginProcessor.h"

// White-box view of the processor for the tests and benchmarks.
class QVNProcessorProbe
{
public:
    explicit QVNProcessorProbe (QVNProcessor& p) : proc (p) {}

    int designerPass() { return proc.designerPass(); }

    FilterCoefficientSet* pendingSet() const { return proc.pendingSet.load(); }
    FilterCoefficientSet* activeSet() const { return proc.activeSet; }
    FilterCoefficientSet* retiredSet() const { return proc.retiredSet.load(); }
    MagnitudeSnapshot* latestSnapshot() const { return proc.latestSnapshot.load(); }
    MagnitudeSnapshot* retiredSnapshot() const { return proc.retiredSnapshot.load(); }

    int requestedMode() const { return proc.requestedMode(); }
    int activeMode() const { return proc.activeMode; }
    int pendingLatency() const { return proc.pendingLatency.load(); }
    int bypassState() const { return (int) proc.bypass.state(); }
    int modeFadeLength() const { return proc.modeFade.length(); }
    double currentSampleRate() const { return proc.currentSampleRate.load(); }
    float lastLowPhon() const { return proc.lastLowPhon.load(); }
    float lastHighPhon() const { return proc.lastHighPhon.load(); }

    const LinearPhaseKernel* lpKernel() const { return proc.linearPhase.kernel(); }
    bool lpHandingOver() const { return proc.linearPhase.isHandingOver(); }
    const FilterCoefficientSet* linearPhaseSet() const { return proc.linearPhaseSet; }
    const FilterCoefficientSet* fadingSet() const { return proc.fadingSet; }
    size_t numFilterChannels() const { return (size_t) proc.cascade.numChannels(); }
    size_t numLinearPhaseStates() const { return (size_t) proc.linearPhase.numChannels(); }
    const SectionCascade& cascade() const { return proc.cascade; }

    // Publishes a set as the designer does, displacing (and freeing) one the audio thread never took.
    void publishSet (FilterCoefficientSet* set) { delete proc.pendingSet.exchange (set); }
    // A set as the designer makes it, with a linear-phase filter if asked (designer stopped).
    FilterCoefficientSet* design (float low, float high, double rate, bool withLinearPhaseFilter)
    {
        return proc.designSet (low, high, rate, withLinearPhaseFilter);
    }

    // Sets in the retired list; a set retired twice links the list into a loop, counted as 1000.
    int retiredSetCount() const
    {
        int n = 0;
        for (auto* s = proc.retiredSet.load(); s != nullptr && n < 1000; s = s->nextRetired)
            ++n;
        return n;
    }

    bool isRetired (const FilterCoefficientSet* set) const
    {
        int n = 0;
        for (auto* s = proc.retiredSet.load(); s != nullptr && ++n < 1000; s = s->nextRetired)
            if (s == set)
                return true;
        return false;
    }

    QVNProcessor& processor() { return proc; }

    // The value of "phon" the audio path and the designer read, to be stored off the parameter's
    // grid (which no host can do), for tests of the designer's threshold.
    std::atomic<float>& phonValue() { return const_cast<std::atomic<float>&> (*proc.phonValue); }

    // From now on the designer runs only when a test calls designerPass().
    void stopDesigner()
    {
        proc.designerStarted = true;
        proc.designer.stopThread (-1);
    }

    // Waits (up to two seconds) until the background designer has published a set that carries a
    // linear-phase filter, which the switch into linear phase waits for.
    bool waitForLinearPhaseDesign() const
    {
        for (int i = 0; i < 2000; ++i)
        {
            if (const auto* set = proc.pendingSet.load(); set != nullptr && set->linearPhaseKernel != nullptr)
                return true;

            juce::Thread::sleep (1);
        }

        return false;
    }
    void triggerLatencyDelivery() { proc.latencyReporter.handleUpdateNowIfNeeded(); }

private:
    QVNProcessor& proc;
};
