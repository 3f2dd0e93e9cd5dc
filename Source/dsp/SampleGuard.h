// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace qvn
{
// Replaces every infinite or NaN sample by 0; tells whether any was found.
bool zeroNonFinite (float* const* channels, int numChannels, int numSamples) noexcept;
} // namespace qvn
