// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Writes the constants the editor sends the page with its initialisation data (JSON), so that the
// page's tests give the page what the plug-in gives it.
#include "PluginEditor_WebView.h"

#include <cstdio>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s OUTPUT.json\n", argv[0]);
        return 2;
    }

    return juce::File (juce::String::fromUTF8 (argv[1])).replaceWithText (juce::JSON::toString (qvn::pageConstants(), true)) ? 0 : 1;
}
