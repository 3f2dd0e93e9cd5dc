// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qvn
{
// A level is a float in steps of 0.01; a toggle is off (0) or on (1).
enum class ParameterKind
{
    level,
    toggle
};

struct ParameterSpec
{
    const char* id;
    const char* name;   // as hosts show it
    ParameterKind kind;
    float minimum, maximum, defaultValue;
    const char* unit;   // empty for a toggle

    // qvn-render's options: a level is set with --option X; a toggle is turned on with --option
    // and off with --offOption. `help` says what the option that moves it from its default does.
    const char* option;
    const char* offOption;
    const char* help;
};

// The plug-in's parameters, in the order hosts index them. Their IDs, order and ranges are what
// saved sessions and automation refer to, so none of them ever changes; new ones go at the end.
// This table makes the processor's parameters, the editor's relays and the page's controls, and
// qvn-render's options.
inline constexpr std::array<ParameterSpec, 9> kParameters { {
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
    mode
};

constexpr bool indexes (Index index, std::string_view id) { return kParameters[index].id == id; }
static_assert (indexes (phon, "phon") && indexes (bypass, "bypass") && indexes (outputGain, "output_gain")
               && indexes (inputTrim, "input_trim") && indexes (compLo, "comp_lo") && indexes (compHi, "comp_hi")
               && indexes (compLink, "comp_link") && indexes (autoMakeup, "out_auto_makeup") && indexes (mode, "mode"));
} // namespace param
} // namespace qvn
