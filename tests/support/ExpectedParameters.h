// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The parameters as hosts and saved sessions know them, in index order. Plain data, so that
// tests of the processor and tests through plug-in hosts check against the same table.
namespace qvn::test
{
struct ExpectedParameter
{
    const char* id;
    const char* name;
    float minimum, maximum, defaultValue;
    bool isBool;
    const char* choices;   // a choice's names, '|' between them; null for the other kinds
};

constexpr ExpectedParameter expectedParameters[] {
    { "phon", "Phon", -40.0f, 40.0f, 0.0f, false, nullptr },
    { "bypass", "Bypass", 0.0f, 1.0f, 0.0f, true, nullptr },
    { "output_gain", "Output", -4.0f, 4.0f, 0.0f, false, nullptr },
    { "input_trim", "Input", -24.0f, 24.0f, 0.0f, false, nullptr },
    { "comp_lo", "Comp Low", -40.0f, 40.0f, 0.0f, false, nullptr },
    { "comp_hi", "Comp High", -40.0f, 40.0f, 0.0f, false, nullptr },
    { "comp_link", "Comp Link", 0.0f, 1.0f, 1.0f, true, nullptr },
    { "out_auto_makeup", "Out Auto Makeup", 0.0f, 1.0f, 1.0f, true, nullptr },
    { "mode", "Linear Phase", 0.0f, 1.0f, 0.0f, true, nullptr },
    { "contours", "Contours", 0.0f, 1.0f, 0.0f, false, "ISO 226:2023|ISO 226:2003" },
    { "safety", "Safety", 0.0f, 1.0f, 0.0f, true, nullptr },
    { "ceiling", "Ceiling", -12.0f, 0.0f, -1.0f, false, nullptr },
};
} // namespace qvn::test
