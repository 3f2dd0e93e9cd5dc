// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "StateReader.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace qvn
{
namespace
{
// A number as a state may hold it: decimal, optionally signed, with an optional fraction and
// exponent, nothing before or after it, and finite once read. Read without the locale and without
// the framework's conversion, whose exponent wraps around ("1e4294967296" reads as 1).
std::optional<double> readNumber (std::string_view text)
{
    const auto hasSign = ! text.empty() && (text.front() == '+' || text.front() == '-');
    const auto body = text.substr (hasSign ? 1 : 0);

    // from_chars also takes "inf" and "nan"; a number starts with a digit or a point.
    if (body.empty() || ! (std::isdigit ((unsigned char) body.front()) || body.front() == '.'))
        return {};

    if (text.front() == '+')   // from_chars takes no plus sign
        text.remove_prefix (1);

    double value = 0.0;
    const auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), value);

    if (error != std::errc() || end != text.data() + text.size() || ! std::isfinite (value))
        return {};

    return value;
}

// Collects the entries from expat's callbacks. The framework's own XML parser is never given a
// state: it hangs on some malformed documents, reads past the end of others and accepts some that
// are not well-formed.
class EntryCollector
{
public:
    EntryCollector()
        : parser (XML_ParserCreate ("UTF-8"))   // the text is UTF-8 whatever its declaration says
    {
        XML_SetUserData (parser, this);
        XML_SetElementHandler (parser, &EntryCollector::startElement, &EntryCollector::endElement);
        XML_SetStartDoctypeDeclHandler (parser, &EntryCollector::startDoctype);
    }

    ~EntryCollector() { XML_ParserFree (parser); }

    std::optional<SavedState> parse (const char* text, int length)
    {
        if (parser == nullptr || XML_Parse (parser, text, length, XML_TRUE) != XML_STATUS_OK || refused || ! rootIsParameters)
            return {};

        return std::move (entries);
    }

    EntryCollector (const EntryCollector&) = delete;
    EntryCollector& operator= (const EntryCollector&) = delete;

private:
    static void XMLCALL startElement (void* user, const XML_Char* name, const XML_Char** attributes)
    {
        auto& self = *static_cast<EntryCollector*> (user);

        if (self.refused)
            return;

        if (self.depth >= kMaxStateDepth || ! self.takeItem())
            return self.refuse();

        if (self.depth == 0)
            self.rootIsParameters = juce::String::fromUTF8 (name).equalsIgnoreCase ("Parameters");

        SavedParameter entry;
        bool hasId = false;

        for (auto** a = attributes; *a != nullptr; a += 2)
        {
            if (! self.takeItem())
                return self.refuse();

            if (self.depth != 1)
                continue;

            if (std::strcmp (a[0], "id") == 0)
            {
                entry.id = juce::String::fromUTF8 (a[1]);
                hasId = true;
            }
            else if (std::strcmp (a[0], "value") == 0)
            {
                entry.value = readNumber (a[1]).value_or (0.0);
            }
        }

        if (hasId)
            self.entries.push_back (std::move (entry));

        ++self.depth;
    }

    // Expat may still report the end of the element whose start was refused.
    static void XMLCALL endElement (void* user, const XML_Char*)
    {
        auto& self = *static_cast<EntryCollector*> (user);

        if (! self.refused)
            --self.depth;
    }

    static void XMLCALL startDoctype (void* user, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        static_cast<EntryCollector*> (user)->refuse();
    }

    bool takeItem() { return --itemsLeft >= 0; }

    void refuse()
    {
        refused = true;
        XML_StopParser (parser, XML_FALSE);
    }

    XML_Parser parser;
    SavedState entries;
    int depth = 0;
    int itemsLeft = kMaxStateItems;
    bool rootIsParameters = false;
    bool refused = false;
};

std::optional<SavedState> refuse (juce::String* whyRefused, const juce::String& reason)
{
    if (whyRefused != nullptr)
        *whyRefused = reason;

    return {};
}
} // namespace

std::optional<SavedState> readStateXml (const char* text, int length)
{
    // A zero byte has no place in a state's text, and expat would take a text that begins "<\0" for
    // UTF-16 whatever encoding it is told.
    if (text == nullptr || length <= 0 || std::memchr (text, 0, (size_t) length) != nullptr)
        return {};

    return EntryCollector().parse (text, length);
}

std::optional<SavedState> readStateBlock (const void* data, int sizeInBytes, juce::String* whyRefused)
{
    constexpr juce::uint32 magic = 0x21324356;   // "VC2!"

    if (data == nullptr || sizeInBytes < 9)
        return refuse (whyRefused, "it is too short (" + juce::String (std::max (0, sizeInBytes)) + " bytes)");

    if (sizeInBytes > kMaxStateBytes)
        return refuse (whyRefused, "it is larger than the " + juce::String (kMaxStateBytes / 1024) + " kB a state may take");

    if (juce::ByteOrder::littleEndianInt (data) != magic)
        return refuse (whyRefused, "it does not start with the state block's signature");

    const auto length = (juce::int32) juce::ByteOrder::littleEndianInt (static_cast<const char*> (data) + 4);

    if (length <= 0)
        return refuse (whyRefused, "its length field is invalid");

    const auto* text = static_cast<const char*> (data) + 8;
    const auto available = std::min (sizeInBytes - 8, length);
    const auto textLength = (int) (std::find (text, text + available, '\0') - text);

    if (auto entries = readStateXml (text, textLength))
        return entries;

    return refuse (whyRefused, "its content is not a QVN-1 parameter set (UTF-8 XML with a 'Parameters' root)");
}
} // namespace qvn
