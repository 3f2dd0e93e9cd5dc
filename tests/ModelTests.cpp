// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "ISO226.h"

#include <gtest/gtest.h>

TEST (Contour, OneKilohertzIsFlat)
{
    for (float p : { -40.0f, -10.0f, 0.0f, 10.0f, 40.0f })
        EXPECT_NEAR (ISO226::targetGainDb (1000.0f, p), 0.0f, 1e-4f);
}
