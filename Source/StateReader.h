// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace qvn
{
// Reads a saved state block: the framework's binary wrapper ("VC2!", a little-endian length, the
// XML text, a zero byte) around the parameters' XML with its "Parameters" root (any letter case).
// Returns null for a block that must change nothing. The text is parsed with expat and must be
// well-formed XML. Refused as well: a document type (a saved state never has one), nesting deeper
// than kMaxStateDepth, and more than kMaxStateItems elements and attributes in all (the framework's
// XML and value trees append children and attributes in linear time, so a huge state would stall
// every later save). Character data is dropped: a state has none.
std::unique_ptr<juce::XmlElement> readStateBlock (const void* data, int sizeInBytes);

// The XML text alone, by the same rules (and without zero bytes), without the check of the root's name.
std::unique_ptr<juce::XmlElement> readStateXml (const char* text, int length);

inline constexpr int kMaxStateDepth = 32;
inline constexpr int kMaxStateItems = 4096;
} // namespace qvn
