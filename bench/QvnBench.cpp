// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// Speed of the designer and the audio path, and the plain-code lower bounds they are held against.
// Figures only; nothing here asserts a time. Run the whole suite with a Release build:
//   qvn_bench [--with-contention] [--benchmark_filter=...]
// "per_sample_ch" is the time per sample of one channel; the worst-block runs report their
// distribution in counters (µs).

#include "support/ProcessorProbe.h"
#include "support/TestSignals.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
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

constexpr double kRate = 48000.0;
constexpr float kPhon = 20.0f;
constexpr int kChannels = 2;
constexpr int kNumBands = ISO226::kNumBands;

double nanosecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::nano> (Clock::now() - start).count();
}

// Time per processed sample of one channel, printed by the library with an SI prefix ("21.3n").
benchmark::Counter perSampleChannel (double samplesTimesChannels)
{
    return benchmark::Counter (samplesTimesChannels,
                               benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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
// single-precision sections (one allocation each) and, for the 2049 bins and the 256 display
// points, the product of the fourteen sections' getMagnitudeForFrequency.
void BM_Design_Full_FrameworkEvaluation (benchmark::State& state)
{
    using Coefficients = juce::dsp::IIR::Coefficients<float>;
    std::array<float, FilterCoefficientSet::kNumBins> bins {};
    std::array<float, MagnitudeSnapshot::kNumPoints> displayDb {};

    for (auto _ : state)
    {
        const auto specs = ISO226::interpolatedBells (kPhon, ISO226::designFor (kRate));
        std::array<Coefficients::Ptr, kNumBands> sections;

        for (size_t k = 0; k < specs.size(); ++k)
            sections[k] = Coefficients::makePeakFilter (kRate, specs[k].frequencyHz, specs[k].q,
                                                        std::pow (10.0f, specs[k].gainDb / 20.0f));

        const auto magnitude = [&] (double f)
        {
            auto m = 1.0;
            for (const auto& section : sections)
                m *= section->getMagnitudeForFrequency (f, kRate);
            return m;
        };

        for (size_t bin = 0; bin < bins.size(); ++bin)
            bins[bin] = (float) magnitude (std::clamp ((double) bin * kRate / FilterCoefficientSet::kFftSize,
                                                       1.0, kRate / 2.0 - 1.0));

        for (int i = 0; i < MagnitudeSnapshot::kNumPoints; ++i)
            displayDb[(size_t) i] = (float) (20.0 * std::log10 (magnitude (MagnitudeSnapshot::displayFrequency (i))));

        const auto bands = ISO226::interpolatedBells (kPhon, ISO226::designFor (kRate));
        benchmark::DoNotOptimize (bins.data());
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

// From a parameter change on this thread to the new set in the pending slot, designed by the real
// background thread. The time also includes the listener call itself, which is reported apart, and
// is split with the designer thread's scheduler statistics into its time on a core and its time
// runnable but waiting for one. With --with-contention it is repeated with one busy ordinary
// thread per core, as on a machine that is rendering or building.

// The kernel id of this process's thread with the given name, or -1.
pid_t threadNamed (const std::string& name)
{
    auto* tasks = opendir ("/proc/self/task");

    if (tasks == nullptr)
        return -1;

    pid_t found = -1;

    while (auto* entry = readdir (tasks))
    {
        if (entry->d_name[0] == '.')
            continue;

        std::ifstream comm (std::string ("/proc/self/task/") + entry->d_name + "/comm");
        std::string threadName;
        std::getline (comm, threadName);

        if (threadName == name)
        {
            found = (pid_t) std::stoi (entry->d_name);
            break;
        }
    }

    closedir (tasks);
    return found;
}

// Time a thread has run on a core and time it has waited runnable, in ns (/proc schedstat).
std::pair<double, double> schedulerTimes (pid_t thread)
{
    std::ifstream stats ("/proc/self/task/" + std::to_string (thread) + "/schedstat");
    double running = 0.0, waiting = 0.0;
    stats >> running >> waiting;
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

void BM_Design_ParameterToPendingSet (benchmark::State& state)
{
    QVNProcessor processor;
    QVNProcessorProbe probe (processor);
    qvntest::setParameter (processor, "phon", kPhon);
    qvntest::prepare (processor, kRate, 512, kChannels);

    // The thread names itself once it runs, which on a busy machine may be a moment after start.
    auto designerThread = threadNamed ("QVN Background");

    for (int attempt = 0; designerThread < 0 && attempt < 100; ++attempt)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        designerThread = threadNamed ("QVN Background");
    }

    if (designerThread < 0)
    {
        state.SkipWithError ("designer thread not found");
        return;
    }

    const BusyThreads load ((int) state.range (0));
    auto* phon = processor.parameters.getParameter ("phon");
    double worst = 0.0, worstCall = 0.0, callTotal = 0.0;
    int step = 0, over5ms = 0;
    constexpr double giveUpAfterNs = 5.0e9;
    const auto [runningBefore, waitingBefore] = schedulerTimes (designerThread);

    for (auto _ : state)
    {
        auto* before = probe.pendingSet();
        const auto value = kPhon + (float) (++step % 2);   // 21, 20, 21, ...: always a new design

        const auto start = Clock::now();
        phon->setValueNotifyingHost (phon->convertTo0to1 (value));
        const auto call = nanosecondsSince (start);

        while (probe.pendingSet() == before && nanosecondsSince (start) < giveUpAfterNs)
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

    const auto [runningAfter, waitingAfter] = schedulerTimes (designerThread);
    const auto designs = (double) state.iterations();
    state.counters["designer_run_us"] = (runningAfter - runningBefore) * 1.0e-3 / designs;
    state.counters["designer_wait_us"] = (waitingAfter - waitingBefore) * 1.0e-3 / designs;
    state.counters["max_us"] = worst * 1.0e-3;
    state.counters["over_5ms"] = over5ms;
    state.counters["call_mean_us"] = callTotal * 1.0e-3 / (double) state.iterations();
    state.counters["call_max_us"] = worstCall * 1.0e-3;
}
BENCHMARK (BM_Design_ParameterToPendingSet)->ArgName ("busy")->Arg (0)
    ->UseManualTime()->Unit (benchmark::kMicrosecond);


//==============================================================================
// The processor's audio path.

enum class PathMode { minimumPhase, linearPhase, bypassed };

// A stereo processor at +20 phon, prepared, with the requested mode fully settled.
std::unique_ptr<QVNProcessor> settledProcessor (PathMode mode, int blockSize, benchmark::State& state)
{
    auto processor = std::make_unique<QVNProcessor>();
    QVNProcessorProbe probe (*processor);
    qvntest::setParameter (*processor, "phon", kPhon);
    qvntest::prepare (*processor, kRate, blockSize, kChannels);

    const auto silence = juce::AudioBuffer<float> (kChannels, (int) (0.1 * kRate));
    juce::AudioBuffer<float> scratch;

    if (mode == PathMode::linearPhase)
    {
        qvntest::setParameter (*processor, "mode", 1.0f);
        qvntest::prepare (*processor, kRate, blockSize, kChannels);
        scratch.makeCopyOf (silence);
        qvntest::render (*processor, scratch, blockSize);
        qvntest::prepare (*processor, kRate, blockSize, kChannels);

        if (probe.activeMode() != 1)
            state.SkipWithError ("linear phase did not become active");
    }
    else if (mode == PathMode::bypassed)
    {
        qvntest::setParameter (*processor, "bypass", 1.0f);
        scratch.makeCopyOf (silence);
        qvntest::render (*processor, scratch, blockSize);

        if (probe.bypassState() != 2)
            state.SkipWithError ("bypass did not settle");
    }

    return processor;
}

void BM_ProcessBlock (benchmark::State& state)
{
    constexpr int blockSize = 512;
    const auto mode = (PathMode) state.range (0);
    auto processor = settledProcessor (mode, blockSize, state);

    // One second of noise, fed block by block so the input is never the same block twice.
    const auto source = qvntest::noise (kChannels, (int) kRate, 7, 0.25f);
    juce::AudioBuffer<float> block (kChannels, blockSize);
    juce::MidiBuffer midi;
    int position = 0;

    for (auto _ : state)
    {
        for (int c = 0; c < kChannels; ++c)
            block.copyFrom (c, 0, source, c, position, blockSize);

        processor->processBlock (block, midi);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        position = (position + blockSize) % (source.getNumSamples() - blockSize);
    }

    state.counters["per_sample_ch"] = perSampleChannel (blockSize * kChannels);
}
BENCHMARK (BM_ProcessBlock)->ArgName ("mode")
    ->Arg ((int) PathMode::minimumPhase)->Arg ((int) PathMode::linearPhase)->Arg ((int) PathMode::bypassed);

// The product's cascade on its own, for the split between filtering and the rest of processBlock.
void BM_SectionCascade (benchmark::State& state)
{
    constexpr int blockSize = 512;
    const FilterCoefficientSet set (kPhon, kPhon, kRate);
    std::array<SectionCascade, kChannels> cascades;

    for (auto& cascade : cascades)
    {
        cascade.setCoefficients (set);
        cascade.reset();
    }

    const auto source = qvntest::noise (kChannels, (int) kRate, 7, 0.25f);
    juce::AudioBuffer<float> block (kChannels, blockSize);
    int position = 0;

    for (auto _ : state)
    {
        for (int c = 0; c < kChannels; ++c)
        {
            block.copyFrom (c, 0, source, c, position, blockSize);
            cascades[(size_t) c].process (block.getWritePointer (c), blockSize);
        }

        benchmark::DoNotOptimize (block.getReadPointer (0));
        position = (position + blockSize) % (source.getNumSamples() - blockSize);
    }

    state.counters["per_sample_ch"] = perSampleChannel (blockSize * kChannels);
}
BENCHMARK (BM_SectionCascade);

//==============================================================================
// Lower bound for the minimum-phase path: the same fourteen sections in plain code.

template <typename T>
struct PlainSection
{
    T b0, b1, b2, a1, a2;
};

template <typename T>
std::array<PlainSection<T>, kNumBands> plainSections (const FilterCoefficientSet& set)
{
    std::array<PlainSection<T>, kNumBands> sections {};

    for (size_t k = 0; k < sections.size(); ++k)
    {
        const auto& c = set.coefficients[k];
        sections[k] = { (T) c.b0, (T) c.b1, (T) c.b2, (T) c.a1, (T) c.a2 };
    }

    return sections;
}

// One channel, sample after sample through all sections; state in T, coefficients and state kept
// in separate arrays, copied to locals for the block so the compiler may keep what fits in registers.
template <typename T>
void plainCascadeMono (const std::array<PlainSection<T>, kNumBands>& coefficients,
                       std::array<T, 2 * kNumBands>& memory, float* samples, int numSamples) noexcept
{
    const auto c = coefficients;
    auto s = memory;

    for (int i = 0; i < numSamples; ++i)
    {
        T x = (T) samples[i];

        for (size_t k = 0; k < (size_t) kNumBands; ++k)
        {
            const T y = c[k].b0 * x + s[2 * k];
            s[2 * k] = c[k].b1 * x - c[k].a1 * y + s[2 * k + 1];
            s[2 * k + 1] = c[k].b2 * x - c[k].a2 * y;
            x = y;
        }

        samples[i] = (float) x;
    }

    memory = s;
}

// Both channels in one pass: two independent recurrences side by side, so the processor can
// overlap them (and the compiler may pair them in one vector register). Same arithmetic per channel.
template <typename T>
void plainCascadeStereo (const std::array<PlainSection<T>, kNumBands>& coefficients,
                         std::array<T, 4 * kNumBands>& memory, float* left, float* right, int numSamples) noexcept
{
    const auto c = coefficients;
    auto s = memory;

    for (int i = 0; i < numSamples; ++i)
    {
        T x0 = (T) left[i], x1 = (T) right[i];

        for (size_t k = 0; k < (size_t) kNumBands; ++k)
        {
            auto* m = &s[4 * k];
            const T y0 = c[k].b0 * x0 + m[0];
            const T y1 = c[k].b0 * x1 + m[1];
            m[0] = c[k].b1 * x0 - c[k].a1 * y0 + m[2];
            m[1] = c[k].b1 * x1 - c[k].a1 * y1 + m[3];
            m[2] = c[k].b2 * x0 - c[k].a2 * y0;
            m[3] = c[k].b2 * x1 - c[k].a2 * y1;
            x0 = y0;
            x1 = y1;
        }

        left[i] = (float) x0;
        right[i] = (float) x1;
    }

    memory = s;
}

template <typename T, bool stereoPass>
void BM_PlainCascade (benchmark::State& state)
{
    constexpr int blockSize = 512;
    const FilterCoefficientSet set (kPhon, kPhon, kRate);
    const auto coefficients = plainSections<T> (set);
    std::array<std::array<T, 2 * kNumBands>, kChannels> monoMemory {};
    std::array<T, 4 * kNumBands> stereoMemory {};

    const auto source = qvntest::noise (kChannels, (int) kRate, 7, 0.25f);
    juce::AudioBuffer<float> block (kChannels, blockSize);
    int position = 0;
    const juce::ScopedNoDenormals noDenormals;

    for (auto _ : state)
    {
        for (int c = 0; c < kChannels; ++c)
            block.copyFrom (c, 0, source, c, position, blockSize);

        if constexpr (stereoPass)
            plainCascadeStereo (coefficients, stereoMemory, block.getWritePointer (0), block.getWritePointer (1), blockSize);
        else
            for (int c = 0; c < kChannels; ++c)
                plainCascadeMono (coefficients, monoMemory[(size_t) c], block.getWritePointer (c), blockSize);

        benchmark::DoNotOptimize (block.getReadPointer (0));
        position = (position + blockSize) % (source.getNumSamples() - blockSize);
    }

    state.counters["per_sample_ch"] = perSampleChannel (blockSize * kChannels);

    // Same arithmetic, so the double variants must match the product's cascade sample for sample.
    std::array<SectionCascade, kChannels> product;
    monoMemory = {};
    stereoMemory = {};
    juce::AudioBuffer<float> expected (kChannels, blockSize);
    float difference = 0.0f;

    for (int start = 0; start < 8 * blockSize; start += blockSize)
    {
        for (int c = 0; c < kChannels; ++c)
        {
            block.copyFrom (c, 0, source, c, start, blockSize);
            expected.copyFrom (c, 0, source, c, start, blockSize);

            if (start == 0)
                product[(size_t) c].setCoefficients (set);

            product[(size_t) c].process (expected.getWritePointer (c), blockSize);
        }

        if constexpr (stereoPass)
            plainCascadeStereo (coefficients, stereoMemory, block.getWritePointer (0), block.getWritePointer (1), blockSize);
        else
            for (int c = 0; c < kChannels; ++c)
                plainCascadeMono (coefficients, monoMemory[(size_t) c], block.getWritePointer (c), blockSize);

        for (int c = 0; c < kChannels; ++c)
            for (int i = 0; i < blockSize; ++i)
                difference = std::max (difference, std::abs (block.getSample (c, i) - expected.getSample (c, i)));
    }

    state.counters["max_abs_diff"] = difference;
}
BENCHMARK_TEMPLATE (BM_PlainCascade, float, false)->Name ("BM_PlainCascade/float/per_channel");
BENCHMARK_TEMPLATE (BM_PlainCascade, double, false)->Name ("BM_PlainCascade/double/per_channel");
BENCHMARK_TEMPLATE (BM_PlainCascade, float, true)->Name ("BM_PlainCascade/float/stereo_pass");
BENCHMARK_TEMPLATE (BM_PlainCascade, double, true)->Name ("BM_PlainCascade/double/stereo_pass");

//==============================================================================
// Lower bound for the linear-phase path: one forward and one inverse 4096-point real transform,
// which the engine needs per channel for every 2048 samples.

constexpr int kFrame = FilterCoefficientSet::kFftSize;
constexpr int kHop = kFrame / 2;

void BM_Fft_Juce (benchmark::State& state)
{
    const juce::dsp::FFT fft (FilterCoefficientSet::kFftOrder);
    const auto source = qvntest::noise (1, kFrame, 3, 0.25f);
    std::vector<float> data ((size_t) (2 * kFrame), 0.0f);
    std::copy (source.getReadPointer (0), source.getReadPointer (0) + kFrame, data.begin());
    const auto negativeFrequencies = state.range (0) != 0;

    // Forward then inverse gives the frame back (the inverse scales by 1/N): no refill needed.
    for (auto _ : state)
    {
        fft.performRealOnlyForwardTransform (data.data(), ! negativeFrequencies);
        fft.performRealOnlyInverseTransform (data.data());
        benchmark::DoNotOptimize (data.data());
        benchmark::ClobberMemory();
    }

    state.counters["per_sample_ch"] = perSampleChannel (kHop);
}
// 0: the bare pair; 1: with the negative-frequency fill the processor asks for.
BENCHMARK (BM_Fft_Juce)->ArgName ("neg_freqs")->Arg (0)->Arg (1);

// The same library planned the way it can be at its best: measured plans on aligned buffers.
// (The framework plans with FFTW_ESTIMATE | FFTW_UNALIGNED.)
void BM_Fft_FftwPlanned (benchmark::State& state)
{
    const auto flags = (unsigned) state.range (0);
    auto* real = fftwf_alloc_real ((size_t) kFrame);
    auto* spectrum = fftwf_alloc_complex ((size_t) kFrame / 2 + 1);
    auto forward = fftwf_plan_dft_r2c_1d (kFrame, real, spectrum, flags);
    auto inverse = fftwf_plan_dft_c2r_1d (kFrame, spectrum, real, flags);

    const auto source = qvntest::noise (1, kFrame, 3, 0.25f);
    std::copy (source.getReadPointer (0), source.getReadPointer (0) + kFrame, real);
    constexpr auto scale = 1.0f / (float) kFrame;

    for (auto _ : state)
    {
        fftwf_execute (forward);
        fftwf_execute (inverse);
        juce::FloatVectorOperations::multiply (real, scale, kFrame);
        benchmark::DoNotOptimize (real);
        benchmark::ClobberMemory();
    }

    fftwf_destroy_plan (forward);
    fftwf_destroy_plan (inverse);
    fftwf_free (real);
    fftwf_free (spectrum);
    state.counters["per_sample_ch"] = perSampleChannel (kHop);
}
BENCHMARK (BM_Fft_FftwPlanned)->ArgName ("flags")
    ->Arg ((int) (FFTW_ESTIMATE | FFTW_UNALIGNED))->Arg ((int) FFTW_ESTIMATE)->Arg ((int) FFTW_MEASURE);

// What a framework build without FFTW would get, approximated by a plain iterative radix-2 complex
// transform of the same length (the framework's own fallback also runs a 4096-point complex
// transform for a 4096-point real one); forward and inverse, as above.
class Radix2Fft
{
public:
    explicit Radix2Fft (int size) : n (size), twiddles ((size_t) size / 2), reversed ((size_t) size)
    {
        int bits = 0;
        while ((1 << bits) < n)
            ++bits;

        for (int i = 0; i < n; ++i)
        {
            int r = 0;
            for (int b = 0; b < bits; ++b)
                r |= ((i >> b) & 1) << (bits - 1 - b);
            reversed[(size_t) i] = r;
        }

        for (int k = 0; k < n / 2; ++k)
            twiddles[(size_t) k] = std::polar (1.0f, -juce::MathConstants<float>::twoPi * (float) k / (float) n);
    }

    void perform (std::complex<float>* data, bool inverse) const noexcept
    {
        for (int i = 0; i < n; ++i)
            if (i < reversed[(size_t) i])
                std::swap (data[i], data[reversed[(size_t) i]]);

        for (int length = 2; length <= n; length <<= 1)
        {
            const auto half = length / 2;
            const auto stride = n / length;

            for (int start = 0; start < n; start += length)
            {
                for (int j = 0; j < half; ++j)
                {
                    auto w = twiddles[(size_t) (j * stride)];
                    if (inverse)
                        w = std::conj (w);

                    // Written out so the compiler does not go through the library's checked multiply.
                    const auto& b = data[start + j + half];
                    const std::complex<float> t (w.real() * b.real() - w.imag() * b.imag(),
                                                 w.real() * b.imag() + w.imag() * b.real());
                    data[start + j + half] = data[start + j] - t;
                    data[start + j] += t;
                }
            }
        }

        if (inverse)
            for (int i = 0; i < n; ++i)
                data[i] *= 1.0f / (float) n;
    }

private:
    int n;
    std::vector<std::complex<float>> twiddles;
    std::vector<int> reversed;
};

void BM_Fft_PlainRadix2 (benchmark::State& state)
{
    const Radix2Fft fft (kFrame);
    const auto source = qvntest::noise (1, kFrame, 3, 0.25f);
    std::vector<std::complex<float>> data ((size_t) kFrame);

    for (int i = 0; i < kFrame; ++i)
        data[(size_t) i] = source.getSample (0, i);

    for (auto _ : state)
    {
        fft.perform (data.data(), false);
        fft.perform (data.data(), true);
        benchmark::DoNotOptimize (data.data());
        benchmark::ClobberMemory();
    }

    state.counters["per_sample_ch"] = perSampleChannel (kHop);
}
BENCHMARK (BM_Fft_PlainRadix2);

//==============================================================================
// Where the linear-phase path's time goes besides the transforms, and what a leaner frame would
// cost. "as_written" repeats the processor's per-frame steps with the framework's transform;
// "lean" is the proposed frame: direct FFTW plans on aligned buffers (FFTW_ESTIMATE, so planning
// stays cheap in prepareToPlay), half spectrum only, the 1/N of the inverse folded into the
// synthesis window, no zero fill of the unused upper half and no negative-frequency mirror (the
// real inverse never reads it).

struct FrameScratch
{
    FrameScratch()
    {
        const auto source = qvntest::noise (1, kFrame, 5, 0.25f);
        inputFrame.assign (source.getReadPointer (0), source.getReadPointer (0) + kFrame);
        outputAccumulator.assign ((size_t) kFrame, 0.0f);
        window.resize ((size_t) kFrame);

        for (size_t k = 0; k < window.size(); ++k)
            window[k] = (float) std::sqrt (0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi
                                                                 * (double) k / (double) (kFrame - 1)));

        const FilterCoefficientSet set (kPhon, kPhon, kRate);
        magnitudes.assign (set.binMagnitudes.begin(), set.binMagnitudes.end());
    }

    std::vector<float> inputFrame, outputAccumulator, window, magnitudes;
};

// The processor's per-frame steps, with the framework's transform.
class FrameAsWritten
{
public:
    void run (FrameScratch& scratch) noexcept
    {
        auto* data = buffer.data();
        juce::FloatVectorOperations::multiply (data, scratch.inputFrame.data(), scratch.window.data(), kFrame);
        std::fill (data + kFrame, data + 2 * kFrame, 0.0f);
        fft.performRealOnlyForwardTransform (data, false);

        for (int k = 0; k <= kFrame / 2; ++k)
        {
            data[2 * k] *= scratch.magnitudes[(size_t) k];
            data[2 * k + 1] *= scratch.magnitudes[(size_t) k];
        }

        for (int k = 1; k < kFrame / 2; ++k)
        {
            data[2 * (kFrame - k)] = data[2 * k];
            data[2 * (kFrame - k) + 1] = -data[2 * k + 1];
        }

        fft.performRealOnlyInverseTransform (data);

        auto* accumulator = scratch.outputAccumulator.data();
        std::copy (accumulator + kHop, accumulator + kFrame, accumulator);
        std::fill (accumulator + kHop, accumulator + kFrame, 0.0f);
        juce::FloatVectorOperations::addWithMultiply (accumulator, data, scratch.window.data(), kFrame);
        std::copy (scratch.inputFrame.begin() + kHop, scratch.inputFrame.end(), scratch.inputFrame.begin());
    }

private:
    juce::dsp::FFT fft { FilterCoefficientSet::kFftOrder };
    std::vector<float> buffer = std::vector<float> ((size_t) (2 * kFrame), 0.0f);
};

// The proposed frame.
class FrameLean
{
public:
    explicit FrameLean (const std::vector<float>& window)
        : real (fftwf_alloc_real ((size_t) kFrame)),
          spectrum (fftwf_alloc_complex ((size_t) kFrame / 2 + 1)),
          forward (fftwf_plan_dft_r2c_1d (kFrame, real, spectrum, FFTW_ESTIMATE)),
          inverse (fftwf_plan_dft_c2r_1d (kFrame, spectrum, real, FFTW_ESTIMATE)),
          synthesis (window)
    {
        juce::FloatVectorOperations::multiply (synthesis.data(), 1.0f / (float) kFrame, kFrame);
    }

    ~FrameLean()
    {
        fftwf_destroy_plan (forward);
        fftwf_destroy_plan (inverse);
        fftwf_free (real);
        fftwf_free (spectrum);
    }

    FrameLean (const FrameLean&) = delete;
    FrameLean& operator= (const FrameLean&) = delete;

    void run (FrameScratch& scratch) noexcept
    {
        juce::FloatVectorOperations::multiply (real, scratch.inputFrame.data(), scratch.window.data(), kFrame);
        fftwf_execute (forward);

        for (int k = 0; k <= kFrame / 2; ++k)
        {
            spectrum[k][0] *= scratch.magnitudes[(size_t) k];
            spectrum[k][1] *= scratch.magnitudes[(size_t) k];
        }

        fftwf_execute (inverse);

        auto* accumulator = scratch.outputAccumulator.data();
        std::copy (accumulator + kHop, accumulator + kFrame, accumulator);
        std::fill (accumulator + kHop, accumulator + kFrame, 0.0f);
        juce::FloatVectorOperations::addWithMultiply (accumulator, real, synthesis.data(), kFrame);
        std::copy (scratch.inputFrame.begin() + kHop, scratch.inputFrame.end(), scratch.inputFrame.begin());
    }

private:
    float* real;
    fftwf_complex* spectrum;
    fftwf_plan forward, inverse;
    std::vector<float> synthesis;
};

template <typename Frame, typename... Args>
void runFrames (benchmark::State& state, Args&&... args)
{
    FrameScratch scratch;
    Frame frame (std::forward<Args> (args)...);

    for (auto _ : state)
    {
        frame.run (scratch);
        benchmark::DoNotOptimize (scratch.outputAccumulator.data());
        benchmark::ClobberMemory();
    }

    state.counters["per_sample_ch"] = perSampleChannel (kHop);
}

void BM_LinearPhaseFrame_AsWritten (benchmark::State& state)
{
    runFrames<FrameAsWritten> (state);
}
BENCHMARK (BM_LinearPhaseFrame_AsWritten);

void BM_LinearPhaseFrame_Lean (benchmark::State& state)
{
    const FrameScratch reference;
    runFrames<FrameLean> (state, reference.window);

    // Both frames from the same state must give the same output; the largest difference is shown
    // relative to the largest output sample.
    FrameScratch a, b;
    FrameAsWritten asWritten;
    FrameLean lean (reference.window);
    asWritten.run (a);
    lean.run (b);
    float difference = 0.0f, peak = 0.0f;

    for (size_t k = 0; k < a.outputAccumulator.size(); ++k)
    {
        difference = std::max (difference, std::abs (a.outputAccumulator[k] - b.outputAccumulator[k]));
        peak = std::max (peak, std::abs (a.outputAccumulator[k]));
    }

    state.counters["max_rel_diff"] = peak > 0.0f ? difference / peak : (double) difference;
}
BENCHMARK (BM_LinearPhaseFrame_Lean);

// The dry path's delay in linear-phase mode (4096 samples, stereo, 512-sample blocks): the
// framework's delay line sample by sample as the processor runs it, against a plain ring buffer
// copied block-wise.
void BM_DryDelay_DelayLinePerSample (benchmark::State& state)
{
    constexpr int blockSize = 512;
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::None> delay { QVNProcessor::kMaxDryDelay };
    delay.prepare ({ kRate, (juce::uint32) blockSize, (juce::uint32) kChannels });
    delay.setDelay ((float) QVNProcessor::kLinearPhaseLatency);
    auto block = qvntest::noise (kChannels, blockSize, 9, 0.25f);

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
    constexpr int delaySamples = QVNProcessor::kLinearPhaseLatency;
    constexpr int ringSize = 8192;   // a power of two above delay + block
    std::vector<std::vector<float>> rings ((size_t) kChannels, std::vector<float> ((size_t) ringSize, 0.0f));
    auto block = qvntest::noise (kChannels, blockSize, 9, 0.25f);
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
    QVNProcessorProbe probe (*processor);

    const auto source = qvntest::noise (kChannels, (int) kRate, 11, 0.25f);
    juce::AudioBuffer<float> block (kChannels, blockSize);
    juce::MidiBuffer midi;
    int position = 0;

    std::vector<double> durations, undisturbed;
    durations.reserve ((size_t) state.max_iterations);
    undisturbed.reserve ((size_t) state.max_iterations);
    double worstHandOver = 0.0;
    int handOvers = 0, preempted = 0, yielded = 0, faulted = 0, blocksSincePause = 0;
    double worstListenerCall = 0.0, handOverTotal = 0.0;
    auto* lastActive = probe.activeSet();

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

        if (auto* active = probe.activeSet(); active != lastActive)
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

// A change that arrives while the designer is busy with the previous one, as during a knob drag:
// "phon" to A, then after `delay_us` (about when A's pass is under way) to B; the time is from B
// to the newest snapshot (published with its set) showing B. A wake-up that lands during a pass
// must not wait for the designer's 50-ms period.
void BM_Design_ChangeDuringPass (benchmark::State& state)
{
    QVNProcessor processor;
    QVNProcessorProbe probe (processor);
    qvntest::setParameter (processor, "phon", kPhon);
    qvntest::prepare (processor, kRate, 512, kChannels);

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
        overlapped += probe.lastLowPhon() == levelA ? 1 : 0;

        const auto start = Clock::now();
        set (a + 0.1f);
        const auto levelB = phonValue->load();

        // Done when the newest snapshot (published together with the set) shows level B.
        const auto expectedGain = ISO226::interpolatedBells (levelB, ISO226::designFor (kRate))[0].gainDb;

        while (nanosecondsSince (start) < giveUpAfterNs)
        {
            const QVNProcessor::SnapshotLease lease (processor);

            if (lease.get() != nullptr && lease.get()->bands[0].gainDb == expectedGain)
                break;

            std::this_thread::yield();
        }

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

    benchmark::RegisterBenchmark ("BM_Design_ParameterToPendingSet", BM_Design_ParameterToPendingSet)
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
