// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "Lv2StateString.h"

#include <cstring>

namespace qvn
{
namespace
{
// Turns the LV2 wrapper's state text back into a block. The digits before the first '.' give the
// byte count, capped at kMaxStateBytes, and each letter after it must appear in kCode, where its
// position is its value. The text's length is checked against that count before anything is
// allocated. Each letter then adds six bits to an accumulator, from which whole bytes are taken,
// lowest bits first.
constexpr char kCode[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

int letterValue (char c) noexcept
{
    // strchr would match kCode's terminating null, so '\0' is rejected explicitly.
    const auto* found = c != '\0' ? std::strchr (kCode, c) : nullptr;
    return found != nullptr ? (int) (found - kCode) : -1;
}
} // namespace

std::optional<juce::MemoryBlock> decodeLv2StateString (const char* text, size_t length)
{
    const auto* dot = static_cast<const char*> (std::memchr (text, '.', length));

    if (dot == nullptr || dot == text)
        return std::nullopt;

    size_t size = 0;

    for (const auto* c = text; c < dot; ++c)
    {
        if (*c < '0' || *c > '9')
            return std::nullopt;

        size = size * 10 + (size_t) (*c - '0');

        // The check runs after every digit, so size reaches the cap before it can overflow.
        if (size > (size_t) kMaxStateBytes)
            return std::nullopt;
    }

    const auto letters = (size_t) (text + length - (dot + 1));

    // For example, a size of 4 is 32 bits, which needs (32 + 5) / 6 = 6 letters.
    if (letters != (size * 8 + 5) / 6)
        return std::nullopt;

    juce::MemoryBlock block (size, true);
    auto* bytes = static_cast<juce::uint8*> (block.getData());
    juce::uint32 bits = 0;
    int numBits = 0;
    size_t written = 0;

    for (const auto* c = dot + 1; c < text + length; ++c)
    {
        const auto value = letterValue (*c);

        if (value < 0)
            return std::nullopt;

        bits |= (juce::uint32) value << numBits;
        numBits += 6;

        // The last letter's leftover bits are dropped, because written stops at size.
        for (; numBits >= 8 && written < size; numBits -= 8, bits >>= 8)
            bytes[written++] = (juce::uint8) (bits & 0xff);
    }

    return block;
}
} // namespace qvn
