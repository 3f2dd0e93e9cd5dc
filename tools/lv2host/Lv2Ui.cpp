// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "Lv2Ui.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>

#include <dlfcn.h>

#include <optional>
#include <utility>

namespace qvn::lv2host
{
// Holds the data that the UI's features point into. It is owned by the Ui so that those pointers
// stay valid from instantiate until cleanup.
struct Ui::Features
{
    float sampleRate = 0.0f;
    // The second entry is zeroed (key 0, value null) because an options list ends with such an
    // entry.
    LV2_Options_Option options[2] {};
    LV2_Feature map {}, unmap {}, parent {}, instanceAccess {}, idle {}, optionsFeature {};
    // This list ends with nullptr, as instantiate expects.
    std::vector<const LV2_Feature*> list;
};

Ui::Ui (Instance& i) : instance (i), features (std::make_unique<Features>()) {}

// Open goes through these steps in order: find the plug-in, take its first X11 UI, dlopen the UI's
// binary, find the descriptor whose URI matches, then instantiate it. Each failure sets error, and
// a Ui that never got a handle is dropped before returning, so the caller gets either a working UI
// or null.
std::unique_ptr<Ui> Ui::open (Instance& instance, unsigned long parentWindow, std::string& error)
{
    auto& world = instance.getWorld();
    const LilvPlugin* plugin = world.findPlugin (instance.description().uri);
    if (plugin == nullptr)
    {
        error = "no plug-in <" + instance.description().uri + ">";
        return nullptr;
    }

    LilvNode* x11Class = lilv_new_uri (world.get(), LV2_UI__X11UI);
    LilvUIs* uis = lilv_plugin_get_uis (plugin);
    const LilvUI* found = nullptr;
    // Only the first UI that is an X11UI is used; any others the plug-in lists are ignored.
    LILV_FOREACH (uis, i, uis)
        if (found == nullptr && lilv_ui_is_a (lilv_uis_get (uis, i), x11Class))
            found = lilv_uis_get (uis, i);
    lilv_node_free (x11Class);

    std::unique_ptr<Ui> self;
    if (found == nullptr)
        error = "<" + instance.description().uri + "> has no X11 UI";
    else
    {
        self.reset (new Ui (instance));
        const std::string uiUri = lilv_node_as_uri (lilv_ui_get_uri (found));
        // Converts the file URIs to local paths. Both are allocated by lilv and are released with
        // lilv_free once instantiate has been called.
        char* binary = lilv_file_uri_parse (lilv_node_as_uri (lilv_ui_get_binary_uri (found)), nullptr);
        char* bundle = lilv_file_uri_parse (lilv_node_as_uri (lilv_ui_get_bundle_uri (found)), nullptr);

        // RTLD_NOW resolves every symbol while loading, so a missing one fails here rather than
        // inside a later call. RTLD_LOCAL keeps the UI's symbols out of the global namespace.
        self->library = dlopen (binary, RTLD_NOW | RTLD_LOCAL);
        if (self->library == nullptr)
            error = std::string ("cannot load the UI: ") + dlerror();
        else if (auto* descriptorOf = reinterpret_cast<LV2UI_DescriptorFunction> (dlsym (self->library, "lv2ui_descriptor")))
        {
            // Asks for descriptors at index 0, 1, 2 and so on until one matches the UI's URI or
            // the function returns null.
            for (uint32_t index = 0; self->descriptor == nullptr; ++index)
            {
                const auto* d = descriptorOf (index);
                if (d == nullptr)
                    break;
                if (uiUri == d->URI)
                    self->descriptor = d;
            }
        }
        // This message also covers a binary without lv2ui_descriptor, because descriptor is still
        // null in that case.
        if (self->library != nullptr && self->descriptor == nullptr)
            error = "the UI's binary has no descriptor for <" + uiUri + ">";

        if (self->descriptor != nullptr)
        {
            auto& f = *self->features;
            f.sampleRate = (float) instance.sampleRate();
            // The sample-rate option points at f.sampleRate, which lives as long as the Ui.
            f.options[0] = { LV2_OPTIONS_INSTANCE, 0, world.map (LV2_PARAMETERS__sampleRate), sizeof (float),
                             world.map (LV2_ATOM__Float), &f.sampleRate };
            f.options[1] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };
            f.map = { LV2_URID__map, world.mapFeature() };
            f.unmap = { LV2_URID__unmap, world.unmapFeature() };
            // The X11 window ID is passed as the pointer value itself, which is how ui:parent
            // carries it.
            f.parent = { LV2_UI__parent, reinterpret_cast<void*> (parentWindow) };
            f.instanceAccess = { LV2_INSTANCE_ACCESS_URI, lilv_instance_get_handle (instance.lilvInstance()) };
            // Carries no data; listing it tells the UI that the host will call its idle interface.
            f.idle = { LV2_UI__idleInterface, nullptr };
            f.optionsFeature = { LV2_OPTIONS__options, f.options };
            f.list = { &f.map, &f.unmap, &f.parent, &f.instanceAccess, &f.idle, &f.optionsFeature, nullptr };

            LV2UI_Widget widget = nullptr;
            // self.get() is passed as the controller, so that write can find this Ui again.
            self->handle = self->descriptor->instantiate (self->descriptor, instance.description().uri.c_str(), bundle,
                                                          &Ui::write, self.get(), &widget, f.list.data());
            if (self->handle == nullptr)
                error = "the UI refused to open";
            else if (self->descriptor->extension_data != nullptr)
                self->idleInterface = static_cast<const LV2UI_Idle_Interface*> (self->descriptor->extension_data (LV2_UI__idleInterface));
        }
        lilv_free (binary);
        lilv_free (bundle);
    }
    lilv_uis_free (uis);

    // Destroying a Ui without a handle skips cleanup in the destructor and only closes the
    // library.
    if (self != nullptr && self->handle == nullptr)
        self.reset();
    return self;
}

// Cleanup must run before dlclose, because the cleanup code lives in the library being closed.
Ui::~Ui()
{
    if (handle != nullptr)
        descriptor->cleanup (handle);
    if (library != nullptr)
        dlclose (library);
}

void Ui::idle()
{
    if (idleInterface != nullptr)
        idleInterface->idle (handle);
}

// Called by the UI. Only a patch:Set on the instance's control input port, sent as
// atom:eventTransfer with a URID property and a Float value, counts as a parameter write and is
// forwarded. Anything else only increments others.
void Ui::write (LV2UI_Controller controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer)
{
    auto& self = *static_cast<Ui*> (controller);
    auto& world = self.instance.getWorld();
    const auto* atom = static_cast<const LV2_Atom*> (buffer);

    const auto parameterWrite = [&]() -> std::optional<ParameterWrite>
    {
        // The header size is checked before atom->size is read. Then the whole atom must fit: with
        // size 16 and atom->size 24, 8 + 24 > 16, so the write is rejected.
        if ((int) port != self.instance.controlInputPortIndex() || protocol != world.map (LV2_ATOM__eventTransfer)
            || size < sizeof (LV2_Atom) || size < sizeof (LV2_Atom) + atom->size || atom->type != world.map (LV2_ATOM__Object))
            return std::nullopt;
        const auto* object = reinterpret_cast<const LV2_Atom_Object*> (atom);
        if (object->body.otype != world.map (LV2_PATCH__Set))
            return std::nullopt;
        const LV2_Atom* property = nullptr;
        const LV2_Atom* value = nullptr;
        lv2_atom_object_get (object, world.map (LV2_PATCH__property), &property, world.map (LV2_PATCH__value), &value, 0);
        if (property == nullptr || value == nullptr || property->type != world.map (LV2_ATOM__URID)
            || value->type != world.map (LV2_ATOM__Float))
            return std::nullopt;
        // Turns the property URID back into its URI string. An unknown URID gives null, and the
        // write then counts as "other".
        const auto* uri = world.unmap (reinterpret_cast<const LV2_Atom_URID*> (property)->body);
        if (uri == nullptr)
            return std::nullopt;
        return ParameterWrite { uri, reinterpret_cast<const LV2_Atom_Float*> (value)->body };
    }();

    // The lock also covers forwarding the value to the instance, so the recorded writes and the
    // calls to set happen in the same order.
    const std::lock_guard<std::mutex> lock (self.writesLock);
    if (parameterWrite)
    {
        self.writes.push_back (*parameterWrite);
        self.instance.set (parameterWrite->property, parameterWrite->value);   // on to the plug-in, as a host does
    }
    else
        ++self.others;
}

std::vector<Ui::ParameterWrite> Ui::takeParameterWrites()
{
    const std::lock_guard<std::mutex> lock (writesLock);
    // Hands back everything collected and leaves the list empty, so each write is returned only
    // once.
    return std::exchange (writes, {});
}

int Ui::otherWrites() const
{
    const std::lock_guard<std::mutex> lock (writesLock);
    return others;
}
} // namespace qvn::lv2host
