// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>

namespace qvn
{
// One normalised second-order section: y[n] = b0 x[n] + b1 x[n−1] + b2 x[n−2] − a1 y[n−1] − a2 y[n−2].
struct SectionCoefficients
{
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// The sections of the minimum-phase cascade, in the order they run.
inline constexpr int kNumSections = 14;
using CascadeCoefficients = std::array<SectionCoefficients, kNumSections>;
} // namespace qvn
