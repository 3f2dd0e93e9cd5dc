// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "design/Designs.h"
#include "design/LinearPhaseDesigner.h"
#include "design/LinearPhaseStage.h"

#include <memory>

namespace qvn::test
{
// A set as the designer makes it, with its linear-phase filter if asked for.
inline std::unique_ptr<FilterCoefficientSet> designedSet (float low, float high, double rate, bool withLinearPhaseFilter)
{
    thread_local LinearPhaseDesigner designer;
    auto set = std::make_unique<FilterCoefficientSet> (low, high, rate);

    if (withLinearPhaseFilter)
    {
        designer.prepare (rate);
        set->linearPhaseKernel = designer.design (*set);
    }

    return set;
}

// The set with the linear-phase mode's buffers for `channels` channels, as the designer sends the
// first set with a filter after minimum phase.
inline std::unique_ptr<FilterCoefficientSet> withStage (std::unique_ptr<FilterCoefficientSet> set, int channels = 2)
{
    set->linearPhaseStage = std::make_unique<LinearPhaseStage> (channels, set->sampleRate);
    return set;
}

// Publishes a set with its snapshot, as the designer does; returns the set.
inline const FilterCoefficientSet* publish (Designs& designs, std::unique_ptr<FilterCoefficientSet> set)
{
    const auto* published = set.get();
    auto snapshot = std::make_unique<MagnitudeSnapshot> (*set);
    designs.publish (std::move (set), std::move (snapshot));
    return published;
}
} // namespace qvn::test
