// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string_view>

namespace qvn::web
{
// Deeper than any page message goes, and far from what the host's stack holds.
constexpr int kMaxPageJsonDepth = 64;

// A page message's JSON text as a var, read without recursion. Nothing if the text is not strict
// JSON, nests objects and arrays deeper than kMaxPageJsonDepth, has an empty property name, or
// holds a number that is not finite as a double (a huge exponent) or an integer beyond 64 bits:
// such a number is refused, never wrapped or rounded into range. (The framework's own reader
// recurses without a limit and wraps such numbers.)
std::optional<juce::var> parsePageJson (std::string_view text);
} // namespace qvn::web
