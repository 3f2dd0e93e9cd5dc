// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace qvn
{
// The most channels the audio path handles: the plug-in takes any layout of 1 to kMaxChannels.
inline constexpr int kMaxChannels = 16;
} // namespace qvn
