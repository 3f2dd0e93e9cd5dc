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
    const char* choices = nullptr;   // a choice's names, '|' between them
};

constexpr ExpectedParameter expectedParameters[] {
    { "phon", "Phon", -40.0f, 40.0f, 0.0f, false },
    { "bypass", "Bypass", 0.0f, 1.0f, 0.0f, true },
    { "output_gain", "Output", -4.0f, 4.0f, 0.0f, false },
    { "input_trim", "Input", -24.0f, 24.0f, 0.0f, false },
    { "comp_lo", "Comp Low", -40.0f, 40.0f, 0.0f, false },
    { "comp_hi", "Comp High", -40.0f, 40.0f, 0.0f, false },
    { "comp_link", "Comp Link", 0.0f, 1.0f, 1.0f, true },
    { "out_auto_makeup", "Out Auto Makeup", 0.0f, 1.0f, 1.0f, true },
    { "mode", "Linear Phase", 0.0f, 1.0f, 0.0f, true },
    { "listen", "Listening Level", 0.0f, 1.0f, 0.0f, true },
    { "listen_atten", "Attenuation", -60.0f, 0.0f, 0.0f, false },
    { "ref_level", "Reference Level", 60.0f, 110.0f, 83.0f, false },
    { "calibration", "Calibration", 0.0f, 3.0f, 0.0f, false, "Off|Pink noise|Pink noise 500 Hz-2 kHz|Sine 1 kHz" },
    { "follow", "Follow Program", 0.0f, 1.0f, 0.0f, true },
    { "follow_min", "Follow Min", -40.0f, 40.0f, 0.0f, false },
    { "follow_max", "Follow Max", -40.0f, 40.0f, 40.0f, false },
    { "contours", "Contours", 0.0f, 1.0f, 0.0f, false, "ISO 226:2023|ISO 226:2003" },
    { "safety", "Safety", 0.0f, 1.0f, 0.0f, true },
    { "ceiling", "Ceiling", -12.0f, 0.0f, -1.0f, false },
};
} // namespace qvn::test
