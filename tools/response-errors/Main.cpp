// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// qvn-response-errors: measures the running processor (minimum phase) at every 0.1 phon from -40 to
// +40 at each sample rate — an impulse through processBlock, its spectrum on the display
// frequencies — and prints how far it is from the target, rate by rate.
//   qvn-response-errors [--threads N] [rate ...]      the error table (default: the common rates and
//                                                     uncommon ones between them)
//   qvn-response-errors --dump RATE PHON              the response in dB, one "Hz dB" line a point
// Exits with 1 when a rate exceeds the accuracy bounds.
#include "support/ResponseMeasurement.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace qvn;

namespace
{
using qvn::test::boundUse;
using qvn::test::FitError;

constexpr int kTenthsPerSide = 400;

struct Worst
{
    FitError error;
    float level = 0;
    double use = -1;
    FitError largest;   // of each measure on its own, over all levels

    void add (const FitError& e, float phon)
    {
        if (boundUse (e) > use)
        {
            use = boundUse (e);
            error = e;
            level = phon;
        }

        largest.maxLow = std::max (largest.maxLow, e.maxLow);
        largest.maxHigh = std::max (largest.maxHigh, e.maxHigh);
        largest.rms = std::max (largest.rms, e.rms);
    }
};

float levelOf (int tenths)
{
    return (float) tenths / 10.0f;
}

void printRate (double rate, const std::vector<FitError>& errors)
{
    Worst whole, all;

    for (int tenths = -kTenthsPerSide; tenths <= kTenthsPerSide; ++tenths)
    {
        const auto& e = errors[(size_t) (tenths + kTenthsPerSide)];
        all.add (e, levelOf (tenths));

        if (tenths % 10 == 0)
            whole.add (e, levelOf (tenths));
    }

    const auto top = qvn::test::judgedFrequencies (rate).back();
    std::printf ("%8.0f Hz (to %5.0f Hz)", rate, (double) top);

    for (const auto* w : { &whole, &all })
        std::printf ("  | %+6.1f: %.4f %.4f %.4f (%5.1f %%)", (double) w->level, w->error.maxLow,
                     w->error.maxHigh, w->error.rms, 100.0 * w->use);

    std::printf ("  | largest %.4f %.4f %.4f\n", all.largest.maxLow, all.largest.maxHigh, all.largest.rms);
}

int dump (double rate, float phon)
{
    QVNProcessor processor;
    const auto frequencies = qvn::test::judgedFrequencies (rate);
    const auto db = qvn::test::impulseResponseDb (processor, rate, phon, frequencies);

    for (size_t k = 0; k < frequencies.size(); ++k)
        std::printf ("%.9g %.9g\n", (double) frequencies[k], db[k]);

    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI framework;

    if (argc == 4 && std::strcmp (argv[1], "--dump") == 0)
        return dump (std::atof (argv[2]), (float) std::atof (argv[3]));

    int threads = 4;
    std::vector<double> rates;

    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--threads") == 0 && i + 1 < argc)
            threads = std::max (1, std::atoi (argv[++i]));
        else if (std::atof (argv[i]) > 0.0)
            rates.push_back (std::atof (argv[i]));
        else
        {
            std::fprintf (stderr, "usage: qvn-response-errors [--threads N] [rate ...] | --dump RATE PHON\n");
            return 2;
        }
    }

    if (rates.empty())
        rates = { 22050, 24000, 32000, 37800, 44100, 48000, 50000, 64000, 88200, 96000, 100000, 176400, 192000 };

    // One job per (rate, level); each worker runs its own processor.
    constexpr int kLevels = 2 * kTenthsPerSide + 1;
    std::vector<std::vector<FitError>> errors (rates.size(), std::vector<FitError> (kLevels));
    std::vector<std::unique_ptr<QVNProcessor>> processors;

    for (int t = 0; t < threads; ++t)
        processors.push_back (std::make_unique<QVNProcessor>());

    std::atomic<size_t> nextJob { 0 };
    std::vector<std::thread> workers;

    for (auto& processor : processors)
        workers.emplace_back ([&, p = processor.get()]
        {
            for (auto job = nextJob++; job < rates.size() * kLevels; job = nextJob++)
            {
                const auto r = job / kLevels;
                const auto level = (int) (job % kLevels);
                errors[r][(size_t) level] = qvn::test::measuredError (*p, rates[r], levelOf (level - kTenthsPerSide));
            }
        });

    for (auto& w : workers)
        w.join();

    std::printf ("Minimum phase, the running processor against the target (dB): max up to 12.5 kHz, max above, RMS\n"
                 "bounds %.2f / %.2f / %.2f; worst level by use of the bounds, whole levels | every 0.1 phon\n",
                 qvn::test::kErrorBounds.maxLow, qvn::test::kErrorBounds.maxHigh, qvn::test::kErrorBounds.rms);

    bool withinBounds = true;

    for (size_t r = 0; r < rates.size(); ++r)
    {
        printRate (rates[r], errors[r]);

        for (const auto& e : errors[r])
            withinBounds = withinBounds && boundUse (e) <= 1.0;
    }

    std::printf ("%s\n", withinBounds ? "every rate within the bounds" : "BOUNDS EXCEEDED");
    return withinBounds ? 0 : 1;
}
