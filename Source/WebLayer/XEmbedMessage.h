// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace qvn::web::detail
{
// The XEmbed messages the embedder sends its client about the keyboard focus.
enum class XEmbedFocus
{
    windowActivate = 1,
    windowDeactivate = 2,
    focusIn = 4,
    focusOut = 5,
};

// Sends the message to the embedded window on the framework's display, X errors ignored (the window
// may be gone).
void sendXEmbedMessage (unsigned long window, XEmbedFocus);
} // namespace qvn::web::detail
