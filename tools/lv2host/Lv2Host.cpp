// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "Lv2Host.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/port-props/port-props.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <serd/serd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>

namespace qvn::lv2host
{
namespace
{
constexpr const char* rdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr const char* rdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
constexpr const char* rdfsRange = "http://www.w3.org/2000/01/rdf-schema#range";
// Floor in bytes for every atom port buffer. A port's resize-port minimum can only raise it.
constexpr uint32_t defaultAtomBufferSize = 32768;

// Owns a LilvNode for the length of a scope.
struct Node
{
    LilvNode* node = nullptr;
    Node (LilvNode* n) : node (n) {}   // NOLINT: implicit on purpose, wraps lilv's return values
    // Frees the wrapped node at scope end. Copying is deleted so a node is never freed twice.
    ~Node() { lilv_node_free (node); }
    Node (const Node&) = delete;
    Node& operator= (const Node&) = delete;
    // Converts implicitly so a Node can be passed straight to lilv calls that take a const node.
    operator const LilvNode*() const noexcept { return node; }
    explicit operator bool() const noexcept { return node != nullptr; }
};

// Reads a numeric RDF value. Floats and ints are read directly and booleans become 1 or 0. Other
// literals go through strtof, so non-numeric text gives 0. A missing or non-literal node gives
// fallback.
float numberOf (const LilvNode* n, float fallback)
{
    if (n == nullptr)
        return fallback;
    if (lilv_node_is_float (n) || lilv_node_is_int (n))
        return lilv_node_as_float (n);
    if (lilv_node_is_bool (n))
        return lilv_node_as_bool (n) ? 1.0f : 0.0f;
    if (lilv_node_is_literal (n))
        return std::strtof (lilv_node_as_string (n), nullptr);
    return fallback;
}

// RDF has no order, but plug-ins (JUCE's among them) write their parameters in index order, so the
// order of declaration in the data files is the parameter order. Returns URI → position.
struct DeclarationReader
{
    SerdEnv* env = nullptr;
    std::unordered_map<std::string, size_t> positions;
    // Only subjects typed with this class are counted.
    std::string parameterClass = LV2_CORE_PREFIX "Parameter";

    // Resolves prefixed names against the base and prefixes seen so far in the current file.
    // Literals and blank nodes give an empty string, which never equals a type or class.
    std::string expand (const SerdNode* node) const
    {
        if (node->type != SERD_URI && node->type != SERD_CURIE)
            return {};
        SerdNode full = serd_env_expand_node (env, node);
        // A null buffer, such as from an unknown prefix, gives an empty string. The expanded node
        // is freed here because the caller owns it.
        std::string result = full.buf != nullptr ? reinterpret_cast<const char*> (full.buf) : "";
        serd_node_free (&full);
        return result;
    }

    static SerdStatus onBase (void* handle, const SerdNode* uri)
    {
        return serd_env_set_base_uri (static_cast<DeclarationReader*> (handle)->env, uri);
    }

    static SerdStatus onPrefix (void* handle, const SerdNode* name, const SerdNode* uri)
    {
        return serd_env_set_prefix (static_cast<DeclarationReader*> (handle)->env, name, uri);
    }

    static SerdStatus onStatement (void* handle, SerdStatementFlags, const SerdNode*, const SerdNode* subject,
                                   const SerdNode* predicate, const SerdNode* object, const SerdNode*,
                                   const SerdNode*)
    {
        auto& self = *static_cast<DeclarationReader*> (handle);
        // Only statements of the form <x> rdf:type lv2:Parameter are counted.
        if (self.expand (predicate) == rdfType && self.expand (object) == self.parameterClass)
        {
            const auto uri = self.expand (subject);
            // Positions count up from 0 in first-seen order, continuing across every file read. A
            // repeated URI keeps its first position, so declarations a, b, a give a→0 and b→1.
            if (! uri.empty() && self.positions.count (uri) == 0)
                self.positions.emplace (uri, self.positions.size());
        }
        return SERD_SUCCESS;
    }

    static SerdStatus onError (void*, const SerdError*) { return SERD_SUCCESS; }   // lilv reports these

    // Parses one Turtle file with a fresh environment, so one file's prefixes do not leak into the
    // next while positions carry over.
    void read (const char* fileUri)
    {
        env = serd_env_new (nullptr);
        SerdReader* reader = serd_reader_new (SERD_TURTLE, this, nullptr, onBase, onPrefix, onStatement, nullptr);
        serd_reader_set_error_sink (reader, onError, nullptr);
        // The file URI serves as the base, so relative URIs in the file resolve to absolute URIs
        // that can match the ones lilv reports.
        SerdNode base = serd_node_from_string (SERD_URI, reinterpret_cast<const uint8_t*> (fileUri));
        serd_env_set_base_uri (env, &base);
        serd_reader_read_file (reader, reinterpret_cast<const uint8_t*> (fileUri));
        serd_reader_free (reader);
        serd_env_free (env);
        env = nullptr;
    }
};

const std::set<std::string>& providedFeatures()
{
    // Instance::create refuses any plug-in whose required features are not all in this set. Only
    // map, unmap, options, boundedBlockLength and log are actually passed to plug-ins; the other
    // entries are merely accepted.
    static const std::set<std::string> features {
        LV2_URID__map, LV2_URID__unmap, LV2_OPTIONS__options, LV2_BUF_SIZE__boundedBlockLength,
        LV2_LOG__log, LV2_CORE__hardRTCapable, LV2_CORE__inPlaceBroken, LV2_CORE__isLive
    };
    return features;
}

// The log handle and message type are ignored, and every message goes to standard error.
int logVPrintf (LV2_Log_Handle, LV2_URID, const char* format, va_list args)
{
    return std::vfprintf (stderr, format, args);
}

int logPrintf (LV2_Log_Handle handle, LV2_URID type, const char* format, ...)
{
    va_list args;
    va_start (args, format);
    const int result = logVPrintf (handle, type, format, args);
    va_end (args);
    return result;
}
} // namespace

// Takes the part after the last ':', '#' or '/', so "a/b#gain" gives "gain". A string containing
// none of these is returned whole.
std::string symbolOf (const std::string& uri)
{
    const auto cut = uri.find_last_of (":#/");
    return cut == std::string::npos ? uri : uri.substr (cut + 1);
}

//==============================================================================
World::World (const std::string& lv2Path, const std::vector<std::string>& bundles)
    : world (lilv_world_new())
{
    // The map and unmap structures handed to plug-ins call back into this World through their
    // handle, so the World must outlive every instance that uses them.
    mapData.handle = this;
    mapData.map = [] (LV2_URID_Map_Handle h, const char* uri) { return static_cast<World*> (h)->map (uri); };
    unmapData.handle = this;
    unmapData.unmap = [] (LV2_URID_Unmap_Handle h, LV2_URID u) { return static_cast<World*> (h)->unmap (u); };

    // The search path is set before lilv_world_load_all, so that call scans it.
    if (! lv2Path.empty())
    {
        Node path { lilv_new_string (world, lv2Path.c_str()) };
        lilv_world_set_option (world, LILV_OPTION_LV2_PATH, path);
    }

    for (auto dir : bundles)
    {
        // A trailing slash makes the file URI name a directory, as bundle URIs do.
        if (dir.empty() || dir.back() != '/')
            dir += '/';
        Node bundle { lilv_new_file_uri (world, nullptr, dir.c_str()) };
        lilv_world_load_bundle (world, bundle);
    }

    // Adds everything on the search path to the bundles loaded explicitly above.
    lilv_world_load_all (world);
}

World::~World()
{
    // Descriptions and plug-in pointers obtained from this world must not be used after this.
    lilv_world_free (world);
}

std::vector<std::string> World::pluginUris() const
{
    std::vector<std::string> result;
    const LilvPlugins* plugins = lilv_world_get_all_plugins (world);
    LILV_FOREACH (plugins, i, plugins)
        result.emplace_back (lilv_node_as_uri (lilv_plugin_get_uri (lilv_plugins_get (plugins, i))));
    // Sorted so listings come out in the same order on every run.
    std::sort (result.begin(), result.end());
    return result;
}

const LilvPlugin* World::findPlugin (const std::string& uri) const
{
    Node node { lilv_new_uri (world, uri.c_str()) };
    // Null when the string cannot be made into a URI node or no loaded plug-in has that URI.
    return node ? lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), node) : nullptr;
}

// URIDs are handed out as 1, 2, 3… in first-request order, each equal to the string's position in
// uridStrings plus one, so 0 is never returned. The lock lets plug-ins map from any thread.
LV2_URID World::map (const char* uri)
{
    const std::lock_guard<std::mutex> lock (uridLock);
    const auto it = uris.find (uri);
    if (it != uris.end())
        return it->second;
    // Each string has its own heap allocation, so the pointers unmap returns stay valid when the
    // vector grows.
    uridStrings.push_back (std::make_unique<std::string> (uri));
    const auto urid = (LV2_URID) uridStrings.size();
    uris.emplace (uri, urid);
    return urid;
}

const char* World::unmap (LV2_URID urid)
{
    const std::lock_guard<std::mutex> lock (uridLock);
    // 0 and any URID never handed out give null.
    return urid >= 1 && urid <= uridStrings.size() ? uridStrings[urid - 1]->c_str() : nullptr;
}

bool World::describe (const std::string& uri, PluginDescription& out, std::string& error) const
{
    const LilvPlugin* plugin = findPlugin (uri);
    if (plugin == nullptr)
    {
        error = "no LV2 plug-in with URI <" + uri + "> on the search path";
        return false;
    }

    // Reset so a reused description keeps no ports or parameters from an earlier call.
    out = {};
    out.uri = uri;
    {
        Node name { lilv_plugin_get_name (plugin) };
        out.name = name ? lilv_node_as_string (name) : "";
    }
    out.bundleUri = lilv_node_as_uri (lilv_plugin_get_bundle_uri (plugin));
    if (const LilvNode* binary = lilv_plugin_get_library_uri (plugin))
        out.binaryUri = lilv_node_as_uri (binary);

    {
        // Copied as URI strings so Instance::create can compare them against providedFeatures.
        LilvNodes* required = lilv_plugin_get_required_features (plugin);
        LILV_FOREACH (nodes, i, required)
            out.requiredFeatures.emplace_back (lilv_node_as_uri (lilv_nodes_get (required, i)));
        lilv_nodes_free (required);
    }

    // Ports.
    Node inputClass { lilv_new_uri (world, LV2_CORE__InputPort) };
    Node audioClass { lilv_new_uri (world, LV2_CORE__AudioPort) };
    Node controlClass { lilv_new_uri (world, LV2_CORE__ControlPort) };
    Node cvClass { lilv_new_uri (world, LV2_CORE__CVPort) };
    Node atomClass { lilv_new_uri (world, LV2_ATOM__AtomPort) };
    Node optionalProperty { lilv_new_uri (world, LV2_CORE__connectionOptional) };
    Node latencyProperty { lilv_new_uri (world, LV2_CORE__reportsLatency) };
    Node designationPredicate { lilv_new_uri (world, LV2_CORE__designation) };
    Node minimumSizePredicate { lilv_new_uri (world, LV2_RESIZE_PORT__minimumSize) };
    Node latencyDesignation { lilv_new_uri (world, LV2_CORE__latency) };

    const uint32_t numPorts = lilv_plugin_get_num_ports (plugin);
    for (uint32_t p = 0; p < numPorts; ++p)
    {
        const LilvPort* port = lilv_plugin_get_port_by_index (plugin, p);
        PortInfo info;
        info.index = p;
        info.symbol = lilv_node_as_string (lilv_port_get_symbol (plugin, port));
        {
            Node name { lilv_port_get_name (plugin, port) };
            info.name = name ? lilv_node_as_string (name) : info.symbol;
        }
        info.isInput = lilv_port_is_a (plugin, port, inputClass);
        info.optional = lilv_port_has_property (plugin, port, optionalProperty);
        // Audio is tested first, so a port of several classes takes the first match in this chain.
        // Unrecognised classes become other, which create rejects unless the port is optional.
        info.kind = lilv_port_is_a (plugin, port, audioClass)     ? PortKind::audio
                    : lilv_port_is_a (plugin, port, controlClass) ? PortKind::control
                    : lilv_port_is_a (plugin, port, atomClass)    ? PortKind::atom
                    : lilv_port_is_a (plugin, port, cvClass)      ? PortKind::cv
                                                                  : PortKind::other;
        {
            // Only the first designation is kept. A port without one keeps an empty string.
            LilvNodes* designations = lilv_port_get_value (plugin, port, designationPredicate);
            if (designations != nullptr && lilv_nodes_size (designations) > 0)
                info.designation = lilv_node_as_string (lilv_nodes_get_first (designations));
            lilv_nodes_free (designations);
        }
        // Only an output control port can report latency, either by the reportsLatency property or
        // by the lv2:latency designation.
        info.reportsLatency = ! info.isInput && info.kind == PortKind::control
                              && (lilv_port_has_property (plugin, port, latencyProperty)
                                  || info.designation == LV2_CORE__latency);
        if (info.kind == PortKind::control)
        {
            // A missing minimum gives 0, a missing maximum 1 and a missing default the minimum. A
            // port declaring only minimum −60 therefore gets maximum 1 and default −60.
            LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
            lilv_port_get_range (plugin, port, &def, &min, &max);
            info.minimum = numberOf (min, 0.0f);
            info.maximum = numberOf (max, 1.0f);
            info.defaultValue = numberOf (def, info.minimum);
            lilv_node_free (def);
            lilv_node_free (min);
            lilv_node_free (max);
        }
        if (info.kind == PortKind::atom)
        {
            // A negative minimum size is treated as 0, which leaves the default buffer size in
            // force.
            LilvNodes* sizes = lilv_port_get_value (plugin, port, minimumSizePredicate);
            if (sizes != nullptr && lilv_nodes_size (sizes) > 0)
                info.minimumBufferSize = (uint32_t) std::max (0, lilv_node_as_int (lilv_nodes_get_first (sizes)));
            lilv_nodes_free (sizes);
        }
        // Counts audio ports by direction. Their port indices are collected separately in create.
        if (info.kind == PortKind::audio)
            ++(info.isInput ? out.numAudioInputs : out.numAudioOutputs);
        out.ports.push_back (std::move (info));
    }

    // Patch parameters.
    DeclarationReader order;
    {
        // Reads every data file of the plug-in to learn the order in which its parameters are
        // declared.
        const LilvNodes* dataUris = lilv_plugin_get_data_uris (plugin);
        LILV_FOREACH (nodes, i, dataUris)
            order.read (lilv_node_as_uri (lilv_nodes_get (dataUris, i)));
    }

    Node writable { lilv_new_uri (world, LV2_PATCH__writable) };
    Node label { lilv_new_uri (world, rdfsLabel) };
    Node range { lilv_new_uri (world, rdfsRange) };
    Node minimum { lilv_new_uri (world, LV2_CORE__minimum) };
    Node maximum { lilv_new_uri (world, LV2_CORE__maximum) };
    Node defaultValue { lilv_new_uri (world, LV2_CORE__default) };
    Node portProperty { lilv_new_uri (world, LV2_CORE__portProperty) };
    Node toggled { lilv_new_uri (world, LV2_CORE__toggled) };

    // Parameters are the objects of patch:writable on the plug-in URI. Objects that are not URIs
    // are skipped, since a parameter is addressed by its URI.
    LilvNodes* parameters = lilv_world_find_nodes (world, lilv_plugin_get_uri (plugin), writable, nullptr);
    LILV_FOREACH (nodes, i, parameters)
    {
        const LilvNode* parameter = lilv_nodes_get (parameters, i);
        if (! lilv_node_is_uri (parameter))
            continue;
        ParameterInfo info;
        info.uri = lilv_node_as_uri (parameter);
        // The symbol is the URI's last segment, and the label falls back to it when rdfs:label is
        // missing.
        info.symbol = symbolOf (info.uri);
        Node l { lilv_world_get (world, parameter, label, nullptr) };
        info.label = l ? lilv_node_as_string (l) : info.symbol;
        Node r { lilv_world_get (world, parameter, range, nullptr) };
        info.range = r ? lilv_node_as_string (r) : "";
        Node mn { lilv_world_get (world, parameter, minimum, nullptr) };
        Node mx { lilv_world_get (world, parameter, maximum, nullptr) };
        Node df { lilv_world_get (world, parameter, defaultValue, nullptr) };
        info.minimum = numberOf (mn, 0.0f);
        info.maximum = numberOf (mx, 1.0f);
        info.defaultValue = numberOf (df, info.minimum);
        // True only when the parameter carries lv2:portProperty lv2:toggled.
        info.toggled = lilv_world_ask (world, parameter, portProperty, toggled);
        out.parameters.push_back (std::move (info));
    }
    lilv_nodes_free (parameters);

    // Declared ones in file order, any others after them by URI.
    const auto rank = [&] (const ParameterInfo& p)
    {
        const auto it = order.positions.find (p.uri);
        return it != order.positions.end() ? it->second : std::numeric_limits<size_t>::max();
    };
    // Undeclared parameters rank at the largest size_t, and ties are broken by URI. With b
    // declared first, a second, and z and c undeclared, the result is b, a, c, z.
    std::stable_sort (out.parameters.begin(), out.parameters.end(), [&] (const auto& a, const auto& b)
    {
        const auto ra = rank (a), rb = rank (b);
        return ra != rb ? ra < rb : a.uri < b.uri;
    });
    return true;
}

//==============================================================================
struct Instance::Features
{
    // Storage for everything the feature list points to. It is heap-allocated once per instance,
    // so those addresses stay fixed while the plug-in runs.
    LV2_Atom_Forge forge {};
    LV2_Log_Log log {};
    // Five options plus the all-zero entry that ends the array.
    LV2_Options_Option options[6] {};
    LV2_Feature mapFeature {}, unmapFeature {}, optionsFeature {}, boundedFeature {}, logFeature {};
    // Null-terminated array of feature pointers handed to instantiate, save, restore and
    // lilv_state_restore.
    std::vector<const LV2_Feature*> list;
};

Instance::Instance (World& w, double sampleRate, uint32_t maxBlockLength)
    : world (w), rate (sampleRate), maxBlock (maxBlockLength), features (std::make_unique<Features>())
{
}

std::unique_ptr<Instance> Instance::create (World& world, const std::string& uri, double sampleRate,
                                            uint32_t maxBlockLength, std::string& error)
{
    // Rejected before anything is allocated, since a zero block would make every buffer empty.
    if (maxBlockLength == 0 || sampleRate <= 0.0)
    {
        error = "the block length and sample rate must be positive";
        return nullptr;
    }

    std::unique_ptr<Instance> self (new Instance (world, sampleRate, maxBlockLength));
    // describe fills desc and supplies its own error message.
    if (! world.describe (uri, self->desc, error))
        return nullptr;

    // A single unprovided required feature stops creation before instantiation.
    for (const auto& feature : self->desc.requiredFeatures)
    {
        if (providedFeatures().count (feature) == 0)
        {
            error = "<" + uri + "> requires the feature <" + feature + ">, which this host does not provide";
            return nullptr;
        }
    }

    // Mapped once so the per-block atom code compares integers instead of strings.
    auto& u = self->urids;
    u.atomSequence = world.map (LV2_ATOM__Sequence);
    u.atomObject = world.map (LV2_ATOM__Object);
    u.atomFloat = world.map (LV2_ATOM__Float);
    u.atomDouble = world.map (LV2_ATOM__Double);
    u.atomInt = world.map (LV2_ATOM__Int);
    u.atomLong = world.map (LV2_ATOM__Long);
    u.atomBool = world.map (LV2_ATOM__Bool);
    u.atomURID = world.map (LV2_ATOM__URID);
    u.atomChunk = world.map (LV2_ATOM__Chunk);
    u.patchSet = world.map (LV2_PATCH__Set);
    u.patchProperty = world.map (LV2_PATCH__property);
    u.patchValue = world.map (LV2_PATCH__value);

    // Buffers for every port.
    const auto numPorts = self->desc.ports.size();
    // Per-port arrays are indexed by port index and sized here before ports are connected. The
    // connections below point into them.
    self->controlValues.assign (numPorts, 0.0f);
    self->atomBuffers.resize (numPorts);
    self->cvBuffers.resize (numPorts);
    uint32_t largestAtomBuffer = defaultAtomBufferSize;
    for (const auto& port : self->desc.ports)
    {
        switch (port.kind)
        {
            case PortKind::control:
                // A non-finite default falls back to 0.
                self->controlValues[port.index] = std::isfinite (port.defaultValue) ? port.defaultValue : 0.0f;
                break;
            case PortKind::atom:
            {
                // Each atom buffer gets the larger of the default and the port's minimum: 65536
                // gives 65536, while 1024 gives 32768. Storage holds size/8 elements rounded up,
                // so 32768 gives 4096.
                const auto size = std::max (defaultAtomBufferSize, port.minimumBufferSize);
                // The largest atom buffer becomes the sequenceSize option.
                largestAtomBuffer = std::max (largestAtomBuffer, size);
                self->atomBuffers[port.index].storage.assign ((size + 7) / 8, 0);
                // The first atom input that is designated lv2:control, or is named "in" or
                // "control", receives parameter messages.
                if (port.isInput && self->controlInputPort < 0
                    && (port.designation == LV2_CORE__control || port.symbol == "in" || port.symbol == "control"))
                    self->controlInputPort = (int) port.index;
                break;
            }
            case PortKind::cv:
                self->cvBuffers[port.index].assign (maxBlockLength, 0.0f);
                break;
            case PortKind::audio:
                (port.isInput ? self->audioInputPorts : self->audioOutputPorts).push_back (port.index);
                break;
            case PortKind::other:
                // A port of unknown kind is tolerated only when connection is optional. It is then
                // connected to null.
                if (! port.optional)
                {
                    error = "port \"" + port.symbol + "\" is of a kind this host does not know";
                    return nullptr;
                }
                break;
        }
    }
    if (self->controlInputPort < 0)   // no designated control port: the first atom input takes messages
        for (const auto& port : self->desc.ports)
            if (port.kind == PortKind::atom && port.isInput)
            {
                self->controlInputPort = (int) port.index;
                break;
            }

    // Features.
    auto& f = *self->features;
    // The forge needs the map to write URIDs for sequence, object and float atoms.
    lv2_atom_forge_init (&f.forge, world.mapFeature());
    f.log.handle = nullptr;
    f.log.printf = logPrintf;
    f.log.vprintf = logVPrintf;

    // Option values live in the instance, so the pointers in the option array stay valid after
    // create returns. The minimum block is 1, and both maximum and nominal equal maxBlockLength.
    self->optMinBlock = 1;
    self->optMaxBlock = (int32_t) maxBlockLength;
    self->optNominalBlock = (int32_t) maxBlockLength;
    self->optSequenceSize = (int32_t) largestAtomBuffer;
    self->optSampleRate = (float) sampleRate;
    const auto option = [&] (const char* key, const char* type, const void* value, uint32_t size)
    {
        return LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, world.map (key), size, world.map (type), value };
    };
    f.options[0] = option (LV2_BUF_SIZE__minBlockLength, LV2_ATOM__Int, &self->optMinBlock, sizeof (int32_t));
    f.options[1] = option (LV2_BUF_SIZE__maxBlockLength, LV2_ATOM__Int, &self->optMaxBlock, sizeof (int32_t));
    f.options[2] = option (LV2_BUF_SIZE__nominalBlockLength, LV2_ATOM__Int, &self->optNominalBlock, sizeof (int32_t));
    f.options[3] = option (LV2_BUF_SIZE__sequenceSize, LV2_ATOM__Int, &self->optSequenceSize, sizeof (int32_t));
    f.options[4] = option (LV2_PARAMETERS__sampleRate, LV2_ATOM__Float, &self->optSampleRate, sizeof (float));
    // The all-zero entry ends the options array.
    f.options[5] = LV2_Options_Option { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };

    f.mapFeature = { LV2_URID__map, world.mapFeature() };
    f.unmapFeature = { LV2_URID__unmap, world.unmapFeature() };
    f.optionsFeature = { LV2_OPTIONS__options, f.options };
    // boundedBlockLength carries no data, only the promise that no block exceeds the maximum,
    // which process keeps by clamping.
    f.boundedFeature = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    f.logFeature = { LV2_LOG__log, &f.log };
    // The trailing null ends the feature list.
    f.list = { &f.mapFeature, &f.unmapFeature, &f.optionsFeature, &f.boundedFeature, &f.logFeature, nullptr };

    self->instance = lilv_plugin_instantiate (world.findPlugin (uri), sampleRate, f.list.data());
    if (self->instance == nullptr)
    {
        error = "<" + uri + "> refused to instantiate";
        return nullptr;
    }

    // Control, atom and CV ports are connected once to their fixed buffers. Audio and unknown
    // ports get null here.
    for (const auto& port : self->desc.ports)
    {
        void* data = nullptr;
        switch (port.kind)
        {
            case PortKind::control: data = &self->controlValues[port.index]; break;
            case PortKind::atom:    data = self->atomBuffers[port.index].data(); break;
            case PortKind::cv:      data = self->cvBuffers[port.index].data(); break;
            case PortKind::audio:   // connected per block
            case PortKind::other:   break;
        }
        lilv_instance_connect_port (self->instance, port.index, data);
    }

    // Activated before returning, so a returned instance is ready to process; the destructor
    // deactivates it.
    lilv_instance_activate (self->instance);
    return self;
}

Instance::~Instance()
{
    // An instance that failed to instantiate is null and is neither deactivated nor freed.
    if (instance != nullptr)
    {
        lilv_instance_deactivate (instance);
        lilv_instance_free (instance);
    }
}

// Symbol and URI matches across all parameters win before any label match. A parameter labelled
// "gain" therefore loses to one whose symbol is "gain".
const ParameterInfo* Instance::findParameter (const std::string& name) const
{
    for (const auto& p : desc.parameters)
        if (p.symbol == name || p.uri == name)
            return &p;
    for (const auto& p : desc.parameters)
        if (p.label == name)
            return &p;
    return nullptr;
}

// Searches only control ports of the given direction, and returns −1 when none has the symbol.
int Instance::findPort (const std::string& symbol, bool input) const
{
    for (const auto& port : desc.ports)
        if (port.kind == PortKind::control && port.isInput == input && port.symbol == symbol)
            return (int) port.index;
    return -1;
}

// A matching patch parameter is queued as a message when an atom input exists to carry it.
// Otherwise an input control port with that symbol is written directly and takes effect at the
// next run. Returns false if neither matches.
bool Instance::set (const std::string& name, float value)
{
    if (const auto* parameter = findParameter (name); parameter != nullptr && controlInputPort >= 0)
    {
        // The queue lock lets set run while process runs on another thread.
        const std::lock_guard<std::mutex> lock (pendingLock);
        pending.push_back ({ world.map (parameter->uri.c_str()), value });
        return true;
    }
    if (const int port = findPort (name, true); port >= 0)
    {
        controlValues[(size_t) port] = value;
        return true;
    }
    return false;
}

// Sets the first input control port designated lv2:freeWheeling to 1 or 0, and returns false when
// the plug-in has none.
bool Instance::setFreeWheeling (bool on)
{
    for (const auto& port : desc.ports)
    {
        if (port.kind == PortKind::control && port.isInput && port.designation == LV2_CORE__freeWheeling)
        {
            controlValues[port.index] = on ? 1.0f : 0.0f;
            return true;
        }
    }
    return false;
}

// Rebuilds the sequence from scratch each block. It is an empty sequence, or, for the control
// input, one patch:Set object per queued message, all at frame 0 and in queue order.
void Instance::writeInputSequence (AtomBuffer& buffer, bool withMessages)
{
    auto& forge = features->forge;
    // The forge writes into the port buffer and is bounded by its capacity.
    lv2_atom_forge_set_buffer (&forge, static_cast<uint8_t*> (buffer.data()), buffer.capacity());
    LV2_Atom_Forge_Frame sequence;
    lv2_atom_forge_sequence_head (&forge, &sequence, 0);
    if (withMessages)
    {
        const std::lock_guard<std::mutex> lock (pendingLock);
        for (const auto& message : pending)
        {
            lv2_atom_forge_frame_time (&forge, 0);
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_object (&forge, &object, 0, urids.patchSet);
            lv2_atom_forge_key (&forge, urids.patchProperty);
            lv2_atom_forge_urid (&forge, message.property);
            lv2_atom_forge_key (&forge, urids.patchValue);
            lv2_atom_forge_float (&forge, message.value);
            lv2_atom_forge_pop (&forge, &object);
        }
    }
    lv2_atom_forge_pop (&forge, &sequence);
}

void Instance::readOutputSequence (AtomBuffer& buffer)
{
    const auto* sequence = static_cast<const LV2_Atom_Sequence*> (buffer.data());
    // A sequence is walked only if its type is Sequence and its stated size fits the buffer. If
    // the plug-in wrote nothing, the Chunk header set in process fails the type test and the
    // buffer is skipped.
    if (sequence->atom.type != urids.atomSequence || sequence->atom.size + sizeof (LV2_Atom) > buffer.capacity())
        return;

    LV2_ATOM_SEQUENCE_FOREACH (sequence, event)
    {
        if (event->body.type != urids.atomObject)
            continue;
        const auto* object = reinterpret_cast<const LV2_Atom_Object*> (&event->body);
        if (object->body.otype != urids.patchSet)
            continue;
        const LV2_Atom* property = nullptr;
        const LV2_Atom* value = nullptr;
        // Only patch:Set objects whose property is a URID and that carry a value are used.
        lv2_atom_object_get (object, urids.patchProperty, &property, urids.patchValue, &value, 0);
        if (property == nullptr || value == nullptr || property->type != urids.atomURID)
            continue;
        const auto key = reinterpret_cast<const LV2_Atom_URID*> (property)->body;
        // Float, Double, Int, Bool and Long values are stored as float under the property's URID,
        // and Bool shares Int's body layout. A later event in the same block overwrites an earlier
        // one, and other value types are ignored.
        if (value->type == urids.atomFloat)
            reported[key] = reinterpret_cast<const LV2_Atom_Float*> (value)->body;
        else if (value->type == urids.atomDouble)
            reported[key] = (float) reinterpret_cast<const LV2_Atom_Double*> (value)->body;
        else if (value->type == urids.atomInt || value->type == urids.atomBool)
            reported[key] = (float) reinterpret_cast<const LV2_Atom_Int*> (value)->body;
        else if (value->type == urids.atomLong)
            reported[key] = (float) reinterpret_cast<const LV2_Atom_Long*> (value)->body;
    }
}

// inputs and outputs need one pointer per audio input and output port, in port order, each holding
// at least numSamples floats.
void Instance::process (const float* const* inputs, float* const* outputs, uint32_t numSamples)
{
    // Longer blocks are cut to the maximum given at creation, and only that many samples are
    // processed.
    numSamples = std::min (numSamples, maxBlock);

    // Audio ports are reconnected every block because the caller's buffers may differ from call to
    // call.
    for (size_t i = 0; i < audioInputPorts.size(); ++i)
        lilv_instance_connect_port (instance, audioInputPorts[i], const_cast<float*> (inputs[i]));
    for (size_t i = 0; i < audioOutputPorts.size(); ++i)
        lilv_instance_connect_port (instance, audioOutputPorts[i], outputs[i]);

    for (const auto& port : desc.ports)
    {
        if (port.kind != PortKind::atom)
            continue;
        auto& buffer = atomBuffers[port.index];
        if (port.isInput)
        {
            writeInputSequence (buffer, (int) port.index == controlInputPort);
        }
        else
        {
            // Each output atom buffer is reset to a Chunk whose size is the space available, which
            // tells the plug-in how much it may write.
            auto* atom = static_cast<LV2_Atom*> (buffer.data());
            atom->type = urids.atomChunk;
            atom->size = buffer.capacity() - (uint32_t) sizeof (LV2_Atom);
        }
    }
    {
        // By now the queued messages have been written into the control input, so clearing the
        // queue sends each message once.
        const std::lock_guard<std::mutex> lock (pendingLock);
        pending.clear();
    }

    // When runWrapper is set, it is given a function that runs the plug-in, and calling that
    // function is its job.
    if (runWrapper)
        runWrapper ([this, numSamples] { lilv_instance_run (instance, numSamples); });
    else
        lilv_instance_run (instance, numSamples);

    // Outputs are read after run, so reportedParameter sees this block's values.
    for (const auto& port : desc.ports)
        if (port.kind == PortKind::atom && ! port.isInput)
            readOutputSequence (atomBuffers[port.index]);
}

namespace
{
// Null when the plug-in offers no state interface.
const LV2_State_Interface* stateInterfaceOf (LilvInstance* instance)
{
    return static_cast<const LV2_State_Interface*> (lilv_instance_get_extension_data (instance, LV2_STATE__interface));
}
} // namespace

// Keeps each stored property with its key and type as URI strings, via unmap, plus a copy of its
// bytes, so the result does not depend on URID numbers. A plug-in without a state interface yields
// an empty list.
std::vector<StateProperty> Instance::saveState()
{
    struct Saving
    {
        World& world;
        std::vector<StateProperty> properties;
    } saving { world, {} };

    const auto store = [] (LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type,
                           uint32_t flags) -> LV2_State_Status
    {
        auto& s = *static_cast<Saving*> (handle);
        const auto* bytes = static_cast<const uint8_t*> (value);
        s.properties.push_back ({ s.world.unmap (key), s.world.unmap (type), { bytes, bytes + size }, flags });
        return LV2_STATE_SUCCESS;
    };

    // The flags tell the plug-in its values may be stored as plain, portable data.
    if (const auto* state = stateInterfaceOf (instance))
        state->save (lilv_instance_get_handle (instance), store, &saving, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                     features->list.data());
    return saving.properties;
}

LV2_State_Status Instance::restoreState (const std::vector<StateProperty>& properties)
{
    struct Restoring
    {
        World& world;
        const std::vector<StateProperty>& properties;
    } restoring { world, properties };

    // Searches the list linearly, mapping each stored key string and comparing URIDs, and the
    // first match wins. Its type is mapped back into this World, and a key not found returns null.
    const auto retrieve = [] (LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void*
    {
        auto& r = *static_cast<Restoring*> (handle);
        for (const auto& p : r.properties)
        {
            if (r.world.map (p.key.c_str()) != key)
                continue;
            *size = p.value.size();
            *type = r.world.map (p.type.c_str());
            *flags = p.flags;
            return p.value.data();
        }
        return nullptr;
    };

    const auto* state = stateInterfaceOf (instance);
    // Without a state interface the result is LV2_STATE_ERR_NO_FEATURE.
    return state != nullptr ? state->restore (lilv_instance_get_handle (instance), retrieve, &restoring, 0, features->list.data())
                            : LV2_STATE_ERR_NO_FEATURE;
}

bool Instance::loadState (const std::string& path, std::string& error)
{
    struct stat info {};
    // A directory path is treated as a state bundle, so "preset" becomes "preset/state.ttl"; any
    // other path is read as the state file itself.
    const auto isFolder = ::stat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode);
    const auto file = isFolder ? path + "/state.ttl" : path;

    // Parsing uses the World's map, so the state's URIs resolve to the same URIDs the plug-in
    // already received.
    LilvState* state = lilv_state_new_from_file (world.get(), world.mapFeature(), nullptr, file.c_str());
    if (state == nullptr)
    {
        error = "lilv could not read a state from " + file;
        return false;
    }
    lilv_state_restore (state, instance, nullptr, nullptr, 0, features->list.data());
    lilv_state_free (state);
    return true;
}

// Returns the value the plug-in last wrote to the first latency-reporting port, or −1 when no port
// reports latency.
float Instance::latency() const noexcept
{
    for (const auto& port : desc.ports)
        if (port.reportsLatency)
            return controlValues[port.index];
    return -1.0f;
}

float Instance::outputControl (const std::string& symbol) const noexcept
{
    // NaN when no output control port has the symbol.
    const int port = findPort (symbol, false);
    return port >= 0 ? controlValues[(size_t) port] : std::numeric_limits<float>::quiet_NaN();
}

// NaN when the name matches no parameter or the plug-in has not reported it yet. Reported values
// persist across blocks until replaced.
float Instance::reportedParameter (const std::string& name) const
{
    if (const auto* parameter = findParameter (name))
    {
        const auto it = reported.find (world.map (parameter->uri.c_str()));
        if (it != reported.end())
            return it->second;
    }
    return std::numeric_limits<float>::quiet_NaN();
}
} // namespace qvn::lv2host
