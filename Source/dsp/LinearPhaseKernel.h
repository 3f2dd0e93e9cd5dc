// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Fftw.h"

namespace qvn
{
// Geometry of the linear-phase convolution at one sample rate. The filter is a symmetric FIR
// centred `centre` samples into its taps, run by a uniformly partitioned convolution with blocks of
// partitionSize samples, which adds one block of delay: the latency is centre + partitionSize.
// The filter lasts at least kFilterSeconds at every rate: the length in time that lets it follow
// the steep bass bells from 20 Hz up within 0.1 dB and return towards DC below as the cascade does.
// The latency stays within the time of 8192 samples at 44.1 kHz (and within 8192 samples at
// 48 kHz); its value per rate is listed in the README.
struct LinearPhaseLayout
{
    static constexpr double kFilterSeconds = 14336.0 / 48000.0;
    static constexpr int kMaxLatencyAt44k = 8192;
    static constexpr int kMaxPartitions = 32;

    static LinearPhaseLayout forRate (double sampleRate) noexcept;

    int partitionSize = 1024;
    int numPartitions = 10;

    int centre() const noexcept { return numPartitions * partitionSize / 2; }
    int latency() const noexcept { return centre() + partitionSize; }
    // Taps on either side of the centre; tap 0 stays zero so that the taps fill whole partitions.
    int halfLength() const noexcept { return centre() - 1; }
    int numTaps() const noexcept { return numPartitions * partitionSize; }
    int fftSize() const noexcept { return 2 * partitionSize; }
    int numBins() const noexcept { return partitionSize + 1; }
    // Floats from one partition's real parts to its imaginary parts (whole cache lines).
    size_t binStride() const noexcept { return fftw::padded ((size_t) numBins(), sizeof (float)); }

    bool operator== (const LinearPhaseLayout& o) const noexcept { return partitionSize == o.partitionSize && numPartitions == o.numPartitions; }
};

// One designed linear-phase filter: its taps and, per partition, the spectrum the convolution
// multiplies with (already scaled by the inverse transform's 1/N). Immutable once built.
struct LinearPhaseKernel
{
    LinearPhaseKernel (const LinearPhaseLayout&, double sampleRate);

    // The unit impulse at the centre: a pure delay of the layout's latency.
    static LinearPhaseKernel delayOnly (const LinearPhaseLayout&, double sampleRate);

    const float* spectrumReal (int partition) const noexcept { return spectra.get() + (size_t) (2 * partition) * layout.binStride(); }
    const float* spectrumImag (int partition) const noexcept { return spectrumReal (partition) + layout.binStride(); }
    float* spectrumReal (int partition) noexcept { return spectra.get() + (size_t) (2 * partition) * layout.binStride(); }
    float* spectrumImag (int partition) noexcept { return spectrumReal (partition) + layout.binStride(); }

    // Magnitude of the filter's (zero-phase) frequency response at one frequency, from its taps.
    double magnitudeAt (double frequencyHz) const noexcept;
    // The same at count frequencies at once: many times faster than one by one.
    void magnitudesAt (const double* frequenciesHz, double* magnitudes, int count) const noexcept;
    // The same at count frequencies at once (many times faster than one by one).
    void magnitudesAt (const float* frequenciesHz, double* magnitudes, int count) const noexcept;

    LinearPhaseLayout layout;
    double sampleRate;
    fftw::Buffer<float> taps;
    fftw::Buffer<float> spectra;
};
} // namespace qvn
