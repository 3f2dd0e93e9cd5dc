// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qvn
{
// A level is a float in steps of 0.01; a toggle is off (0) or on (1); a choice is an index from 0
// to its maximum in steps of 1, shown by name.
enum class ParameterKind
{
    level,
    toggle,
    choice
};

struct ParameterSpec
{
    const char* id;
    const char* name;   // as hosts show it
    ParameterKind kind;
    float minimum, maximum, defaultValue;
    const char* unit;   // empty for a toggle

    // qvn-render's options: a level is set with --option X, a choice with --option NAME (or its
    // index); a toggle is turned on with --option and off with --offOption. `help` says what the
    // option that moves it from its default does.
    const char* option;
    const char* offOption;
    const char* help;

    // A choice's names, in index order, separated by '|'; null for the other kinds.
    const char* choices = nullptr;
};

// The plug-in's parameters, in the order hosts index them. Their IDs, order and ranges are what
// saved sessions and automation refer to, so none of them ever changes; new ones go at the end.
// This table makes the processor's parameters, the editor's relays and the page's controls, and
// qvn-render's options.
inline constexpr std::array<ParameterSpec, 19> kParameters { {
    { "phon", "Phon", ParameterKind::level, -40.0f, 40.0f, 0.0f, "phon",
      "phon", nullptr, "compensation level" },
    { "bypass", "Bypass", ParameterKind::toggle, 0.0f, 1.0f, 0.0f, "",
      "bypass", "no-bypass", "pass the input through unchanged" },
    { "output_gain", "Output", ParameterKind::level, -4.0f, 4.0f, 0.0f, "dB",
      "output-gain", nullptr, "gain after the filters" },
    { "input_trim", "Input", ParameterKind::level, -24.0f, 24.0f, 0.0f, "dB",
      "input-trim", nullptr, "gain before the filters" },
    { "comp_lo", "Comp Low", ParameterKind::level, -40.0f, 40.0f, 0.0f, "phon",
      "comp-lo", nullptr, "low-frequency compensation when unlinked" },
    { "comp_hi", "Comp High", ParameterKind::level, -40.0f, 40.0f, 0.0f, "phon",
      "comp-hi", nullptr, "high-frequency compensation when unlinked" },
    { "comp_link", "Comp Link", ParameterKind::toggle, 0.0f, 1.0f, 1.0f, "",
      "linked", "unlinked", "use --comp-lo/--comp-hi instead of --phon" },
    { "out_auto_makeup", "Out Auto Makeup", ParameterKind::toggle, 0.0f, 1.0f, 1.0f, "",
      "auto-makeup", "no-auto-makeup", "do not shift the compensation by the output gain" },
    { "mode", "Linear Phase", ParameterKind::toggle, 0.0f, 1.0f, 0.0f, "",
      "linear-phase", "minimum-phase", "linear-phase mode; its latency is removed from the output" },
    { "listen", "Listening Level", ParameterKind::toggle, 0.0f, 1.0f, 0.0f, "",
      "listen", "no-listen", "turn the monitors down by --listen-atten and compensate by as much" },
    { "listen_atten", "Attenuation", ParameterKind::level, -60.0f, 0.0f, 0.0f, "dB",
      "listen-atten", nullptr, "how far below the reference level the monitors play" },
    { "ref_level", "Reference Level", ParameterKind::level, 60.0f, 110.0f, 83.0f, "dB SPL",
      "ref-level", nullptr, "the monitors' level for the -20 dBFS calibration signal" },
    { "calibration", "Calibration", ParameterKind::choice, 0.0f, 3.0f, 0.0f, "",
      "calibration", nullptr, "replace the output by a -20 dBFS RMS calibration signal",
      "Off|Pink noise|Pink noise 500 Hz-2 kHz|Sine 1 kHz" },
    { "follow", "Follow Program", ParameterKind::toggle, 0.0f, 1.0f, 0.0f, "",
      "follow", "no-follow", "compensate for the program's measured loudness at the calibrated level" },
    { "follow_min", "Follow Min", ParameterKind::level, -40.0f, 40.0f, 0.0f, "phon",
      "follow-min", nullptr, "least compensation while following" },
    { "follow_max", "Follow Max", ParameterKind::level, -40.0f, 40.0f, 40.0f, "phon",
      "follow-max", nullptr, "most compensation while following" },
    { "contours", "Contours", ParameterKind::choice, 0.0f, 1.0f, 0.0f, "",
      "contours", nullptr, "the equal-loudness contours compensated for", "ISO 226:2023|ISO 226:2003" },
    { "safety", "Safety", ParameterKind::toggle, 0.0f, 1.0f, 0.0f, "",
      "safety", "no-safety", "soft-clip the output at the ceiling" },
    { "ceiling", "Ceiling", ParameterKind::level, -12.0f, 0.0f, -1.0f, "dBFS",
      "ceiling", nullptr, "the safety stage's ceiling" },
} };

// Each parameter's index in kParameters and in the host's list.
namespace param
{
enum Index : size_t
{
    phon,
    bypass,
    outputGain,
    inputTrim,
    compLo,
    compHi,
    compLink,
    autoMakeup,
    mode,
    listen,
    listenAttenuation,
    referenceLevel,
    calibration,
    follow,
    followMin,
    followMax,
    contours,
    safety,
    ceiling
};

constexpr bool indexes (Index index, std::string_view id) { return kParameters[index].id == id; }
static_assert (indexes (phon, "phon") && indexes (bypass, "bypass") && indexes (outputGain, "output_gain")
               && indexes (inputTrim, "input_trim") && indexes (compLo, "comp_lo") && indexes (compHi, "comp_hi")
               && indexes (compLink, "comp_link") && indexes (autoMakeup, "out_auto_makeup") && indexes (mode, "mode")
               && indexes (listen, "listen") && indexes (listenAttenuation, "listen_atten")
               && indexes (referenceLevel, "ref_level") && indexes (calibration, "calibration")
               && indexes (follow, "follow") && indexes (followMin, "follow_min") && indexes (followMax, "follow_max")
               && indexes (contours, "contours") && indexes (safety, "safety") && indexes (ceiling, "ceiling"));
} // namespace param
} // namespace qvn
