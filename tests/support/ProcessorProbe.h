// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "PluginProcessor.h"

namespace qvn
{
// The designer and the audio engine inside a processor: for tests and benchmarks that run the
// designer's passes themselves, or look at what the audio thread runs between blocks.
class QVNProcessorProbe
{
public:
    explicit QVNProcessorProbe (QVNProcessor& p) : proc (p) {}

    Designer& designer() { return proc.designer; }
    const AudioEngine& engine() const { return proc.engine; }

private:
    QVNProcessor& proc;
};
} // namespace qvn
