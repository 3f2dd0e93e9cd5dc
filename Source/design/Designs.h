// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "DesignExchange.h"
#include "FilterDesign.h"

namespace qvn
{
// The plug-in's designs on their way: sets from the designer to the audio thread and back to be
// freed, snapshots to the editor.
using Designs = DesignExchange<FilterCoefficientSet, MagnitudeSnapshot>;
} // namespace qvn
