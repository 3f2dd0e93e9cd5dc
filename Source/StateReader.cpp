// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "StateReader.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qvn
{
namespace
{
// Builds the element tree from expat's callbacks. The framework's own XML parser is never given a
// state: it hangs on some malformed documents, reads past the end of others and accepts some that
// are not well-formed.
class ElementBuilder
{
public:
    ElementBuilder()
        : parser (XML_ParserCreate ("UTF-8"))   // the text is UTF-8 whatever its declaration says
    {
        XML_SetUserData (parser, this);
        XML_SetElementHandler (parser, &ElementBuilder::startElement, &ElementBuilder::endElement);
        XML_SetStartDoctypeDeclHandler (parser, &ElementBuilder::startDoctype);
    }

    ~ElementBuilder() { XML_ParserFree (parser); }

    std::unique_ptr<juce::XmlElement> parse (const char* text, int length)
    {
        if (parser == nullptr || XML_Parse (parser, text, length, XML_TRUE) != XML_STATUS_OK || refused)
            return {};

        return std::move (root);
    }

    ElementBuilder (const ElementBuilder&) = delete;
    ElementBuilder& operator= (const ElementBuilder&) = delete;

private:
    static void XMLCALL startElement (void* user, const XML_Char* name, const XML_Char** attributes)
    {
        auto& self = *static_cast<ElementBuilder*> (user);

        if (self.refused)
            return;

        if (self.open.size() >= (size_t) kMaxStateDepth || ! self.takeItem())
            return self.refuse();

        auto* element = self.open.empty() ? (self.root = std::make_unique<juce::XmlElement> (juce::String::fromUTF8 (name))).get()
                                           : self.open.back()->createNewChildElement (juce::String::fromUTF8 (name));

        for (auto** a = attributes; *a != nullptr; a += 2)
        {
            if (! self.takeItem())
                return self.refuse();

            element->setAttribute (juce::Identifier (juce::String::fromUTF8 (a[0])), juce::String::fromUTF8 (a[1]));
        }

        self.open.push_back (element);
    }

    // Expat may still report the end of the element whose start was refused.
    static void XMLCALL endElement (void* user, const XML_Char*)
    {
        auto& self = *static_cast<ElementBuilder*> (user);

        if (! self.refused)
            self.open.pop_back();
    }

    static void XMLCALL startDoctype (void* user, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        static_cast<ElementBuilder*> (user)->refuse();
    }

    bool takeItem() { return --itemsLeft >= 0; }

    void refuse()
    {
        refused = true;
        XML_StopParser (parser, XML_FALSE);
    }

    XML_Parser parser;
    std::unique_ptr<juce::XmlElement> root;
    std::vector<juce::XmlElement*> open;
    int itemsLeft = kMaxStateItems;
    bool refused = false;
};
} // namespace

std::unique_ptr<juce::XmlElement> readStateXml (const char* text, int length)
{
    // A zero byte has no place in a state's text, and expat would take a text that begins "<\0" for
    // UTF-16 whatever encoding it is told.
    if (text == nullptr || length <= 0 || std::memchr (text, 0, (size_t) length) != nullptr)
        return {};

    return ElementBuilder().parse (text, length);
}

std::unique_ptr<juce::XmlElement> readStateBlock (const void* data, int sizeInBytes)
{
    constexpr juce::uint32 magic = 0x21324356;   // "VC2!"

    if (data == nullptr || sizeInBytes < 9 || juce::ByteOrder::littleEndianInt (data) != magic)
        return {};

    const auto length = (juce::int32) juce::ByteOrder::littleEndianInt (static_cast<const char*> (data) + 4);

    if (length <= 0)
        return {};

    // The text ends at the block's end, at the stated length or at a zero byte.
    const auto* text = static_cast<const char*> (data) + 8;
    const auto available = std::min (sizeInBytes - 8, length);
    const auto textLength = (int) (std::find (text, text + available, '\0') - text);

    auto xml = readStateXml (text, textLength);

    if (xml == nullptr || ! xml->hasTagName ("Parameters"))
        return {};

    return xml;
}
} // namespace qvn
