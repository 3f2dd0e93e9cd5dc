// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <hwy/targets.h>

#include <cstddef>

namespace qvn
{
// Where the best instruction set this processor runs sits in a dispatch table of the vector
// library. The vector code of dsp/ picks its functions with it once, when the library is loaded
// (never on the audio thread, and not through the loader's indirect functions, which the thread
// sanitizer cannot follow).
inline size_t bestVectorTarget() noexcept
{
    static const size_t index = []
    {
        hwy::ChosenTarget chosen;
        chosen.Update (hwy::SupportedTargets());
        return chosen.GetIndex();
    }();
    return index;
}
} // namespace qvn
