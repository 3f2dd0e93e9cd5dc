// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace qvn
{
// The running binary: the plug-in's shared object inside its bundle, or the Standalone executable.
juce::File runningBinary();

// The bundle the binary belongs to: its nearest ancestor folder named "*.vst3" or "*.lv2"; for a
// binary outside such a folder (the Standalone), the folder the binary is in. Everything the product
// ships beside its code lives under "Contents/Resources" of this folder.
juce::File bundleFolder();
juce::File bundleFolderFor (const juce::File& binary);
} // namespace qvn
