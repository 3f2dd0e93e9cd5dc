// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include <juce_events/juce_events.h>

#include "support/RunTests.h"

// The processor needs the framework's message manager (async updates, parameter notifications).
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    const juce::ScopedJuceInitialiser_GUI framework;
    return qvn::test::runSelectedTests();
}
