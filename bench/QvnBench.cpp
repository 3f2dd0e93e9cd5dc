// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Speed of the designer and the audio path, and the plain-code lower bounds they are held against.
// Figures only; nothing here asserts a time. Run the whole suite with a Release build:
//   qvn_bench [--with-contention] [--benchmark_filter=...]
// "per_sample_ch" is the time per sample of one channel; the worst-block runs report their
// distribution in counters (µs).

#include "BenchSupport.h"

#include "design/FilterDesign.h"
#include "dsp/Fftw.h"
#include "dsp/LevelMeter.h"
#include "dsp/LinearPhaseEngine.h"
#include "design/LinearPhaseStage.h"
#include "support/TestSignals.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace
{
using Clock = std::chrono::steady_clock;

using namespace qvn;
using namespace qvn::bench;

double nanosecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::nano> (Clock::now() - start).count();
}

double percentile (const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0.0;

    const auto index = (size_t) std::floor (p * (double) (sorted.size() - 1));
    return sorted[index];
}

//==============================================================================
// The designer: one design is a coefficient set and its display snapshot.

void BM_Design_Full (benchmark::State& state)
{
    const auto rate = (double) state.range (0);

    for (auto _ : state)
    {
        const FilterCoefficientSet set (kPhon, kPhon, rate);
        const MagnitudeSnapshot snapshot (set);
        benchmark::DoNotOptimize (&set);
        benchmark::DoNotOptimize (&snapshot);
    }
}
BENCHMARK (BM_Design_Full)->ArgName ("rate")->Arg (48000)->Arg (192000)->Unit (benchmark::kMicrosecond);

// The same design as earlier versions made it, for comparison in the same run: the framework's
// single-precision sections (one allocation each) and, at the 256 display points, the product of
// the fourteen sections' getMagnitudeForFrequency.
void BM_Design_Full_FrameworkEvaluation (benchmark::State& state)
{
    using Coefficients = juce::dsp::IIR::Coefficients<float>;
    std::array<float, MagnitudeSnapshot::kNumPoints> displayDb {};

    for (auto _ : state)
    {
        const auto specs = ISO226::interpolatedBells (kPhon, ISO226::designFor (kRate));
        std::array<Coefficients::Ptr, kNumBands> sections;

        for (size_t k = 0; k < specs.size(); ++k)
            sections[k] = Coefficients::makePeakFilter (kRate, specs[k].frequencyHz, specs[k].q,
                                                        std::pow (10.0f, specs[k].gainDb / 20.0f));

        for (int i = 0; i < MagnitudeSnapshot::kNumPoints; ++i)
        {
            auto m = 1.0;

            for (const auto& section : sections)
                m *= section->getMagnitudeForFrequency (MagnitudeSnapshot::displayFrequency (i), kRate);

            displayDb[(size_t) i] = (float) (20.0 * std::log10 (m));
        }

        const auto bands = ISO226::interpolatedBells (kPhon, ISO226::designFor (kRate));
        benchmark::DoNotOptimize (displayDb.data());
        benchmark::DoNotOptimize (bands.data());
        benchmark::ClobberMemory();
    }

    // Largest gap between the two evaluations of the display curve, in dB.
    const FilterCoefficientSet set (kPhon, kPhon, kRate);
    const MagnitudeSnapshot snapshot (set);
    double worst = 0.0;

    for (size_t i = 0; i < displayDb.size(); ++i)
        worst = std::max (worst, (double) std::abs (displayDb[i] - snapshot.magnitudesDb[i]));

    state.counters["max_diff_db"] = worst;
}
BENCHMARK (BM_Design_Full_FrameworkEvaluation)->Unit (benchmark::kMicrosecond);

void BM_Design_CoefficientSet (benchmark::State& state)
{
    for (auto _ : state)
    {
        const FilterCoefficientSet set (kPhon, kPhon, kRate);
        benchmark::DoNotOptimize (&set);
    }
}
BENCHMARK (BM_Design_CoefficientSet)->Unit (benchmark::kMicrosecond);

void BM_Design_Snapshot (benchmark::State& state)
{
    const FilterCoefficientSet set (kPhon, kPhon, kRate);

    for (auto _ : state)
    {
        const MagnitudeSnapshot snapshot (set);
        benchmark::DoNotOptimize (&snapshot);
    }
}
BENCHMARK (BM_Design_Snapshot)->Unit (benchmark::kMicrosecond);

// From a parameter change on this thread to the new design published (its set and its snapshot),
// designed by the real background thread. The time also includes the listener call itself, which is reported apart, and
// is split with the designer thread's scheduler statistics into its time on a core and its time
// runnable but waiting for one. With --with-contention it is repeated with one busy ordinary
// thread per core, as on a machine that is rendering or building.

// The kernel ids of this process's threads with the given name.
std::vector<pid_t> threadsNamed (const std::string& name)
{
    std::vector<pid_t> found;
    auto* tasks = opendir ("/proc/self/task");

    if (tasks == nullptr)
        return found;

    while (auto* entry = readdir (tasks))
    {
        if (entry->d_name[0] == '.')
            continue;

        std::ifstream comm (std::string ("/proc/self/task/") + entry->d_name + "/comm");
        std::string threadName;
        std::getline (comm, threadName);

        if (threadName == name)
            found.push_back ((pid_t) std::stoi (entry->d_name));
    }

    closedir (tasks);
    return found;
}

// The first of them, or -1.
pid_t threadNamed (const std::string& name)
{
    const auto all = threadsNamed (name);
    return all.empty() ? -1 : all.front();
}

// Time a thread has run on a core and time it has waited runnable, in ns (/proc schedstat).
std::pair<double, double> schedulerTimes (pid_t thread)
{
    std::ifstream stats ("/proc/self/task/" + std::to_string (thread) + "/schedstat");
    double running = 0.0, waiting = 0.0;
    stats >> running >> waiting;
    return { running, waiting };
}

// The same summed over every thread of that name (the designer's threads, one or a pool of them).
std::pair<double, double> schedulerTimesOfAll (const std::string& name)
{
    double running = 0.0, waiting = 0.0;

    for (const auto thread : threadsNamed (name))
    {
        const auto [r, w] = schedulerTimes (thread);
        running += r;
        waiting += w;
    }

    return { running, waiting };
}

class BusyThreads
{
public:
    explicit BusyThreads (int count)
    {
        for (int i = 0; i < count; ++i)
            threads.emplace_back ([this]
            {
                long spins = 0;
                while (! stop.load (std::memory_order_relaxed))
                    benchmark::DoNotOptimize (spins++);
            });
    }

    ~BusyThreads()
    {
        stop = true;
        for (auto& t : threads)
            t.join();
    }

    BusyThreads (const BusyThreads&) = delete;
    BusyThreads& operator= (const BusyThreads&) = delete;

private:
    std::atomic<bool> stop { false };
    std::vector<std::thread> threads;
};

// The designer's thread, once it has named itself (on a busy machine a moment after it starts);
// -1, and the benchmark skipped, if it never appears.
pid_t designerThread (benchmark::State& state)
{
    auto thread = threadNamed ("QVN Background");

    for (int attempt = 0; thread < 0 && attempt < 100; ++attempt)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        thread = threadNamed ("QVN Background");
    }

    if (thread < 0)
        state.SkipWithError ("designer thread not found");

    return thread;
}

void BM_Design_ParameterToPublication (benchmark::State& state)
{
    QVNProcessor processor;
    qvn::test::setParameter (processor, "phon", kPhon);
    qvn::test::prepare (processor, kRate, 512, kChannels);

    const auto thread = designerThread (state);

    if (thread < 0)
        return;

    const BusyThreads load ((int) state.range (0));
    auto* phon = processor.parameters.getParameter ("phon");
    double worst = 0.0, worstCall = 0.0, callTotal = 0.0;
    int step = 0, over5ms = 0;
    constexpr double giveUpAfterNs = 5.0e9;
    const auto [runningBefore, waitingBefore] = schedulerTimes (thread);

    for (auto _ : state)
    {
        const auto* before = newestSnapshot (processor);
        const auto value = kPhon + (float) (++step % 2);   // 21, 20, 21, ...: always a new design

        const auto start = Clock::now();
        phon->setValueNotifyingHost (phon->convertTo0to1 (value));
        const auto call = nanosecondsSince (start);

        while (newestSnapshot (processor) == before && nanosecondsSince (start) < giveUpAfterNs)
            std::this_thread::yield();

        const auto elapsed = nanosecondsSince (start);
        state.SetIterationTime (elapsed * 1.0e-9);
        worst = std::max (worst, elapsed);
        worstCall = std::max (worstCall, call);
        callTotal += call;
        over5ms += elapsed > 5.0e6 ? 1 : 0;

        // The pass that published may still be finishing; a change landing then is the case
        // BM_Design_ChangeDuringPass measures. Here the designer is idle when the change comes.
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    const auto [runningAfter, waitingAfter] = schedulerTimes (thread);
    const auto designs = (double) state.iterations();
    state.counters["designer_run_us"] = (runningAfter - runningBefore) * 1.0e-3 / designs;
    state.counters["designer_wait_us"] = (waitingAfter - waitingBefore) * 1.0e-3 / designs;
    state.counters["max_us"] = worst * 1.0e-3;
    state.counters["over_5ms"] = over5ms;
    state.counters["call_mean_us"] = callTotal * 1.0e-3 / (double) state.iterations();
    state.counters["call_max_us"] = worstCall * 1.0e-3;
}
BENCHMARK (BM_Design_ParameterToPublication)->ArgName ("busy")->Arg (0)
    ->UseManualTime()->Unit (benchmark::kMicrosecond);


//==============================================================================
// The processor's audio path.

enum class PathMode { minimumPhase, linearPhase, bypassed };

// A processor at +20 phon (stereo unless asked), prepared, with the requested mode fully settled.
std::unique_ptr<QVNProcessor> settledProcessor (PathMode mode, int blockSize, benchmark::State& state,
                                                int channels = kChannels, double kRate = qvn::bench::kRate)
{
    auto processor = std::make_unique<QVNProcessor>();
    qvn::test::setParameter (*processor, "phon", kPhon);
    qvn::test::prepare (*processor, kRate, blockSize, channels);

    const auto silence = juce::AudioBuffer<float> (channels, (int) (0.1 * kRate));
    juce::AudioBuffer<float> scratch;

    if (mode == PathMode::linearPhase)
    {
        qvn::test::setParameter (*processor, "mode", 1.0f);
        qvn::test::prepare (*processor, kRate, blockSize, channels);
        scratch.makeCopyOf (silence);
        qvn::test::render (*processor, scratch, blockSize);
        qvn::test::prepare (*processor, kRate, blockSize, channels);

        if (! runsLinearPhase (*processor))
            state.SkipWithError ("linear phase did not become active");
    }
    else if (mode == PathMode::bypassed)
    {
        qvn::test::setParameter (*processor, "bypass", 1.0f);
        scratch.makeCopyOf (silence);
        qvn::test::render (*processor, scratch, blockSize);

        if (! bypassSettled (*processor))
            state.SkipWithError ("bypass did not settle");
    }

    return processor;
}

// Per mode, channel count and block size.
void BM_ProcessBlock (benchmark::State& state)
{
    const auto mode = (PathMode) state.range (0);
    const auto channels = (int) state.range (1);
    const auto blockSize = (int) state.range (2);
    auto processor = settledProcessor (mode, blockSize, state, channels);
    juce::MidiBuffer midi;

    runOverNoise (state, channels, blockSize, [&] (float* const* samples, int numSamples)
    {
        juce::AudioBuffer<float> block (samples, channels, numSamples);
        processor->processBlock (block, midi);
    });
}
BENCHMARK (BM_ProcessBlock)->ArgNames ({ "mode", "channels", "block" })->Apply ([] (benchmark::internal::Benchmark* b)
{
    for (const auto mode : { PathMode::minimumPhase, PathMode::linearPhase, PathMode::bypassed })
        for (const int channels : { 1, 2, 16 })
            for (const int block : { 64, 512 })
                b->Args ({ (int) mode, channels, block });
});

// One level meter, as processBlock runs two (input and output) while an editor is open.
void BM_LevelMeter (benchmark::State& state)
{
    constexpr int blockSize = 512;
    qvn::LevelMeter meter;
    meter.prepare (kRate, juce::AudioChannelSet::canonicalChannelSet (kChannels));
    meter.setActive (true);
    const auto source = qvn::test::noise (kChannels, (int) kRate, 7, 0.25f);
    int position = 0;

    for (auto _ : state)
    {
        const juce::AudioBuffer<float> block (const_cast<float* const*> (source.getArrayOfReadPointers()), kChannels, position, blockSize);
        meter.process (block);
        position = (position + blockSize) % (source.getNumSamples() - blockSize);
    }

    benchmark::DoNotOptimize (meter.read());
    state.counters["per_sample_ch"] = perSampleChannel (blockSize * kChannels);
}
BENCHMARK (BM_LevelMeter);

//==============================================================================
// The linear-phase path: the engine alone, the bare transforms it needs (its lower bound) and the
// design of its filter on the designer thread, per sample rate (the layout grows with the rate).

// The engine's lower bound: the transforms one engine block needs and nothing else, planned as the
// engine plans them. Per pair of channels a forward and an inverse complex transform of twice the
// block length; a channel alone, a real forward transform and a complex inverse one of half the
// length. Input and output stay apart, so the figures are the transforms' alone.
void BM_LinearPhaseEngine_FftFloor (benchmark::State& state)
{
    const auto layout = LinearPhaseLayout::forRate ((double) state.range (0));
    const auto channels = (int) state.range (1);
    const auto n = (size_t) layout.fftSize();
    auto time = fftw::allocate<float> (2 * n);
    auto bins = fftw::allocate<float> (2 * n);
    auto out = fftw::allocate<float> (2 * n);
    const auto pair = channels == 2;
    const auto forward = pair ? fftw::complexForward (layout.fftSize(), time.get(), bins.get())
                              : fftw::realForward (layout.fftSize(), time.get(), bins.get());
    const auto inverse = fftw::complexInverse (pair ? layout.fftSize() : layout.fftSize() / 2, bins.get(), out.get());
    const auto source = qvn::test::noise (1, (int) (2 * n), 3, 0.25f);
    std::copy (source.getReadPointer (0), source.getReadPointer (0) + 2 * n, time.get());

    for (auto _ : state)
    {
        if (pair)
            fftwf_execute_dft (forward.get(), fftw::asComplex (time.get()), fftw::asComplex (bins.get()));
        else
            fftwf_execute_dft_r2c (forward.get(), time.get(), fftw::asComplex (bins.get()));

        fftwf_execute_dft (inverse.get(), fftw::asComplex (bins.get()), fftw::asComplex (out.get()));
        benchmark::DoNotOptimize (out.get());
        benchmark::ClobberMemory();
    }

    state.counters["per_sample_ch"] = perSampleChannel (channels * layout.partitionSize);
}
BENCHMARK (BM_LinearPhaseEngine_FftFloor)->ArgNames ({ "rate", "channels" })
    ->Args ({ 48000, 2 })->Args ({ 96000, 2 })->Args ({ 192000, 2 })->Args ({ 48000, 1 });

// The engine on its own, a +20-phon filter, per host block size; its figure over the floor's for
// the same rate and channels is what the convolution costs beyond its transforms. With
// handover = 1 a new filter is handed over at every engine block, so every block runs both filters
// and the fade.
void BM_LinearPhaseEngine (benchmark::State& state)
{
    const auto rate = (double) state.range (0);
    const auto handOverEveryBlock = state.range (1) != 0;
    const auto channels = (int) state.range (2);
    const auto blockSize = (int) state.range (3);
    const FilterCoefficientSet set (kPhon, kPhon, rate);
    LinearPhaseDesigner designer;
    designer.prepare (rate);
    const auto first = designer.design (set);
    const auto second = designer.design (FilterCoefficientSet (kPhon + 1.0f, kPhon + 1.0f, rate));

    LinearPhaseEngine engine;
    engine.prepare (channels, rate);
    engine.setKernel (first.get());

    const auto source = qvn::test::noise (channels, (int) rate, 7, 0.25f);
    juce::AudioBuffer<float> block (channels, blockSize);
    int position = 0;
    bool toSecond = true;

    for (auto _ : state)
    {
        for (int c = 0; c < channels; ++c)
            block.copyFrom (c, 0, source, c, position, blockSize);

        if (handOverEveryBlock && ! engine.isHandingOver())
        {
            engine.handOver (toSecond ? second.get() : first.get());
            toSecond = ! toSecond;
        }

        engine.process (block.getArrayOfWritePointers(), channels, blockSize);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        position = (position + blockSize) % (source.getNumSamples() - blockSize);
    }

    state.counters["per_sample_ch"] = perSampleChannel (blockSize * channels);
}
BENCHMARK (BM_LinearPhaseEngine)->ArgNames ({ "rate", "handover", "channels", "block" })
    ->Args ({ 48000, 0, 2, 64 })->Args ({ 48000, 0, 2, 512 })->Args ({ 48000, 1, 2, 512 })
    ->Args ({ 96000, 0, 2, 512 })->Args ({ 192000, 0, 2, 512 })->Args ({ 48000, 0, 1, 64 })->Args ({ 48000, 0, 1, 512 });

// Designing the filter for a coefficient set (designer thread): the cascade on the design grid,
// the fit and the partition spectra; then the 256 display points of its response.
void BM_LinearPhaseDesign (benchmark::State& state)
{
    const auto rate = (double) state.range (0);
    const FilterCoefficientSet set (kPhon, kPhon, rate);
    LinearPhaseDesigner designer;
    designer.prepare (rate);

    for (auto _ : state)
    {
        auto kernel = designer.design (set);
        benchmark::DoNotOptimize (kernel.get());
    }

    // The achieved accuracy at this rate: the filter's response against the minimum-phase design
    // from 20 Hz to 20 kHz, worst over levels from −40 to +40 phon and two unlinked pairs.
    std::vector<std::pair<float, float>> pairs { { 30.0f, -30.0f }, { -30.0f, 30.0f } };

    for (float level = -40.0f; level <= 40.0f; level += 2.5f)
        pairs.emplace_back (level, level);

    double worst = 0.0;

    for (const auto& [low, high] : pairs)
    {
        const FilterCoefficientSet levelSet (low, high, rate);
        const auto kernel = designer.design (levelSet);

        for (int i = 0; i < 300; ++i)
        {
            const auto f = 20.0 * std::pow (1000.0, i / 299.0);
            worst = std::max (worst, std::abs (20.0 * std::log10 (kernel->magnitudeAt (f) / levelSet.cascadeMagnitude (f))));
        }
    }

    state.counters["max_err_db"] = worst;
}
BENCHMARK (BM_LinearPhaseDesign)->ArgName ("rate")->Arg (44100)->Arg (48000)->Arg (88200)->Arg (96000)
    ->Arg (176400)->Arg (192000)
    ->Unit (benchmark::kMillisecond);

// What the designer adds to the first linear-phase design after minimum phase: the mode's buffers
// (a stereo LinearPhaseStage), allocated, cleared and planned.
void BM_LinearPhaseStage (benchmark::State& state)
{
    const auto rate = (double) state.range (0);

    for (auto _ : state)
    {
        const LinearPhaseStage stage (2, rate);
        benchmark::DoNotOptimize (&stage);
    }
}
BENCHMARK (BM_LinearPhaseStage)->ArgName ("rate")->Arg (48000)->Arg (192000)->Unit (benchmark::kMillisecond);

void BM_LinearPhaseSnapshot (benchmark::State& state)
{
    FilterCoefficientSet set (kPhon, kPhon, kRate);
    LinearPhaseDesigner designer;
    designer.prepare (kRate);
    set.linearPhaseKernel = designer.design (set);

    for (auto _ : state)
    {
        const MagnitudeSnapshot snapshot (set);
        benchmark::DoNotOptimize (&snapshot);
    }
}
BENCHMARK (BM_LinearPhaseSnapshot)->Unit (benchmark::kMicrosecond);

// The dry path's delay in linear-phase mode (4096 samples at 48 kHz, stereo, 512-sample blocks): the
// framework's delay line sample by sample as the processor runs it, against a plain ring buffer
// copied block-wise.
void BM_DryDelay_DelayLinePerSample (benchmark::State& state)
{
    constexpr int blockSize = 512;
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::None> delay { LinearPhaseEngine::latencyFor (48000) + 16 };
    delay.prepare ({ kRate, (juce::uint32) blockSize, (juce::uint32) kChannels });
    delay.setDelay ((float) LinearPhaseEngine::latencyFor (48000));
    auto block = qvn::test::noise (kChannels, blockSize, 9, 0.25f);

    for (auto _ : state)
    {
        for (int c = 0; c < kChannels; ++c)
        {
            auto* dry = block.getWritePointer (c);

            for (int i = 0; i < blockSize; ++i)
            {
                delay.pushSample (c, dry[i]);
                dry[i] = delay.popSample (c);
            }
        }

        benchmark::DoNotOptimize (block.getReadPointer (0));
    }

    state.counters["per_sample_ch"] = perSampleChannel (blockSize * kChannels);
}
BENCHMARK (BM_DryDelay_DelayLinePerSample);

void BM_DryDelay_RingBlockCopy (benchmark::State& state)
{
    constexpr int blockSize = 512;
    const int delaySamples = LinearPhaseEngine::latencyFor (48000);
    constexpr int ringSize = 8192;   // a power of two above delay + block
    std::vector<std::vector<float>> rings ((size_t) kChannels, std::vector<float> ((size_t) ringSize, 0.0f));
    auto block = qvn::test::noise (kChannels, blockSize, 9, 0.25f);
    int writePosition = 0;

    // Copies n samples between a linear buffer and the ring at a position, in at most two pieces.
    const auto toRing = [] (float* ring, int at, const float* from, int n)
    {
        const auto first = std::min (n, ringSize - at);
        std::copy (from, from + first, ring + at);
        std::copy (from + first, from + n, ring);
    };
    const auto fromRing = [] (const float* ring, int at, float* to, int n)
    {
        const auto first = std::min (n, ringSize - at);
        std::copy (ring + at, ring + at + first, to);
        std::copy (ring, ring + (n - first), to + first);
    };

    for (auto _ : state)
    {
        const auto readPosition = (writePosition - delaySamples + ringSize) & (ringSize - 1);

        for (int c = 0; c < kChannels; ++c)
        {
            auto* ring = rings[(size_t) c].data();
            toRing (ring, writePosition, block.getReadPointer (c), blockSize);
            fromRing (ring, readPosition, block.getWritePointer (c), blockSize);
        }

        writePosition = (writePosition + blockSize) & (ringSize - 1);
        benchmark::DoNotOptimize (block.getReadPointer (0));
    }

    state.counters["per_sample_ch"] = perSampleChannel (blockSize * kChannels);
}
BENCHMARK (BM_DryDelay_RingBlockCopy);

//==============================================================================
// Worst single block at 64 samples while coefficient sets keep arriving: another thread moves
// "phon" all the time, the real designer thread designs, the loop here is the audio thread.
// Each block is also classed by what happened to this thread during it (read outside the timed
// span): "preempted", the scheduler took the core; "faulted", a page fault; "blocked", the thread
// gave the core up itself (a lock or a system call that waited), which in the audio path is a
// fault. The "clean" figures leave out all three.
// Arguments: mode; rt = 1 runs the loop at a real-time priority (SCHED_FIFO) as an audio thread
// would, if the system allows it (counter "rt" tells); automated = 1 sets "phon" on this thread
// before each block (timed with the block); busy = ordinary threads spinning meanwhile.

struct SwitchCounts
{
    long voluntary = 0, involuntary = 0, pageFaults = 0;
};

SwitchCounts threadSwitches() noexcept
{
    rusage usage {};
    getrusage (RUSAGE_THREAD, &usage);
    return { usage.ru_nvcsw, usage.ru_nivcsw, usage.ru_minflt + usage.ru_majflt };
}

class ScopedRealtimePriority
{
public:
    explicit ScopedRealtimePriority (bool wanted)
    {
        if (! wanted)
            return;

        pthread_getschedparam (pthread_self(), &oldPolicy, &oldParam);
        sched_param param {};
        param.sched_priority = 70;
        active = pthread_setschedparam (pthread_self(), SCHED_FIFO, &param) == 0;
    }

    ~ScopedRealtimePriority()
    {
        if (active)
            pthread_setschedparam (pthread_self(), oldPolicy, &oldParam);
    }

    bool isActive() const noexcept { return active; }

    ScopedRealtimePriority (const ScopedRealtimePriority&) = delete;
    ScopedRealtimePriority& operator= (const ScopedRealtimePriority&) = delete;

private:
    bool active = false;
    int oldPolicy = SCHED_OTHER;
    sched_param oldParam {};
};

void BM_WorstBlock64_WithHandOvers (benchmark::State& state)
{
    constexpr int blockSize = 64;
    const auto mode = (PathMode) state.range (0);
    auto processor = settledProcessor (mode, blockSize, state);

    const auto source = qvn::test::noise (kChannels, (int) kRate, 11, 0.25f);
    juce::AudioBuffer<float> block (kChannels, blockSize);
    juce::MidiBuffer midi;
    int position = 0;

    std::vector<double> durations, undisturbed;
    durations.reserve ((size_t) state.max_iterations);
    undisturbed.reserve ((size_t) state.max_iterations);
    double worstHandOver = 0.0;
    int handOvers = 0, preempted = 0, yielded = 0, faulted = 0, blocksSincePause = 0;
    double worstListenerCall = 0.0, handOverTotal = 0.0;
    auto* lastActive = runningSet (*processor);

    // "phon" moves all the time: from another thread (a host's editor or message thread), or, with
    // "automated", set on this thread just before each block, as a plug-in wrapper applies the
    // host's automation inside its process call (the listener then runs on the audio thread).
    const auto automatedHere = state.range (2) != 0;
    auto* phon = processor->parameters.getParameter ("phon");
    float value = kPhon;
    float direction = 0.37f;
    const auto movePhon = [&]
    {
        value += direction;
        if (value > 30.0f || value < 10.0f)
            direction = -direction;

        phon->setValueNotifyingHost (phon->convertTo0to1 (value));
    };

    std::atomic<bool> stop { false };
    std::thread mover ([&]
    {
        while (! automatedHere && ! stop.load())
        {
            movePhon();
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });

    const BusyThreads load ((int) state.range (3));
    const ScopedRealtimePriority priority (state.range (1) != 0);

    for (auto _ : state)
    {
        for (int c = 0; c < kChannels; ++c)
            block.copyFrom (c, 0, source, c, position, blockSize);

        const auto before = threadSwitches();
        const auto start = Clock::now();

        if (automatedHere)
        {
            movePhon();
            worstListenerCall = std::max (worstListenerCall, nanosecondsSince (start));
        }

        processor->processBlock (block, midi);
        const auto elapsed = nanosecondsSince (start);
        const auto after = threadSwitches();

        durations.push_back (elapsed);
        position = (position + blockSize) % (source.getNumSamples() - blockSize);

        const auto gaveUp = after.voluntary != before.voluntary;
        const auto lost = after.involuntary != before.involuntary;
        const auto faults = after.pageFaults != before.pageFaults;
        yielded += gaveUp ? 1 : 0;
        preempted += lost ? 1 : 0;
        faulted += faults ? 1 : 0;

        if (! gaveUp && ! lost && ! faults)
            undisturbed.push_back (elapsed);

        if (auto* active = runningSet (*processor); active != lastActive)
        {
            lastActive = active;
            ++handOvers;
            worstHandOver = std::max (worstHandOver, elapsed);
            handOverTotal += elapsed;
        }

        // An audio thread sleeps between callbacks; a real-time loop that never does is stopped by
        // the kernel's real-time throttling (50 ms in every second by default), which would show up
        // here as a 50-ms "block".
        if (++blocksSincePause == 8)
        {
            blocksSincePause = 0;
            std::this_thread::sleep_for (std::chrono::microseconds (50));
        }
    }

    stop = true;
    mover.join();

    std::sort (durations.begin(), durations.end());
    std::sort (undisturbed.begin(), undisturbed.end());
    state.counters["max_us"] = durations.empty() ? 0.0 : durations.back() * 1.0e-3;
    state.counters["p99.9_us"] = percentile (durations, 0.999) * 1.0e-3;
    state.counters["p50_us"] = percentile (durations, 0.5) * 1.0e-3;
    state.counters["clean_max_us"] = undisturbed.empty() ? 0.0 : undisturbed.back() * 1.0e-3;
    state.counters["clean_p99.9_us"] = percentile (undisturbed, 0.999) * 1.0e-3;
    state.counters["preempted"] = preempted;
    state.counters["blocked"] = yielded;
    state.counters["faulted"] = faulted;

    if (automatedHere)
        state.counters["listener_max_us"] = worstListenerCall * 1.0e-3;
    state.counters["handovers"] = handOvers;
    state.counters["handover_max_us"] = worstHandOver * 1.0e-3;
    state.counters["handover_mean_us"] = handOvers > 0 ? handOverTotal * 1.0e-3 / handOvers : 0.0;
    state.counters["rt"] = priority.isActive() ? 1 : 0;
}
constexpr auto kLinear = (int) PathMode::linearPhase;
constexpr auto kMinimum = (int) PathMode::minimumPhase;
BENCHMARK (BM_WorstBlock64_WithHandOvers)->ArgNames ({ "mode", "rt", "automated", "busy" })
    ->Args ({ kLinear, 0, 0, 0 })->Args ({ kLinear, 1, 0, 0 })
    ->Args ({ kMinimum, 0, 0, 0 })->Args ({ kMinimum, 1, 0, 0 })
    ->Args ({ kLinear, 1, 1, 0 })->Args ({ kMinimum, 1, 1, 0 })
    ->Unit (benchmark::kMicrosecond);

// Automation as a host plays it: 64-sample blocks paced in real time (one every 64 / rate s),
// "phon" set on this thread before every `every`-th block (the listener runs on this thread, the
// message thread), the real designer threads designing, in either mode at a given rate. Reported:
// the time from a change to the start of the first block that runs a set designed for it (p50,
// p90, max; changes that were overtaken by a later one before any design count only through that
// later one); "heard_max_ms", the worst time from any change to the first block running a set
// designed for it or for a later value (what a listener waits for); the designer threads' share of
// a core; the worst listener call and the worst block.
void BM_Automation_Paced64 (benchmark::State& state)
{
    constexpr int blockSize = 64;
    const auto every = (int) state.range (0);
    const auto mode = state.range (1) != 0 ? PathMode::linearPhase : PathMode::minimumPhase;
    const auto rate = (double) state.range (2);
    auto processor = settledProcessor (mode, blockSize, state, kChannels, rate);

    if (designerThread (state) < 0)
        return;

    const auto source = qvn::test::noise (kChannels, (int) rate, 13, 0.25f);
    juce::AudioBuffer<float> block (kChannels, blockSize);
    juce::MidiBuffer midi;
    auto* phon = processor->parameters.getParameter ("phon");

    // Each value set, in hundredths of a phon, with the time it was set. Values repeat only after
    // 400 changes, long after any design for the earlier one has arrived.
    std::vector<Clock::time_point> setAt (8001);
    std::vector<double> latencies, blockTimes;
    latencies.reserve ((size_t) state.max_iterations);
    blockTimes.reserve ((size_t) state.max_iterations);
    double worstListener = 0.0, worstHeard = 0.0;
    auto* lastActive = runningSet (*processor);
    // When each change not yet heard was made, oldest first.
    std::deque<Clock::time_point> unheard;
    int step = 0, position = 0;
    const auto period = std::chrono::nanoseconds ((long long) (1.0e9 * blockSize / rate));
    auto deadline = Clock::now();
    const auto [runningBefore, waitingBefore] = schedulerTimesOfAll ("QVN Background");
    const auto wallStart = Clock::now();

    for (auto _ : state)
    {
        deadline += period;
        std::this_thread::sleep_until (deadline);

        for (int c = 0; c < kChannels; ++c)
            block.copyFrom (c, 0, source, c, position, blockSize);
        position = (position + blockSize) % (source.getNumSamples() - blockSize);

        const auto start = Clock::now();

        if (step++ % every == 0)
        {
            const auto hundredths = 1000 + 5 * (step / every % 400);   // 10.00, 10.05, ... phon
            phon->setValueNotifyingHost (phon->convertTo0to1 ((float) hundredths / 100.0f));
            setAt[(size_t) hundredths] = start;
            worstListener = std::max (worstListener, nanosecondsSince (start));
            unheard.push_back (start);
        }

        processor->processBlock (block, midi);
        blockTimes.push_back (nanosecondsSince (start));

        if (auto* active = runningSet (*processor); active != lastActive)
        {
            lastActive = active;
            const auto hundredths = (size_t) std::lround (active->lowPhon * 100.0f);

            if (hundredths < setAt.size() && setAt[hundredths] != Clock::time_point {})
            {
                const auto valueSetAt = setAt[hundredths];
                latencies.push_back (std::chrono::duration<double, std::nano> (start - valueSetAt).count());

                // Every change up to this value is heard from now on.
                if (! unheard.empty() && unheard.front() <= valueSetAt)
                    worstHeard = std::max (worstHeard, std::chrono::duration<double, std::nano> (start - unheard.front()).count());

                while (! unheard.empty() && unheard.front() <= valueSetAt)
                    unheard.pop_front();
            }
        }
    }

    const auto wall = nanosecondsSince (wallStart);
    const auto [runningAfter, waitingAfter] = schedulerTimesOfAll ("QVN Background");
    std::sort (latencies.begin(), latencies.end());
    std::sort (blockTimes.begin(), blockTimes.end());
    state.counters["change_to_audio_p50_ms"] = percentile (latencies, 0.5) * 1.0e-6;
    state.counters["change_to_audio_p90_ms"] = percentile (latencies, 0.9) * 1.0e-6;
    state.counters["change_to_audio_max_ms"] = latencies.empty() ? 0.0 : latencies.back() * 1.0e-6;
    state.counters["heard_max_ms"] = worstHeard * 1.0e-6;
    state.counters["handovers"] = (double) latencies.size();
    state.counters["designer_core_pct"] = 100.0 * (runningAfter - runningBefore) / wall;
    state.counters["designer_wait_pct"] = 100.0 * (waitingAfter - waitingBefore) / wall;
    state.counters["listener_max_us"] = worstListener * 1.0e-3;
    state.counters["block_p99.9_us"] = percentile (blockTimes, 0.999) * 1.0e-3;
    state.counters["block_max_us"] = blockTimes.empty() ? 0.0 : blockTimes.back() * 1.0e-3;
}
// Minimum phase every block (continuous automation) and every 8th (a knob turned at about 90
// steps a second); linear phase every block at 48 and 192 kHz. Paced, so the run lasts
// --benchmark_min_time of wall time; give it a few seconds for the figures.
BENCHMARK (BM_Automation_Paced64)->ArgNames ({ "every", "linear", "rate" })
    ->Args ({ 1, 0, 48000 })->Args ({ 8, 0, 48000 })->Args ({ 1, 1, 48000 })->Args ({ 1, 1, 192000 })
    ->UseRealTime()->Unit (benchmark::kMicrosecond);

// A change that arrives while the designer is busy with the previous one, as during a knob drag:
// "phon" to A, then after `delay_us` (about when A's pass is under way) to B; the time is from B
// to the newest snapshot (published with its set) showing B. A wake-up that lands during a pass
// must not wait for the designer's 50-ms period.
void BM_Design_ChangeDuringPass (benchmark::State& state)
{
    QVNProcessor processor;
    qvn::test::setParameter (processor, "phon", kPhon);
    qvn::test::prepare (processor, kRate, 512, kChannels);

    auto* phon = processor.parameters.getParameter ("phon");
    const auto* phonValue = processor.parameters.getRawParameterValue ("phon");
    const auto delay = std::chrono::microseconds (state.range (0));
    const auto set = [phon] (float v) { phon->setValueNotifyingHost (phon->convertTo0to1 (v)); };
    constexpr double giveUpAfterNs = 1.0e9;
    double worst = 0.0;
    int over5ms = 0, step = 0, overlapped = 0;

    for (auto _ : state)
    {
        const auto a = kPhon + (float) (step % 10) * 0.5f + 0.25f;
        ++step;

        set (a);
        const auto levelA = phonValue->load();
        std::this_thread::sleep_for (delay);
        overlapped += designBegunLow (processor) == levelA ? 1 : 0;

        const auto start = Clock::now();
        set (a + 0.1f);
        const auto levelB = phonValue->load();

        // Done when the newest snapshot (published together with the set) shows level B.
        const auto expectedGain = ISO226::interpolatedBells (levelB, ISO226::designFor (kRate))[0].gainDb;

        while (newestFirstBandGain (processor) != expectedGain && nanosecondsSince (start) < giveUpAfterNs)
            std::this_thread::yield();

        const auto elapsed = nanosecondsSince (start);
        state.SetIterationTime (elapsed * 1.0e-9);
        worst = std::max (worst, elapsed);
        over5ms += elapsed > 5.0e6 ? 1 : 0;

        // Let the designer go idle before the next pair.
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    state.counters["max_us"] = worst * 1.0e-3;
    state.counters["over_5ms"] = over5ms;
    state.counters["a_pass_started"] = overlapped;
}
BENCHMARK (BM_Design_ChangeDuringPass)->ArgName ("delay_us")->Arg (300)->Arg (1000)
    ->UseManualTime()->Unit (benchmark::kMicrosecond);

void registerContentionBenchmarks()
{
    const auto cores = (int) std::max (1u, std::thread::hardware_concurrency());

    benchmark::RegisterBenchmark ("BM_Design_ParameterToPublication", BM_Design_ParameterToPublication)
        ->ArgName ("busy")->Arg (cores)->Iterations (20)->UseManualTime()->Unit (benchmark::kMicrosecond);

    benchmark::RegisterBenchmark ("BM_WorstBlock64_WithHandOvers", BM_WorstBlock64_WithHandOvers)
        ->ArgNames ({ "mode", "rt", "automated", "busy" })
        ->Args ({ kLinear, 1, 0, cores })->Args ({ kLinear, 1, 1, cores })
        ->Unit (benchmark::kMicrosecond);
}
} // namespace

// The processor needs the framework's message manager (parameter notifications, async updates).
// --with-contention adds the designer-latency runs with every core kept busy (several seconds).
int main (int argc, char** argv)
{
    std::vector<char*> args (argv, argv + argc);
    const auto contention = std::find_if (args.begin(), args.end(), [] (const char* a)
                                          { return std::string_view (a) == "--with-contention"; });

    if (contention != args.end())
    {
        args.erase (contention);
        registerContentionBenchmarks();
    }


    argc = (int) args.size();
    args.push_back (nullptr);
    argv = args.data();
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    const juce::ScopedJuceInitialiser_GUI framework;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
