// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A small LV2 host on lilv: enough to load a plug-in, read what its RDF data says about its
// parameters, instantiate it with the features plug-ins commonly require, set parameters (patch:Set
// messages for patch parameters, plain values for control ports) and run audio through it.

#include <lilv/lilv.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qvn::lv2host
{
// A patch parameter (lv2:Parameter listed as patch:writable), as the plug-in's data describes it.
struct ParameterInfo
{
    std::string uri;
    std::string symbol;      // the part of the URI after the last ':', '#' or '/'
    std::string label;       // rdfs:label
    std::string range;       // rdfs:range, e.g. atom:Float
    float minimum = 0.0f, maximum = 1.0f, defaultValue = 0.0f;
    bool toggled = false;
};

enum class PortKind { audio, control, atom, cv, other };

struct PortInfo
{
    uint32_t index = 0;
    std::string symbol, name;
    PortKind kind = PortKind::other;
    bool isInput = false;
    bool optional = false;         // lv2:connectionOptional
    bool reportsLatency = false;
    std::string designation;       // lv2:designation, full URI or empty
    float minimum = 0.0f, maximum = 1.0f, defaultValue = 0.0f;
    uint32_t minimumBufferSize = 0; // rsz:minimumSize for atom ports
};

struct PluginDescription
{
    std::string uri, name, bundleUri, binaryUri;
    std::vector<ParameterInfo> parameters;   // in the order the plug-in's files declare them
    std::vector<PortInfo> ports;             // in port index order
    std::vector<std::string> requiredFeatures;
    int numAudioInputs = 0, numAudioOutputs = 0;
};

// The lilv world plus the URID map shared by every instance created from it.
class World
{
public:
    // lv2Path: a colon-separated search path; empty means LV2_PATH or lilv's default path.
    // bundles: bundle directories loaded before the search path, so their plug-ins win over
    // copies of the same URI found on the path.
    explicit World (const std::string& lv2Path = {}, const std::vector<std::string>& bundles = {});
    ~World();

    World (const World&) = delete;
    World& operator= (const World&) = delete;

    std::vector<std::string> pluginUris() const;
    const LilvPlugin* findPlugin (const std::string& uri) const;

    // Reads the plug-in's description; false (and a message in error) if the URI is unknown.
    bool describe (const std::string& uri, PluginDescription& out, std::string& error) const;

    LV2_URID map (const char* uri);
    const char* unmap (LV2_URID urid);

    LilvWorld* get() const noexcept { return world; }
    LV2_URID_Map* mapFeature() noexcept { return &mapData; }
    LV2_URID_Unmap* unmapFeature() noexcept { return &unmapData; }

private:
    LilvWorld* world = nullptr;
    std::mutex uridLock;
    std::unordered_map<std::string, LV2_URID> uris;
    std::vector<std::unique_ptr<std::string>> uridStrings;   // index urid - 1; stable c_str()
    LV2_URID_Map mapData {};
    LV2_URID_Unmap unmapData {};
};

// One property of a plug-in's saved state, as the state interface stores and retrieves it.
struct StateProperty
{
    std::string key, type;     // URIs
    std::vector<uint8_t> value;
    uint32_t flags = 0;

    bool operator== (const StateProperty& o) const { return key == o.key && type == o.type && value == o.value; }
};

// One running instance. Use it from one thread, except set(), which another thread (a UI's) may
// call while this one processes.
class Instance
{
public:
    static std::unique_ptr<Instance> create (World& world, const std::string& uri, double sampleRate,
                                             uint32_t maxBlockLength, std::string& error);
    ~Instance();

    Instance (const Instance&) = delete;
    Instance& operator= (const Instance&) = delete;

    const PluginDescription& description() const noexcept { return desc; }

    // Sets a patch parameter (by symbol, label or URI; sent as a patch:Set message with the next
    // block) or an input control port (by symbol; takes effect with the next block).
    // False if no parameter or port has that name.
    bool set (const std::string& name, float value);

    // Sets the input control port designated lv2:freeWheeling, as a host does while it renders
    // offline (not bound to real time). False if the plug-in has no such port.
    bool setFreeWheeling (bool on);

    // The plug-in's state, saved through its state interface (empty without one).
    std::vector<StateProperty> saveState();
    // Hands the properties to the plug-in's restore and returns its answer (LV2_STATE_ERR_NO_FEATURE
    // without a state interface).
    LV2_State_Status restoreState (const std::vector<StateProperty>&);
    // Loads a saved state as jalv -l does (a folder with its state.ttl, or a state file) and restores
    // it with lilv. False (and a message) if lilv could not read it.
    bool loadState (const std::string& path, std::string& error);

    // Wraps every call of the plug-in's run (the call alone, without this host's work around it),
    // e.g. to watch what the plug-in does on the audio thread.
    using RunWrapper = std::function<void (const std::function<void()>& run)>;
    void wrapRuns (RunWrapper wrapper) { runWrapper = std::move (wrapper); }

    // Processes numSamples (≤ maxBlockLength) samples. Inputs and outputs hold one pointer per
    // audio port of the plug-in, in port order.
    void process (const float* const* inputs, float* const* outputs, uint32_t numSamples);

    // The value of the output control port that reports latency, or -1 if there is none.
    float latency() const noexcept;
    // The last value of an output control port by symbol, or NaN.
    float outputControl (const std::string& symbol) const noexcept;
    // The last value the plug-in reported for a patch parameter on its output atom port (NaN if it
    // never did).
    float reportedParameter (const std::string& name) const;

    uint32_t maxBlockLength() const noexcept { return maxBlock; }
    double sampleRate() const noexcept { return rate; }
    // What a UI host needs: the world, the plug-in's handle (instance-access) and its control input.
    World& getWorld() noexcept { return world; }
    LilvInstance* lilvInstance() const noexcept { return instance; }
    int controlInputPortIndex() const noexcept { return controlInputPort; }

private:
    Instance (World&, double sampleRate, uint32_t maxBlockLength);

    struct AtomBuffer
    {
        std::vector<uint64_t> storage;   // 8-byte aligned, as atoms require
        uint32_t capacity() const noexcept { return (uint32_t) (storage.size() * sizeof (uint64_t)); }
        void* data() noexcept { return storage.data(); }
    };

    const ParameterInfo* findParameter (const std::string& name) const;
    int findPort (const std::string& symbol, bool input) const;
    void writeInputSequence (AtomBuffer& buffer, bool withMessages);
    void readOutputSequence (AtomBuffer& buffer);

    World& world;
    double rate;
    uint32_t maxBlock;
    PluginDescription desc;
    LilvInstance* instance = nullptr;

    std::vector<float> controlValues;        // one per port (only control ports use theirs)
    std::vector<AtomBuffer> atomBuffers;     // one per port (only atom ports use theirs)
    std::vector<std::vector<float>> cvBuffers;
    int controlInputPort = -1;               // atom input that takes patch messages
    std::vector<uint32_t> audioInputPorts, audioOutputPorts;

    struct PendingSet { LV2_URID property; float value; };
    std::mutex pendingLock;
    std::vector<PendingSet> pending;
    RunWrapper runWrapper;
    std::unordered_map<LV2_URID, float> reported;

    // Feature data; must live as long as the instance.
    int32_t optMinBlock = 0, optMaxBlock = 0, optNominalBlock = 0, optSequenceSize = 0;
    float optSampleRate = 0.0f;
    struct Features;
    std::unique_ptr<Features> features;

    struct Urids
    {
        LV2_URID atomSequence, atomObject, atomFloat, atomDouble, atomInt, atomLong, atomBool,
                 atomURID, atomChunk, patchSet, patchProperty, patchValue;
    } urids {};
};

// The symbol of a parameter URI: the part after the last ':', '#' or '/'.
std::string symbolOf (const std::string& uri);
} // namespace qvn::lv2host
