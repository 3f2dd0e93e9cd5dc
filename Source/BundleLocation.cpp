// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "BundleLocation.h"

namespace qvn
{
juce::File runningBinary()
{
    return juce::File::getSpecialLocation (juce::File::currentApplicationFile);
}

juce::File bundleFolderFor (const juce::File& binary)
{
    // Walks up from the binary's own folder and stops short of the root. For
    // /x/QVN-1.vst3/Contents/x86_64-linux/QVN-1.so it returns /x/QVN-1.vst3.
    for (auto folder = binary.getParentDirectory(); ! folder.isRoot(); folder = folder.getParentDirectory())
        if (folder.hasFileExtension (".vst3;.lv2"))
            return folder;

    // No ancestor matched, as for the Standalone.
    return binary.getParentDirectory();
}

juce::File bundleFolder()
{
    return bundleFolderFor (runningBinary());
}
} // namespace qvn
