// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "../support/PrivateXServer.h"

namespace qvn::web::test
{
// The private X server the end-to-end tests run on (started by E2EMain.cpp).
using XDisplay = qvn::test::PrivateXServer;
extern XDisplay xDisplay;
} // namespace qvn::web::test
