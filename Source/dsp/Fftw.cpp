// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "Fftw.h"

namespace qvn::fftw
{
// A function-local static gives one mutex for the process, constructed on first use.
std::mutex& plannerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Destroying a plan also touches FFTW's shared planner state, so it takes the same lock as
// planning.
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

FloatPlan complexForward (int size, float* in, float* out)
{
    const std::lock_guard<std::mutex> lock (plannerMutex());
    // With FFTW_ESTIMATE the planner does not overwrite the arrays, so they may already hold data
    // when the plan is made.
    return FloatPlan (fftwf_plan_dft_1d (size, asComplex (in), asComplex (out), FFTW_FORWARD, FFTW_ESTIMATE));
}

FloatPlan complexInverse (int size, float* in, float* out)
{
    const std::lock_guard<std::mutex> lock (plannerMutex());
    return FloatPlan (fftwf_plan_dft_1d (size, asComplex (in), asComplex (out), FFTW_BACKWARD, FFTW_ESTIMATE));
}

FloatPlan realForward (int size, float* in, float* complexOut)
{
    const std::lock_guard<std::mutex> lock (plannerMutex());
    // complexOut must hold size/2 + 1 interleaved pairs.
    return FloatPlan (fftwf_plan_dft_r2c_1d (size, in, asComplex (complexOut), FFTW_ESTIMATE));
}

DoublePlan realForward (int size, double* in, double* complexOut)
{
    const std::lock_guard<std::mutex> lock (plannerMutex());
    return DoublePlan (fftw_plan_dft_r2c_1d (size, in, asComplex (complexOut), FFTW_ESTIMATE));
}

DoublePlan realInverse (int size, double* complexIn, double* out)
{
    const std::lock_guard<std::mutex> lock (plannerMutex());
    // FFTW's complex-to-real transform may overwrite complexIn when executed, so the spectrum must
    // be refilled before running the plan again.
    return DoublePlan (fftw_plan_dft_c2r_1d (size, asComplex (complexIn), out, FFTW_ESTIMATE));
}
} // namespace qvn::fftw
