// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "Fftw.h"

namespace fftw
{
std::mutex& plannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

void DestroyFloatPlan::operator() (fftwf_plan p) const
{
    const std::lock_guard<std::mutex> lock (plannerMutex());
    fftwf_destroy_plan (p);
}

void DestroyDoublePlan::operator() (fftw_plan p) const
{
    const std::lock_guard<std::mutex> lock (plannerMutex());
    fftw_destroy_plan (p);
}

namespace
{
fftw_iodim dimension (int size) { return { size, 1, 1 }; }
fftwf_iodim dimensionF (int size) { return { size, 1, 1 }; }
} // namespace

FloatPlan splitForward (int size, float* in, float* re, float* im, unsigned flags)
{
    const std::lock_guard<std::mutex> lock (plannerMutex());
    const auto dim = dimensionF (size);
    return FloatPlan (fftwf_plan_guru_split_dft_r2c (1, &dim, 0, nullptr, in, re, im, flags));
}

FloatPlan splitInverse (int size, float* re, float* im, float* out, unsigned flags)
{
    const std::lock_guard<std::mutex> lock (plannerMutex());
    const auto dim = dimensionF (size);
    return FloatPlan (fftwf_plan_guru_split_dft_c2r (1, &dim, 0, nullptr, re, im, out, flags));
}

DoublePlan splitForward (int size, double* in, double* re, double* im, unsigned flags)
{
    const std::lock_guard<std::mutex> lock (plannerMutex());
    const auto dim = dimension (size);
    return DoublePlan (fftw_plan_guru_split_dft_r2c (1, &dim, 0, nullptr, in, re, im, flags));
}

DoublePlan splitInverse (int size, double* re, double* im, double* out, unsigned flags)
{
    const std::lock_guard<std::mutex> lock (plannerMutex());
    const auto dim = dimension (size);
    return DoublePlan (fftw_plan_guru_split_dft_c2r (1, &dim, 0, nullptr, re, im, out, flags));
}
} // namespace fftw
