// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "PluginMessageThread.h"

#include <juce_events/juce_events.h>

#if JUCE_LINUX
#include <sys/prctl.h>
#endif

namespace qvn
{
void relaxPluginMessageThread()
{
#if JUCE_LINUX
    juce::MessageManager::callAsync ([]
    {
        // The wrappers' thread, by the name they give it.
        constexpr unsigned long slackNs = 10'000'000;
        const auto* thread = juce::Thread::getCurrentThread();

        if (thread != nullptr && thread->getThreadName() == "JUCE Plugin Message Thread")
            prctl (PR_SET_TIMERSLACK, slackNs, 0, 0, 0);
    });
#endif
}
} // namespace qvn
