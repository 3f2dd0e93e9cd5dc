// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "PageJson.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qvn::web
{
namespace
{
// Builds the var as nlohmann's (iterative) parser reports what it reads; returning false stops it.
class VarBuilder
{
public:
    using Json = nlohmann::json;

    bool null() { return add ({}); }
    bool boolean (bool value) { return add (value); }

    bool number_integer (Json::number_integer_t value)
    {
        // Integers that fit an int are stored as int and larger ones as int64; for example,
        // 3000000000 exceeds 2147483647, so it is stored as int64.
        if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
            return add (static_cast<int> (value));
        return add (static_cast<juce::int64> (value));
    }

    bool number_unsigned (Json::number_unsigned_t value)
    {
        // An unsigned value above the int64 maximum, such as 18446744073709551615, fails the parse
        // instead of wrapping to a negative number.
        if (value > static_cast<Json::number_unsigned_t> (std::numeric_limits<Json::number_integer_t>::max()))
            return false;
        return number_integer (static_cast<Json::number_integer_t> (value));
    }

    // The parser refuses infinities itself; an integer too long for 64 bits comes here rounded.
    bool number_float (Json::number_float_t value, const Json::string_t& text)
    {
        // A value written without '.', 'e' or 'E', such as "99999999999999999999", was an integer
        // text, so it is refused here.
        if (text.find_first_of (".eE") == Json::string_t::npos)
            return false;
        return add (value);
    }

    bool string (Json::string_t& value) { return add (toString (value)); }
    bool binary (Json::binary_t&) { return false; } // never from JSON text

    bool start_object (std::size_t) { return open (juce::var (new juce::DynamicObject())); }
    bool start_array (std::size_t) { return open (juce::var (juce::Array<juce::var>())); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key (Json::string_t& name)
    {
        const auto text = toString (name);
        if (text.isEmpty())
            return false;
        // The name stays pending until the next value is added; the parser reports a key before
        // each member's value.
        pendingKey = juce::Identifier (text);
        return true;
    }

    // A false return makes sax_parse return false, so parsePageJson gives nullopt.
    bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    juce::var result;

private:
    static juce::String toString (const Json::string_t& s)
    {
        return juce::String::fromUTF8 (s.data(), static_cast<int> (s.size()));
    }

    bool add (const juce::var& value)
    {
        // With nothing open, the value is the root. Otherwise the innermost container is an array,
        // which appends it, or an object, which stores it under the pending key.
        if (containers.empty())
            result = value;
        else if (auto* array = containers.back().getArray())
            array->add (value);
        else
            containers.back().getDynamicObject()->setProperty (pendingKey, value);
        return true;
    }

    // A container joins its parent when it opens (vars share their objects and arrays).
    bool open (const juce::var& container)
    {
        // With 64 containers already open, the next start fails the parse.
        if (containers.size() >= static_cast<std::size_t> (kMaxPageJsonDepth))
            return false;
        // The container is added before it is pushed, so it lands in its parent rather than in
        // itself.
        add (container);
        containers.push_back (container);
        return true;
    }

    bool close()
    {
        // Each end follows its matching start, so the stack is never empty here.
        containers.pop_back();
        return true;
    }

    std::vector<juce::var> containers;
    juce::Identifier pendingKey;
};
} // namespace

std::optional<juce::var> parsePageJson (std::string_view text)
{
    VarBuilder builder;
    // sax_parse fails on bad syntax, trailing input or any handler returning false.
    if (! nlohmann::json::sax_parse (text.begin(), text.end(), &builder))
        return std::nullopt;
    return builder.result;
}
} // namespace qvn::web
