// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

// Small owners for aligned buffers and FFTW's plans. Every buffer starts on a cache line and is
// padded to whole lines, so any sub-array that starts at a whole line keeps the alignment the plans
// were made for, the new-array execute functions may run on it, and the widest vector loads never
// straddle two lines (FFTW's own allocator aligns to only 32 bytes).
namespace qvn::fftw
{
// FFTW's planner is not thread-safe; every plan is made and destroyed under this lock.
std::mutex& plannerMutex();

constexpr size_t kLineBytes = 64;

// Floats (or doubles) rounded up to a whole number of 64-byte lines.
constexpr size_t padded (size_t count, size_t elementSize) noexcept
{
    const auto perLine = kLineBytes / elementSize;
    return (count + perLine - 1) / perLine * perLine;
}

struct FreeBuffer
{
    void operator() (void* p) const noexcept { std::free (p); }
};

template <typename T>
using Buffer = std::unique_ptr<T[], FreeBuffer>;

// Zero-filled aligned storage for count elements (rounded up to whole lines).
template <typename T>
Buffer<T> allocate (size_t count)
{
    const auto n = padded (count, sizeof (T));
    auto* p = static_cast<T*> (std::aligned_alloc (kLineBytes, n * sizeof (T)));

    if (p == nullptr && n > 0)
        throw std::bad_alloc();

    for (size_t i = 0; i < n; ++i)
        p[i] = T {};

    return Buffer<T> (p);
}

// Complex values stored as interleaved (real, imaginary) pairs in a float or double buffer.
inline fftwf_complex* asComplex (float* p) noexcept { return reinterpret_cast<fftwf_complex*> (p); }
inline fftw_complex* asComplex (double* p) noexcept { return reinterpret_cast<fftw_complex*> (p); }

struct DestroyFloatPlan
{
    void operator() (fftwf_plan p) const;
};

struct DestroyDoublePlan
{
    void operator() (fftw_plan p) const;
};

using FloatPlan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, DestroyFloatPlan>;
using DoublePlan = std::unique_ptr<std::remove_pointer_t<fftw_plan>, DestroyDoublePlan>;

// Transforms planned on the given buffers, unnormalised as FFTW computes them: complex ones of
// `size` interleaved points, real ones of `size` points to and from size/2 + 1 interleaved bins.
// Plans are estimated, never measured: a measured plan depends on timings, and so would the
// rounding of every result.
FloatPlan complexForward (int size, float* in, float* out);
FloatPlan complexInverse (int size, float* in, float* out);
FloatPlan realForward (int size, float* in, float* complexOut);
DoublePlan realForward (int size, double* in, double* complexOut);
DoublePlan realInverse (int size, double* complexIn, double* out);
} // namespace qvn::fftw
