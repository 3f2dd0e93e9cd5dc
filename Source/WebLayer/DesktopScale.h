// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace qvn::web
{
// The desktop's font resolution over 96 dpi ("Xft.dpi" in the X resources, as xrdb or a desktop's
// settings put it there): how much larger a desktop scaled that way wants everything. 1 without one.
// WebKitGTK renders the page at it; the framework does not look at it.
double desktopFontScale();
} // namespace qvn::web
