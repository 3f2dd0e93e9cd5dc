// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace qvn
{
// One entry of a saved state: a child of the root that carries an "id", and its "value" if it has one.
// A value is always a finite number: text that is not a finite decimal number ("abc", "nan", "0x10",
// "1e4294967296", whose exponent does not fit) reads as 0, as the framework reads text that is not a
// number.
struct SavedParameter
{
    juce::String id;
    std::optional<double> value;
};

using SavedState = std::vector<SavedParameter>;

// Reads a saved state block: the framework's binary wrapper ("VC2!", a little-endian length, the
// XML text, a zero byte) around the parameters' XML with its "Parameters" root (any letter case).
// The text ends at the block's end, at the stated length or at a zero byte, whichever comes first.
// Returns the root's entries in document order, or nothing for a block that must change nothing.
// The text is parsed with expat and must be well-formed XML. Refused as well: a block larger than
// kMaxStateBytes, a document type (a saved state never has one), nesting deeper than kMaxStateDepth,
// and more than kMaxStateItems elements and attributes in all. `whyRefused`, if given, receives the
// reason for a refusal in words.
std::optional<SavedState> readStateBlock (const void* data, int sizeInBytes, juce::String* whyRefused = nullptr);

// The XML text alone, by the same rules (and without zero bytes).
std::optional<SavedState> readStateXml (const char* text, int length);

// A saved state of nine parameters takes under 400 bytes, and a hand-edited one with comments and
// indentation a few kB. The limit leaves ample room for that while keeping a restore well under a
// millisecond: a larger block is refused before it is parsed, so a host never stalls on one and no
// later save can carry it along.
inline constexpr int kMaxStateBytes = 64 * 1024;
inline constexpr int kMaxStateDepth = 32;
inline constexpr int kMaxStateItems = 4096;
} // namespace qvn
