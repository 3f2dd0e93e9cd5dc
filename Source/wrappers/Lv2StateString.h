// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "StateReader.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>

namespace qvn
{
// The text the LV2 wrapper keeps a state block in (juce::MemoryBlock::toBase64Encoding): the block's
// size in decimal digits, a '.', then the block in the framework's own 64-letter code, six bits a
// letter, lowest bits first. A host hands back whatever a preset file holds, so it is read strictly:
// the size is digits only and at most kMaxStateBytes (no larger block is a state), and the code is exactly as long as a block
// of that size needs, in the code's letters only. Anything else is no block (nullopt): nothing is
// allocated for a size the text does not hold.
std::optional<juce::MemoryBlock> decodeLv2StateString (const char* text, size_t length);
} // namespace qvn
