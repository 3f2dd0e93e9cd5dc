// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later

// libFuzzer target for the state reader. Every input goes in twice: as a whole state block and as
// bare XML text (so that the parser is reached without first guessing the block's header). A
// document the reader accepts must still be readable after the round trip a restore and the next
// save give it: to a value tree, and back to the XML text the framework writes.

#include "StateReader.h"

#include <juce_data_structures/juce_data_structures.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace
{
void checkSavedAgainIsReadable (const juce::XmlElement& xml)
{
    const auto tree = juce::ValueTree::fromXml (xml);
    const auto saved = tree.createXml()->toString (juce::XmlElement::TextFormat().singleLine()).toStdString();

    if (qvn::readStateXml (saved.data(), (int) saved.size()) == nullptr)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size > INT_MAX)
        return 0;

    const auto* text = reinterpret_cast<const char*> (data);

    if (const auto xml = qvn::readStateXml (text, (int) size))
        checkSavedAgainIsReadable (*xml);

    if (const auto xml = qvn::readStateBlock (data, (int) size))
        checkSavedAgainIsReadable (*xml);

    return 0;
}
