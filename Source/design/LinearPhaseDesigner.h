// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "FilterDesign.h"
#include "dsp/LinearPhaseKernel.h"

#include <memory>

namespace qvn
{
// Designs the linear-phase FIR for a coefficient set: the symmetric filter of the layout's length
// whose magnitude matches the set's cascade, closely from 20 Hz up and more loosely below, down to
// DC: a weighted least-squares fit of the relative error, solved by conjugate gradients with
// every product by the normal matrix done by transforms on a grid eight times the latency.
// Owns its transforms and work buffers: prepare() allocates and plans, design() allocates only the
// kernel it returns. Not for the audio thread; one design at a time.
class LinearPhaseDesigner
{
public:
    void prepare (double sampleRate);
    std::unique_ptr<LinearPhaseKernel> design (const FilterCoefficientSet&);

    double sampleRate() const noexcept { return rate; }
    const LinearPhaseLayout& layout() const noexcept { return geometry; }

private:
    // y = the inverse transform of a real spectrum, restricted to the filter's taps.
    void realSpectrumToTaps (const double* realSpectrum, double* y) noexcept;
    // y = the taps' part of the inverse transform of (weights × response of x).
    void applyWeighted (const double* x, const double* weights, double* y) noexcept;
    double dot (const double* a, const double* b) const noexcept;
    void restrictToTaps (double* x) const noexcept;
    void computeSpectra (LinearPhaseKernel&) noexcept;

    double rate = 0.0;
    LinearPhaseLayout geometry;
    int gridSize = 0;

    fftw::Buffer<double> target, weights, preconditioner, weighted;
    fftw::Buffer<double> solution, residual, direction, preconditioned, product;
    fftw::Buffer<double> spectrum;   // interleaved complex bins
    fftw::DoublePlan forward, inverse;

    fftw::Buffer<double> partitionTime, partitionSpectrum;
    fftw::DoublePlan partitionForward;
};
} // namespace qvn
