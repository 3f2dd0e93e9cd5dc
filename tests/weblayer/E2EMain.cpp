// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// The end-to-end tests get a private X server (support/PrivateXServer), started before the
// framework opens its display.

#include "E2EDisplay.h"

#include <juce_events/juce_events.h>

#include "../support/PrivateXServer.h"
#include "../support/RunTests.h"

namespace qvn::web::test
{
XDisplay xDisplay;

namespace
{
void startXvfb()
{
    xDisplay = qvn::test::startPrivateXServer();

    // A scaled desktop for the tests that ask for one (QVN_E2E_XFT_DPI=192 is the usual 200 %).
    if (const auto dpi = juce::SystemStats::getEnvironmentVariable ("QVN_E2E_XFT_DPI", {}).getIntValue();
        dpi > 0 && xDisplay.state == XDisplay::State::running && ! qvn::test::setXftDpi (xDisplay.name, dpi))
        xDisplay.state = XDisplay::State::notStarted;
}
} // namespace
} // namespace qvn::web::test

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    if (! ::testing::GTEST_FLAG (list_tests))
        qvn::web::test::startXvfb();

    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI framework;
        result = qvn::test::runSelectedTests();
    }
    qvn::test::stopPrivateXServer();
    return result;
}
