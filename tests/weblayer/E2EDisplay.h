// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "../support/PrivateXServer.h"

namespace qvnweb::test
{
// The private X server the end-to-end tests run on (started by E2EMain.cpp).
using XDisplay = qvntest::PrivateXServer;
extern XDisplay xDisplay;
} // namespace qvnweb::test
