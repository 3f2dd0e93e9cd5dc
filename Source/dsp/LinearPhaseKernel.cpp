// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "LinearPhaseKernel.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qvn
{
LinearPhaseLayout LinearPhaseLayout::forRate (double sampleRate) noexcept
{
    // The largest blocks (the fewest products per bin) of a power of two whose latency stays within
    // the bound; smaller blocks bring the latency closer to half the filter.
    const auto rate = std::clamp (sampleRate, 8000.0, 768000.0);
    const auto taps = std::ceil (kFilterSeconds * rate - 1.0e-6);
    const auto bound = kMaxLatencyAt44k * rate / 44100.0;

    LinearPhaseLayout layout;

    for (layout.partitionSize = 1 << (int) std::floor (std::log2 (taps / 4.0)); layout.partitionSize > 16; layout.partitionSize /= 2)
    {
        layout.numPartitions = (int) std::ceil (taps / layout.partitionSize);

        if (layout.latency() <= bound && layout.numPartitions <= kMaxPartitions)
            break;
    }

    return layout;
}

LinearPhaseKernel::LinearPhaseKernel (const LinearPhaseLayout& l, double rate)
    : layout (l),
      sampleRate (rate),
      taps (fftw::allocate<float> ((size_t) l.numTaps())),
      spectra (fftw::allocate<float> ((size_t) (2 * l.numPartitions) * l.binStride()))
{
}

LinearPhaseKernel LinearPhaseKernel::delayOnly (const LinearPhaseLayout& l, double rate)
{
    LinearPhaseKernel kernel (l, rate);
    kernel.taps[(size_t) l.centre()] = 1.0f;

    // The centre lies at offset o of partition q; a unit impulse there transforms to e^(-2πi k o / N).
    const auto q = l.centre() / l.partitionSize;
    const auto o = l.centre() % l.partitionSize;
    const auto n = l.fftSize();

    for (int k = 0; k < l.numBins(); ++k)
    {
        const auto phase = -2.0 * M_PI * (double) k * (double) o / (double) n;
        kernel.spectrumReal (q)[k] = (float) (std::cos (phase) / n);
        kernel.spectrumImag (q)[k] = (float) (std::sin (phase) / n);
    }

    return kernel;
}

double LinearPhaseKernel::magnitudeAt (double frequencyHz) const noexcept
{
    double m = 0.0;
    magnitudesAt (&frequencyHz, &m, 1);
    return m;
}

void LinearPhaseKernel::magnitudesAt (const double* frequenciesHz, double* magnitudes, int count) const noexcept
{
    // Sum of cosines about the centre by Clenshaw's recurrence; a symmetric filter has no sine part.
    // The recurrences of a batch of frequencies run side by side, so that they fill the vector
    // lanes instead of each waiting for its own previous step.
    constexpr int kBatch = 64;
    const auto c = layout.centre();
    const auto d = layout.halfLength();

    for (int first = 0; first < count; first += kBatch)
    {
        const auto n = std::min (kBatch, count - first);
        std::array<double, kBatch> twoCos {}, b1 {}, b2 {};

        for (int i = 0; i < n; ++i)
            twoCos[(size_t) i] = 2.0 * std::cos (2.0 * M_PI * frequenciesHz[first + i] / sampleRate);

        for (int k = d; k >= 1; --k)
        {
            const auto a = (double) taps[(size_t) (c + k)] + (double) taps[(size_t) (c - k)];

            for (size_t i = 0; i < (size_t) kBatch; ++i)
            {
                const auto b0 = a + twoCos[i] * b1[i] - b2[i];
                b2[i] = b1[i];
                b1[i] = b0;
            }
        }

        for (int i = 0; i < n; ++i)
            magnitudes[first + i] = std::abs ((double) taps[(size_t) c] + 0.5 * twoCos[(size_t) i] * b1[(size_t) i] - b2[(size_t) i]);
    }
}
} // namespace qvn
