// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// libFuzzer target for the state reader. Every input goes in twice: as a whole state block and as
// bare XML text (so that the parser is reached without first guessing the block's header). Every
// value the reader accepts must be finite, and must read back as itself once written as a save
// writes it.

#include "StateReader.h"

#include <juce_core/juce_core.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace
{
void checkEntries (const qvn::SavedState& entries)
{
    for (const auto& entry : entries)
    {
        if (! entry.value.has_value())
            continue;

        const auto value = *entry.value;

        if (! std::isfinite (value))
            std::abort();

        juce::XmlElement root ("Parameters");
        auto* child = root.createNewChildElement ("PARAM");
        child->setAttribute ("id", entry.id);
        child->setAttribute ("value", value);
        const auto text = root.toString (juce::XmlElement::TextFormat().singleLine()).toStdString();
        const auto again = qvn::readStateXml (text.data(), (int) text.size());

        if (! again.has_value() || again->size() != 1 || again->front().id != entry.id || ! again->front().value.has_value()
            || std::abs (*again->front().value - value) > 1.0e-12 * std::max (1.0, std::abs (value)))
            std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > INT_MAX)
        return 0;

    const auto* text = reinterpret_cast<const char*> (data);

    if (const auto entries = qvn::readStateXml (text, (int) size))
        checkEntries (*entries);

    if (const auto entries = qvn::readStateBlock (data, (int) size))
        checkEntries (*entries);

    return 0;
}
