// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "LinearPhaseDesigner.h"

#include <algorithm>
#include <cmath>

namespace qvn
{
namespace
{
constexpr double kLowestMatchedHz = 20.0;
// Below 20 Hz the filter follows the cascade down to DC with a tenth of the weight: enough to
// return to the cascade's gain at DC where the cascade boosts the bass, while the band from 20 Hz
// up keeps its accuracy.
constexpr double kBelowMatchedWeight = 0.1;
// Least squares spread the error; just above 20 Hz, where the steep bass bells are hardest to
// follow with a filter of this length, the weight rises smoothly (1 + 100 (20 Hz / f)³) to keep the
// worst error there down.
constexpr double kBassWeight = 100.0;
// The preconditioned iteration settles within ten steps at every level and rate.
constexpr int kIterations = 12;
// Points of the design grid per sample of latency: with four the fit is as close as with eight, at
// half the cost; with two it is not.
constexpr double kGridPerLatency = 4.0;
} // namespace

void LinearPhaseDesigner::prepare (double sampleRate)
{
    if (sampleRate == rate && forward != nullptr)
        return;

    rate = sampleRate;
    geometry = LinearPhaseLayout::forRate (sampleRate);

    // About kGridPerLatency points per sample of latency, spaced so that 20 Hz is one of them (the
    // fit then holds the response exactly from there up), and a size the transforms are fast for:
    // a multiple of 16 with no prime factor above 7.
    const auto gridFor = [&] (double pointsTo20Hz) { return std::lround (sampleRate * pointsTo20Hz / kLowestMatchedHz); };
    const auto fast = [] (long n)
    {
        if (n % 16 != 0)
            return false;

        for (long factor : { 2, 3, 5, 7 })
            while (n % factor == 0)
                n /= factor;

        return n == 1;
    };

    auto pointsTo20Hz = std::ceil (kLowestMatchedHz * kGridPerLatency * geometry.latency() / sampleRate);

    for (int attempt = 0; attempt < 64 && ! fast (gridFor (pointsTo20Hz)); ++attempt)
        pointsTo20Hz += 1.0;

    gridSize = 2 * (int) ((gridFor (pointsTo20Hz) + 1) / 2);

    const auto n = (size_t) gridSize;
    const auto bins = n / 2 + 1;

    for (auto* b : { &target, &weights, &preconditioner, &weighted })
        *b = fftw::allocate<double> (bins);

    for (auto* b : { &solution, &residual, &direction, &preconditioned, &product })
        *b = fftw::allocate<double> (n);

    spectrum = fftw::allocate<double> (2 * bins);
    forward = fftw::realForward (gridSize, solution.get(), spectrum.get());
    inverse = fftw::realInverse (gridSize, spectrum.get(), solution.get());

    const auto partitionBins = (size_t) geometry.numBins();
    partitionTime = fftw::allocate<double> ((size_t) geometry.fftSize());
    partitionSpectrum = fftw::allocate<double> (2 * partitionBins);
    partitionForward = fftw::realForward (geometry.fftSize(), partitionTime.get(), partitionSpectrum.get());
}

void LinearPhaseDesigner::restrictToTaps (double* x) const noexcept
{
    // A zero-phase filter of half length D occupies indices 0 … D and K − D … K − 1 of the grid.
    const auto d = geometry.halfLength();
    std::fill (x + d + 1, x + gridSize - d, 0.0);
}

double LinearPhaseDesigner::dot (const double* a, const double* b) const noexcept
{
    const auto d = geometry.halfLength();
    auto sum = a[0] * b[0];

    for (int k = 1; k <= d; ++k)
        sum += a[k] * b[k] + a[gridSize - k] * b[gridSize - k];

    return sum;
}

void LinearPhaseDesigner::realSpectrumToTaps (const double* realSpectrum, double* y) noexcept
{
    const auto scale = 1.0 / gridSize;

    for (int k = 0; k < gridSize / 2 + 1; ++k)
    {
        spectrum[(size_t) (2 * k)] = realSpectrum[k] * scale;
        spectrum[(size_t) (2 * k + 1)] = 0.0;
    }

    fftw_execute_dft_c2r (inverse.get(), fftw::asComplex (spectrum.get()), y);
    restrictToTaps (y);
}

void LinearPhaseDesigner::applyWeighted (const double* x, const double* w, double* y) noexcept
{
    // The response of a symmetric filter is real; its imaginary parts are rounding only.
    fftw_execute_dft_r2c (forward.get(), const_cast<double*> (x), fftw::asComplex (spectrum.get()));

    for (int k = 0; k < gridSize / 2 + 1; ++k)
        weighted[(size_t) k] = spectrum[(size_t) (2 * k)] * w[k];

    realSpectrumToTaps (weighted.get(), y);
}

std::unique_ptr<LinearPhaseKernel> LinearPhaseDesigner::design (const FilterCoefficientSet& set)
{
    const auto bins = gridSize / 2 + 1;
    const auto spacing = rate / gridSize;
    set.cascadeMagnitudes (spacing, target.get(), bins);

    // Relative error: weights 1/M². The conjugate-gradient steps are preconditioned by the inverse
    // weights, which would solve the problem outright if the filter could be of any length.
    const auto firstMatched = std::min (bins - 1, (int) std::lround (kLowestMatchedHz / spacing));

    for (int k = 0; k < bins; ++k)
    {
        const auto m = std::max (target[(size_t) k], 1.0e-9);
        preconditioner[(size_t) k] = m * m;
        const auto ratio = kLowestMatchedHz / (k * spacing);
        const auto band = k < firstMatched ? kBelowMatchedWeight : 1.0 + kBassWeight * ratio * ratio * ratio;
        weights[(size_t) k] = band / (m * m);
        weighted[(size_t) k] = weights[(size_t) k] * target[(size_t) k];
    }

    auto* h = solution.get();
    auto* r = residual.get();
    auto* p = direction.get();
    auto* z = preconditioned.get();
    auto* ap = product.get();

    // Start from the target's impulse response cut to the filter's length; r = Aᵀ W M − Aᵀ W A h.
    realSpectrumToTaps (weighted.get(), r);
    realSpectrumToTaps (target.get(), h);
    applyWeighted (h, weights.get(), ap);

    for (int i = 0; i < gridSize; ++i)
        r[i] -= ap[i];

    applyWeighted (r, preconditioner.get(), z);
    std::copy (z, z + gridSize, p);
    auto rz = dot (r, z);

    for (int iteration = 0; iteration < kIterations && rz > 0.0; ++iteration)
    {
        applyWeighted (p, weights.get(), ap);
        const auto pap = dot (p, ap);

        if (! (pap > 0.0))
            break;

        const auto step = rz / pap;

        for (int i = 0; i < gridSize; ++i)
        {
            h[i] += step * p[i];
            r[i] -= step * ap[i];
        }

        applyWeighted (r, preconditioner.get(), z);
        const auto rzNext = dot (r, z);

        for (int i = 0; i < gridSize; ++i)
            p[i] = z[i] + (rzNext / rz) * p[i];

        rz = rzNext;
    }

    auto kernel = std::make_unique<LinearPhaseKernel> (geometry, rate);
    const auto c = geometry.centre();
    const auto d = geometry.halfLength();

    for (int k = -d; k <= d; ++k)
        kernel->taps[(size_t) (c + k)] = (float) h[(k + gridSize) % gridSize];

    computeSpectra (*kernel);
    return kernel;
}

void LinearPhaseDesigner::computeSpectra (LinearPhaseKernel& kernel) noexcept
{
    const auto p = geometry.partitionSize;
    const auto n = geometry.fftSize();
    const auto scale = 1.0 / n;

    for (int q = 0; q < geometry.numPartitions; ++q)
    {
        std::copy (kernel.taps.get() + q * p, kernel.taps.get() + (q + 1) * p, partitionTime.get());
        std::fill (partitionTime.get() + p, partitionTime.get() + n, 0.0);
        fftw_execute_dft_r2c (partitionForward.get(), partitionTime.get(), fftw::asComplex (partitionSpectrum.get()));

        for (int k = 0; k < geometry.numBins(); ++k)
        {
            kernel.spectrumReal (q)[k] = (float) (partitionSpectrum[(size_t) (2 * k)] * scale);
            kernel.spectrumImag (q)[k] = (float) (partitionSpectrum[(size_t) (2 * k + 1)] * scale);
        }
    }
}
} // namespace qvn
