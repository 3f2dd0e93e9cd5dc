// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
// What the patched plug-in wrappers (Source/wrappers) rely on.
#include "support/TestSignals.h"
#include "wrappers/HostParameterChanges.h"
#include "wrappers/Lv2StateString.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <random>
#include <thread>

using namespace qvn;
using namespace qvn::test;

// The strict reader takes back exactly what the framework writes, at every length.
TEST (Lv2StateString, ReadsBackWhatTheFrameworkWrites)
{
    std::mt19937 random (5u);
    for (const size_t size : std::initializer_list<size_t> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 63, 64, 65, 1000, 4099 })
    {
        juce::MemoryBlock block (size);
        for (size_t i = 0; i < size; ++i)
            block[i] = (char) (random() & 0xff);
        const auto text = block.toBase64Encoding();
        const auto decoded = qvn::decodeLv2StateString (text.toRawUTF8(), text.getNumBytesAsUTF8());
        ASSERT_TRUE (decoded.has_value()) << size;
        EXPECT_EQ (*decoded, block) << size;
    }

    // The largest block it reads, and one byte more.
    for (const auto size : { (size_t) qvn::kMaxStateBytes, (size_t) qvn::kMaxStateBytes + 1 })
    {
        const auto text = juce::MemoryBlock (size, true).toBase64Encoding();
        EXPECT_EQ (qvn::decodeLv2StateString (text.toRawUTF8(), text.getNumBytesAsUTF8()).has_value(),
                   size <= (size_t) qvn::kMaxStateBytes) << size;
    }
}

// A host's change is in the parameter, and so in the audio path, at once; those listening to the
// parameter (the value-tree state, the processor's own listener) hear of it only when told, once, and
// know then that the change is the host's.
TEST (HostParameterChanges, StoresAtOnceAndTellsListenersLaterAndOnce)
{
    struct Listener : juce::AudioProcessorValueTreeState::Listener
    {
        void parameterChanged (const juce::String& id, float value) override
        {
            heard.add (id + "=" + juce::String (value, 2) + (qvn::HostParameterChanges::isNotifying() ? " from the host" : ""));
        }
        juce::StringArray heard;
    };

    QVNProcessor p;
    Listener listener;
    p.parameters.addParameterListener ("phon", &listener);
    qvn::HostParameterChanges changes (p);
    auto& phon = *p.parameters.getParameter ("phon");

    EXPECT_TRUE (changes.apply (phon, phon.convertTo0to1 (20.0f)));
    EXPECT_FALSE (changes.apply (phon, phon.convertTo0to1 (20.0f))) << "unchanged";
    for (const auto notANumber : { std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN() })
        EXPECT_FALSE (changes.apply (phon, notANumber));

    EXPECT_EQ (p.effectiveCompensation().low, 20.0f) << "the audio path reads the new value";
    EXPECT_TRUE (listener.heard.isEmpty());
    EXPECT_EQ (parameterValue (p, "phon"), 0.0f) << "the value-tree state has not heard yet";

    changes.notifyListeners();
    changes.notifyListeners();
    EXPECT_EQ (listener.heard, juce::StringArray ("phon=20.00 from the host"));
    EXPECT_EQ (parameterValue (p, "phon"), 20.0f);
    EXPECT_FALSE (qvn::HostParameterChanges::isNotifying());

    p.parameters.removeParameterListener ("phon", &listener);
}

// A plug-in is destroyed on the host's thread while its own message thread may be telling the
// listeners of a host's change. The changes must outlive that call: their destruction waits for it.
TEST (HostParameterChanges, DestructionWaitsForTheMessageThreadsCall)
{
    struct SlowListener : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int, float) override
        {
            inside = true;
            while (! destroying)
                std::this_thread::yield();
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            done = true;
        }
        void parameterGestureChanged (int, bool) override {}
        std::atomic<bool> inside { false }, destroying { false }, done { false };
    };

    QVNProcessor p;
    auto& phon = *p.parameters.getParameter ("phon");
    SlowListener listener;
    phon.addListener (&listener);
    auto changes = std::make_unique<qvn::HostParameterChanges> (p);
    changes->apply (phon, phon.convertTo0to1 (12.0f));

    std::atomic<bool> destroyed { false }, doneWhenDestroyed { false };
    std::thread host ([&]
    {
        while (! listener.inside)
            std::this_thread::yield();
        listener.destroying = true;
        changes.reset();
        doneWhenDestroyed = listener.done.load();
        destroyed = true;
    });

    // This thread is the message thread: the changes' timer tells the listener here.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return destroyed.load(); }));
    host.join();
    EXPECT_TRUE (doneWhenDestroyed) << "the changes were gone while the message thread still used them";
    phon.removeListener (&listener);
}
