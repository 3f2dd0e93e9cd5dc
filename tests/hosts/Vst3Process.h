// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The audio side of a minimal VST3 host: IAudioProcessor::process called directly, with a process
// context, audio buffers and parameter change lists that this host prepared beforehand and fills
// without allocating. The plug-in is loaded and set up (setupProcessing, setActive, setProcessing)
// by the framework's hosting; only the process calls bypass it, so that what is measured around
// them is the plug-in's work alone.
//
// Include after the framework's VST3 headers (juce_VST3Headers.h, headers only).

#include <array>
#include <vector>

// The SDK's interfaces have no virtual destructors: objects are released through release(), never
// deleted through an interface pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace qvn::test
{
// A parameter change list of fixed capacity: one queue per parameter, a few points per queue.
class Vst3ParameterChanges final : public Steinberg::Vst::IParameterChanges
{
public:
    void clear() noexcept { used = 0; }

    void add (Steinberg::Vst::ParamID id, Steinberg::int32 offset, double value) noexcept
    {
        Steinberg::int32 index = 0, point = 0;
        if (auto* queue = addParameterData (id, index))
            queue->addPoint (offset, value, point);
    }

    Steinberg::int32 PLUGIN_API getParameterCount() override { return used; }
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData (Steinberg::int32 index) override
    {
        return index >= 0 && index < used ? &queues[(size_t) index] : nullptr;
    }

    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData (const Steinberg::Vst::ParamID& id, Steinberg::int32& index) override
    {
        for (Steinberg::int32 i = 0; i < used; ++i)
            if (queues[(size_t) i].id == id)
                return &queues[(size_t) (index = i)];
        if (used == (Steinberg::int32) queues.size())
            return nullptr;
        auto& queue = queues[(size_t) (index = used++)];
        queue.id = id;
        queue.count = 0;
        return &queue;
    }

    Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID, void** obj) override
    {
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    struct Queue final : Steinberg::Vst::IParamValueQueue
    {
        Steinberg::Vst::ParamID id = 0;
        Steinberg::int32 count = 0;
        std::array<std::pair<Steinberg::int32, double>, 8> points {};

        Steinberg::Vst::ParamID PLUGIN_API getParameterId() override { return id; }
        Steinberg::int32 PLUGIN_API getPointCount() override { return count; }
        Steinberg::tresult PLUGIN_API getPoint (Steinberg::int32 index, Steinberg::int32& offset, Steinberg::Vst::ParamValue& value) override
        {
            if (index < 0 || index >= count)
                return Steinberg::kResultFalse;
            offset = points[(size_t) index].first;
            value = points[(size_t) index].second;
            return Steinberg::kResultTrue;
        }
        Steinberg::tresult PLUGIN_API addPoint (Steinberg::int32 offset, Steinberg::Vst::ParamValue value, Steinberg::int32& index) override
        {
            if (count == (Steinberg::int32) points.size())
                return Steinberg::kResultFalse;
            points[(size_t) (index = count++)] = { offset, value };
            return Steinberg::kResultTrue;
        }
        Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID, void** obj) override
        {
            *obj = nullptr;
            return Steinberg::kNoInterface;
        }
        Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
        Steinberg::uint32 PLUGIN_API release() override { return 1; }
    };

    std::array<Queue, 32> queues;
    Steinberg::int32 used = 0;
};

// One stereo bus in and out, 32-bit float, blocks of up to maxBlock samples.
class Vst3Process
{
public:
    Vst3Process (Steinberg::Vst::IAudioProcessor& p, double sampleRate, int maxBlock)
        : processor (p), storage (4, std::vector<float> ((size_t) maxBlock))
    {
        for (size_t c = 0; c < 2; ++c)
        {
            inputChannels[c] = storage[c].data();
            outputChannels[c] = storage[2 + c].data();
        }
        inputBus.numChannels = outputBus.numChannels = 2;
        inputBus.channelBuffers32 = inputChannels.data();
        outputBus.channelBuffers32 = outputChannels.data();
        context.sampleRate = sampleRate;
        context.tempo = 120.0;
        context.state = Steinberg::Vst::ProcessContext::kPlaying | Steinberg::Vst::ProcessContext::kTempoValid;
        data.symbolicSampleSize = Steinberg::Vst::kSample32;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &inputBus;
        data.outputs = &outputBus;
        data.processContext = &context;
        data.inputParameterChanges = &inputChanges;
        data.outputParameterChanges = &outputChanges;
    }

    // Changes the next block hands the plug-in.
    Vst3ParameterChanges& changes() noexcept { return inputChanges; }
    float* input (size_t channel) noexcept { return inputChannels[channel]; }

    // Everything a host does around the call, then callAround (process), where process is the call
    // of IAudioProcessor::process alone.
    template <typename Around>
    Steinberg::tresult run (int numSamples, bool offline, Around&& callAround)
    {
        data.numSamples = numSamples;
        data.processMode = offline ? Steinberg::Vst::kOffline : Steinberg::Vst::kRealtime;
        outputChanges.clear();
        Steinberg::tresult result = Steinberg::kResultFalse;
        callAround ([&] { result = processor.process (data); });
        context.projectTimeSamples += numSamples;
        inputChanges.clear();
        return result;
    }

private:
    Steinberg::Vst::IAudioProcessor& processor;
    std::vector<std::vector<float>> storage;
    std::array<float*, 2> inputChannels {}, outputChannels {};
    Steinberg::Vst::AudioBusBuffers inputBus {}, outputBus {};
    Steinberg::Vst::ProcessContext context {};
    Vst3ParameterChanges inputChanges, outputChanges;
    Steinberg::Vst::ProcessData data {};
};
} // namespace qvn::test

#pragma GCC diagnostic pop
