// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the end-to-end tests share: waiting on the message loop and reading the private X screen.

#include "E2EDisplay.h"
#include "MessageLoop.h"

#include <juce_graphics/juce_graphics.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

namespace qvn::web::test
{
// Waits only bound how long a failure takes to show; CI machines can be slow.
constexpr int kWaitMs = 90000;

inline bool pumpUntil (const std::function<bool()>& done, int timeoutMs = kWaitMs)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        qvn::web::test::runMessageLoopFor (10);
    }
    return true;
}

struct Screenshot
{
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;

    juce::Colour at (int x, int y) const
    {
        const auto i = (static_cast<std::size_t> (y) * static_cast<std::size_t> (width) + static_cast<std::size_t> (x)) * 3;
        return juce::Colour (rgb[i], rgb[i + 1], rgb[i + 2]);
    }
};

// The whole X screen, through xwd and ImageMagick (the system's convert, not any wrapper on PATH).
inline std::optional<Screenshot> captureScreen (const juce::File& dir)
{
    const auto xwdFile = dir.getChildFile ("screen.xwd");
    const auto ppmFile = dir.getChildFile ("screen.ppm");
    juce::ChildProcess xwd;
    if (! xwd.start (juce::StringArray { "xwd", "-root", "-silent", "-display", xDisplay.name, "-out", xwdFile.getFullPathName() }))
        return std::nullopt;
    xwd.waitForProcessToFinish (60000);
    juce::ChildProcess convert;
    if (! convert.start (juce::StringArray { "/usr/bin/convert", "xwd:" + xwdFile.getFullPathName(), "ppm:" + ppmFile.getFullPathName() }))
        return std::nullopt;
    convert.waitForProcessToFinish (60000);

    juce::MemoryBlock data;
    if (! ppmFile.loadFileAsData (data))
        return std::nullopt;
    const auto* bytes = static_cast<const char*> (data.getData());
    const std::size_t size = data.getSize();
    // P6 header: magic, width, height, max value, then one whitespace byte.
    std::size_t pos = 0;
    std::vector<int> header;
    std::string magic;
    while (pos < size && header.size() < 3)
    {
        while (pos < size && std::isspace (static_cast<unsigned char> (bytes[pos])))
            ++pos;
        if (pos < size && bytes[pos] == '#')
        {
            while (pos < size && bytes[pos] != '\n')
                ++pos;
            continue;
        }
        std::string token;
        while (pos < size && ! std::isspace (static_cast<unsigned char> (bytes[pos])))
            token += bytes[pos++];
        if (magic.empty())
            magic = token;
        else
            header.push_back (std::atoi (token.c_str()));
    }
    ++pos;
    if (magic != "P6" || header.size() != 3 || header[2] != 255)
        return std::nullopt;
    Screenshot s;
    s.width = header[0];
    s.height = header[1];
    const auto needed = static_cast<std::size_t> (s.width * s.height * 3);
    if (size - pos < needed)
        return std::nullopt;
    s.rgb.assign (reinterpret_cast<const std::uint8_t*> (bytes + pos), reinterpret_cast<const std::uint8_t*> (bytes + pos + needed));
    return s;
}

inline bool near (juce::Colour a, juce::Colour b, int tolerance = 8)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
           && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}
} // namespace qvn::web::test
