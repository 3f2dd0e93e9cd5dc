// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

namespace qvn::test
{
// RUN_ALL_TESTS, except that a run which selects no test fails: a filter that matches nothing (a
// renamed test, a typo in a script) must not pass as if it had tested something.
inline int runSelectedTests()
{
    const auto result = RUN_ALL_TESTS();

    if (::testing::GTEST_FLAG (list_tests) || ::testing::UnitTest::GetInstance()->test_to_run_count() > 0)
        return result;

    std::fprintf (stderr, "No test matches the filter '%s': nothing was tested.\n",
                  ::testing::GTEST_FLAG (filter).c_str());
    return 1;
}
} // namespace qvn::test
