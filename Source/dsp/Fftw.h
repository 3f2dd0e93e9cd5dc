// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <memory>
#include <mutex>

// Small owners for FFTW's aligned buffers and plans. Every buffer comes from fftw_malloc and is
// padded to whole cache lines, so any sub-array that starts at a multiple of kAlignFloats keeps the
// alignment the plans were made for and the new-array execute functions may run on it.
namespace fftw
{
// FFTW's planner is not thread-safe; every plan is made and destroyed under this lock.
std::mutex& plannerMutex();

// Floats (or doubles) rounded up to a whole number of 64-byte lines.
constexpr size_t padded (size_t count, size_t elementSize) noexcept
{
    const auto perLine = 64 / elementSize;
    return (count + perLine - 1) / perLine * perLine;
}

struct FreeBuffer
{
    void operator() (void* p) const noexcept { fftw_free (p); }
};

template <typename T>
using Buffer = std::unique_ptr<T[], FreeBuffer>;

// Zero-filled aligned storage for count elements (rounded up to whole lines).
template <typename T>
Buffer<T> allocate (size_t count)
{
    const auto n = padded (count, sizeof (T));
    auto* p = static_cast<T*> (fftw_malloc (n * sizeof (T)));

    for (size_t i = 0; i < n; ++i)
        p[i] = T {};

    return Buffer<T> (p);
}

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

// Real transforms of `size` points with the spectrum in split form (size/2 + 1 real parts, as
// many imaginary parts), planned on the given buffers. Unnormalised, as FFTW computes them.
FloatPlan splitForward (int size, float* in, float* re, float* im, unsigned flags);
FloatPlan splitInverse (int size, float* re, float* im, float* out, unsigned flags);
DoublePlan splitForward (int size, double* in, double* re, double* im, unsigned flags);
DoublePlan splitInverse (int size, double* re, double* im, double* out, unsigned flags);
} // namespace fftw
