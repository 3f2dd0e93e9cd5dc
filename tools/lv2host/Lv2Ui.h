// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A plug-in's X11 UI, opened as a host opens it: from the UI descriptor in the plug-in's bundle, with
// instance access to a running instance, inside a window the caller provides. What the UI writes to
// the plug-in's ports (write_function) is recorded and, as a host does, passed on to the instance:
// patch:Set messages for its control input reach the plug-in with the next block.

#include "Lv2Host.h"

#include <lv2/ui/ui.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvn::lv2host
{
class Ui
{
public:
    // One patch:Set the UI wrote, as (parameter URI, value).
    struct ParameterWrite
    {
        std::string property;
        float value = 0.0f;
    };

    // parentWindow: the X11 window the UI is to live in. Null (and a message) if the plug-in has no
    // X11 UI or the UI refused to open.
    static std::unique_ptr<Ui> open (Instance&, unsigned long parentWindow, std::string& error);
    ~Ui();

    Ui (const Ui&) = delete;
    Ui& operator= (const Ui&) = delete;

    // The host's idle call (ui:idleInterface), in which the UI handles its events. Call it often,
    // from the thread that opened the UI.
    void idle();

    // The parameter changes the UI wrote since the last call, and anything else it wrote (writes to
    // other ports or in other formats), counted.
    std::vector<ParameterWrite> takeParameterWrites();
    int otherWrites() const;

private:
    Ui (Instance&);
    static void write (LV2UI_Controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer);

    Instance& instance;
    void* library = nullptr;
    const LV2UI_Descriptor* descriptor = nullptr;
    LV2UI_Handle handle = nullptr;
    const LV2UI_Idle_Interface* idleInterface = nullptr;

    mutable std::mutex writesLock;
    std::vector<ParameterWrite> writes;
    int others = 0;

    struct Features;
    std::unique_ptr<Features> features;
};
} // namespace qvn::lv2host
