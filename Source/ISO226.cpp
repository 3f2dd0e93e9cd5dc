// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#include "ISO226.h"

#include <algorithm>
#include <cmath>

namespace qvn::ISO226
{
// The 2023 rows, in rising frequency from 20 Hz to 12.5 kHz, as the row search in
// contourFromExcitation needs. Each row gives a frequency and the α_f, L_U and T_f interpolated
// between rows.
const std::array<Row, 29> DATA { {
    Row { 20.0f, 0.635f, -31.5f, 78.1f },
    Row { 25.0f, 0.602f, -27.2f, 68.7f },
    Row { 31.5f, 0.569f, -23.1f, 59.5f },
    Row { 40.0f, 0.537f, -19.3f, 51.1f },
    Row { 50.0f, 0.509f, -16.1f, 44.0f },
    Row { 63.0f, 0.482f, -13.1f, 37.5f },
    Row { 80.0f, 0.456f, -10.4f, 31.5f },
    Row { 100.0f, 0.433f, -8.2f, 26.5f },
    Row { 125.0f, 0.412f, -6.3f, 22.1f },
    Row { 160.0f, 0.391f, -4.6f, 17.9f },
    Row { 200.0f, 0.373f, -3.2f, 14.4f },
    Row { 250.0f, 0.357f, -2.1f, 11.4f },
    Row { 315.0f, 0.343f, -1.2f, 8.6f },
    Row { 400.0f, 0.330f, -0.5f, 6.2f },
    Row { 500.0f, 0.320f, 0.0f, 4.4f },
    Row { 630.0f, 0.311f, 0.4f, 3.0f },
    Row { 800.0f, 0.303f, 0.5f, 2.2f },
    Row { 1000.0f, 0.300f, 0.0f, 2.4f },
    Row { 1250.0f, 0.295f, -2.7f, 3.5f },
    Row { 1600.0f, 0.292f, -4.2f, 1.7f },
    Row { 2000.0f, 0.290f, -1.2f, -1.3f },
    Row { 2500.0f, 0.290f, 1.4f, -4.2f },
    Row { 3150.0f, 0.289f, 2.3f, -6.0f },
    Row { 4000.0f, 0.289f, 1.0f, -5.4f },
    Row { 5000.0f, 0.289f, -2.3f, -1.5f },
    Row { 6300.0f, 0.293f, -7.2f, 6.0f },
    Row { 8000.0f, 0.303f, -11.2f, 12.6f },
    Row { 10000.0f, 0.323f, -10.9f, 13.9f },
    Row { 12500.0f, 0.354f, -3.5f, 12.3f }
} };

// The same 29 frequencies with the 2003 parameters, read through kEquation2003, in the same
// ascending order.
const std::array<Row, 29> DATA_2003 { {
    Row { 20.0f, 0.532f, -31.6f, 78.5f },
    Row { 25.0f, 0.506f, -27.2f, 68.7f },
    Row { 31.5f, 0.480f, -23.0f, 59.5f },
    Row { 40.0f, 0.455f, -19.1f, 51.1f },
    Row { 50.0f, 0.432f, -15.9f, 44.0f },
    Row { 63.0f, 0.409f, -13.0f, 37.5f },
    Row { 80.0f, 0.387f, -10.3f, 31.5f },
    Row { 100.0f, 0.367f, -8.1f, 26.5f },
    Row { 125.0f, 0.349f, -6.2f, 22.1f },
    Row { 160.0f, 0.330f, -4.5f, 17.9f },
    Row { 200.0f, 0.315f, -3.1f, 14.4f },
    Row { 250.0f, 0.301f, -2.0f, 11.4f },
    Row { 315.0f, 0.288f, -1.1f, 8.6f },
    Row { 400.0f, 0.276f, -0.4f, 6.2f },
    Row { 500.0f, 0.267f, 0.0f, 4.4f },
    Row { 630.0f, 0.259f, 0.3f, 3.0f },
    Row { 800.0f, 0.253f, 0.5f, 2.2f },
    Row { 1000.0f, 0.250f, 0.0f, 2.4f },
    Row { 1250.0f, 0.246f, -2.7f, 3.5f },
    Row { 1600.0f, 0.244f, -4.1f, 1.7f },
    Row { 2000.0f, 0.243f, -1.0f, -1.3f },
    Row { 2500.0f, 0.243f, 1.7f, -4.2f },
    Row { 3150.0f, 0.243f, 2.5f, -6.0f },
    Row { 4000.0f, 0.242f, 1.2f, -5.4f },
    Row { 5000.0f, 0.242f, -2.1f, -1.5f },
    Row { 6300.0f, 0.245f, -7.1f, 6.0f },
    Row { 8000.0f, 0.254f, -11.2f, 12.6f },
    Row { 10000.0f, 0.271f, -10.7f, 13.9f },
    Row { 12500.0f, 0.301f, -3.1f, 12.3f }
} };

// Both standards' equations in one form:
//   Lp = 10 / α_f · lg (scale · (4·10⁻¹⁰)^(shift − α_f) · (10^(k · L_N) − c) + 10^(α_f (T_f + L_U) / 10)) − L_U + offset.
// ISO 226:2023 is this form with shift 0.3, scale 1, k 0.03, c = 10^0.072 and no offset. ISO 226:2003
// writes Lp = 10 / α_f · lg A_f − L_U + 94 dB with A_f = 4.47·10⁻³ (10^(0.025 L_N) − 1.15)
// + (0.4 · 10^((T_f + L_U) / 10 − 9))^α_f; taking (4·10⁻¹⁰)^α_f out of A_f gives the form with
// shift 0, scale 4.47·10⁻³, k 0.025, c 1.15 and offset 94 + 10 lg (4·10⁻¹⁰) dB.
struct Equation
{
    const std::array<Row, 29>& rows;
    float shift, scale, k, c;
    float inverseK;   // 1 / k, as the level is recovered from 10^(k · L_N) − c
    float offsetDb;
};

// The fourteen peaking bands' centre frequencies and Qs. Every gain here is 0.
const std::array<FilterSpec, kNumBands> kBellTopology { {
    { 18.0f,        0.0f, 0.4894931f },
    { 25.002172f,   0.0f, 0.8575244f },
    { 28.658257f,   0.0f, 1.2730669f },
    { 35.380173f,   0.0f, 0.43717322f },
    { 87.65421f,    0.0f, 0.60755837f },
    { 164.22223f,   0.0f, 0.67656785f },
    { 331.42935f,   0.0f, 0.70435023f },
    { 1254.9421f,   0.0f, 1.6310475f },
    { 1287.2219f,   0.0f, 1.6423404f },
    { 1537.5225f,   0.0f, 1.4096974f },
    { 1362.3864f,   0.0f, 1.0010633f },
    { 3468.1152f,   0.0f, 0.8524464f },
    { 8008.916f,    0.0f, 1.0365272f },
    { 11077.74f,    0.0f, 1.2808827f },
} };

namespace
{
// inverseK is 1/0.03 ≈ 33.33 and c is 10^0.072 ≈ 1.1803, written out as floats.
const Equation kEquation2023 { DATA, 0.3f, 1.0f, 0.03f, 1.1803206f, 33.333332f, 0.0f };
// inverseK is 1/0.025 = 40. The offset is 94 + 10 lg(4·10⁻¹⁰) ≈ 94 − 93.98 = 0.0206 dB.
const Equation kEquation2003 { DATA_2003, 0.0f, 4.47e-3f, 0.025f, 1.15f, 40.0f, 0.0206f };

const Equation& equationOf (ContourSet set) noexcept
{
    return set == ContourSet::iso2003 ? kEquation2003 : kEquation2023;
}

float clampLevel (float p) noexcept { return std::clamp (p, -kMaxLevel, kMaxLevel); }

// The level-dependent term 10^(k·L_N) − c. For 2023 at L_N = 74 phon it is 10^2.22 − 1.18 ≈ 164.8.
float excitationFor (float loudnessLevel, const Equation& e) noexcept
{
    return std::pow (10.0f, e.k * loudnessLevel) - e.c;
}

// The contour equation with its level-dependent excitation term already computed.
float contourFromExcitation (float frequencyHz, float excitation, const Equation& e) noexcept
{
    const auto& rows = e.rows;
    int i = 0;
    // Advances while the frequency lies above the next row, so i ends with f at most rows[i + 1].
    // It stays 0 below 20 Hz and reaches 28 above 12.5 kHz. Example: 1100 Hz stops at i = 17,
    // between the 1000 and 1250 Hz rows.
    while (i < 28 && frequencyHz > rows[(size_t) i + 1].frequencyHz)
        ++i;

    // Only i = 28 needs the cap: j then repeats the last row, so lo and hi are both the 12.5 kHz
    // row.
    const auto j = std::min (i, 27) + 1;
    const auto& lo = rows[(size_t) i];
    const auto& hi = rows[(size_t) j];

    const auto lgLo = std::log10 (lo.frequencyHz);
    // t is the position between the two rows in log frequency, 0 at lo and 1 at hi. Below 20 Hz it
    // turns negative, and the lerp extrapolates from the first two rows. The 1e-10 keeps the
    // divisor non-zero when lo and hi are the same row.
    const auto t = (std::log10 (frequencyHz) - lgLo) / (std::log10 (hi.frequencyHz) - lgLo + 1e-10f);

    // a + t·(b − a) stays exact above 12.5 kHz, where both rows are the same and t is huge.
    const auto lerp = [t] (float a, float b) { return a + t * (b - a); };
    const auto alpha = lerp (lo.alpha, hi.alpha);
    const auto lu = lerp (lo.lu, hi.lu);
    const auto tf = lerp (lo.tf, hi.tf);

    // The excitation arrives already computed, so a sweep over many frequencies at one level pays
    // for the level's power only once (see TargetCurve).
    const auto inner = std::pow (4.0e-10f, e.shift - alpha) * e.scale * excitation
                     + std::pow (10.0f, alpha * (tf + lu) / 10.0f);
    return (10.0f / alpha) * std::log10 (inner) - lu + e.offsetDb;
}

float taperedTarget (float frequencyHz, float contourMinusLevel, float level) noexcept
{
    // The contour's excess over the loudness level is scaled by the compensation over 50. At level
    // 20, a contour 15 dB above gives 15 × 20 / 50 = 6 dB. A negative level flips the sign.
    const auto g = contourMinusLevel * level / 50.0f;

    if (frequencyHz <= 12500.0f)
        return g;

    if (frequencyHz >= 20000.0f)
        return 0.0f;

    // u runs from 0 at 12.5 kHz (lg = 4.09691) to 1 at 20 kHz (lg 1.6 = 0.20412 higher), so the
    // raised cosine fades g from full to 0. Near 15.8 kHz u is 0.5 and g is halved.
    const auto u = (std::log10 (frequencyHz) - 4.09691f) / 0.20412016f;
    return g * (1.0f + std::cos (3.14159265f * u)) / 2.0f;
}
} // namespace

float loudnessLevelFor (float compensationPhon) noexcept
{
    // Only the compensation's size counts. Both +20 and −20 phon, when within kMaxLevel, give 90 −
    // 16 = 74 phon, and 0 gives 90.
    return 90.0f - 0.8f * std::min (std::abs (compensationPhon), kMaxLevel);
}

float contourLevelDb (float frequencyHz, float loudnessLevelPhon, ContourSet set) noexcept
{
    const auto& e = equationOf (set);
    return contourFromExcitation (frequencyHz, excitationFor (loudnessLevelPhon, e), e);
}

float targetGainDb (float frequencyHz, float compensationPhon, ContourSet set) noexcept
{
    const auto loudnessLevel = loudnessLevelFor (compensationPhon);
    // The loudness level comes from the compensation's size, while the clamped signed level sets
    // the taper's scale and sign.
    return taperedTarget (frequencyHz,
                          contourLevelDb (frequencyHz, loudnessLevel, set) - loudnessLevel,
                          clampLevel (compensationPhon));
}

TargetCurve::TargetCurve (float compensationPhon, ContourSet set) noexcept
    : equation (&equationOf (set)),
      level (clampLevel (compensationPhon)),
      excitation (excitationFor (loudnessLevelFor (compensationPhon), *equation))
{
    // The loudness level recovered from the excitation term, so that 1 kHz stays exactly at 0 dB.
    loudnessLevel = equation->inverseK * std::log10 (excitation + equation->c);
}

float TargetCurve::gainDb (float frequencyHz) const noexcept
{
    // Takes the same steps as targetGainDb, but with the stored excitation and the recovered
    // loudnessLevel.
    return taperedTarget (frequencyHz, contourFromExcitation (frequencyHz, excitation, *equation) - loudnessLevel, level);
}

const RateDesign& designFor (double sampleRate, ContourSet set) noexcept
{
    const auto distance = [sampleRate] (const RateDesign& d)
    {
        // The distance is |ln(rate ratio)|. Given designs at 48000 and 96000 Hz, 44100 Hz is
        // nearer 48000 (0.085) than 96000 (0.778). A single-precision design counts only at its
        // own rate.
        return d.singlePrecisionSections && sampleRate != d.sampleRate ? HUGE_VAL : std::abs (std::log (sampleRate / d.sampleRate));
    };
    const auto& designs = set == ContourSet::iso2003 ? kRateDesigns2003 : kRateDesigns;
    // On a tie min_element keeps the earlier entry. When every distance is HUGE_VAL, that is the
    // first design.
    return *std::min_element (designs.begin(), designs.end(),
                              [&] (const auto& a, const auto& b) { return distance (a) < distance (b); });
}

std::array<FilterSpec, kNumBands> interpolatedBells (float compensationPhon, const RateDesign& design) noexcept
{
    // A level that is not a number has no place in the table: it gets the flat row.
    const auto p = std::isnan (compensationPhon) ? 0.0f : compensationPhon;
    // position runs from 0 at −kMaxLevel to 2·kMaxLevel. Levels below the range give 0 and levels
    // above are capped, so infinities also land at the ends.
    const auto position = p < -kMaxLevel ? 0.0f : std::min (p, kMaxLevel) + kMaxLevel;
    const auto i = (int) std::floor (position);
    const auto t = position - (float) i;
    // Example: position 12.25 gives i = 12, n = 13 and t = 0.25, a quarter of the way from row
    // 12's gains to row 13's. n is capped so it never passes row kNumLevels − 1.
    const auto n = std::min (i, kNumLevels - 2) + 1;

    // Copies the design's band frequencies and Qs; only the gains are replaced below.
    auto bells = *design.bands;

    for (size_t k = 0; k < bells.size(); ++k)
    {
        const auto a = design.gainsDb[i][k];
        bells[k].gainDb = a + (design.gainsDb[n][k] - a) * t;
    }

    return bells;
}

std::array<FilterSpec, kNumBands> interpolatedBells (float lowPhon, float highPhon, const RateDesign& design) noexcept
{
    // Both levels read the same design, so the bands line up index by index. Each band at or above
    // kSplitFrequencyHz takes the high level's spec whole.
    auto bells = interpolatedBells (lowPhon, design);
    const auto high = interpolatedBells (highPhon, design);

    for (size_t k = 0; k < bells.size(); ++k)
        if (bells[k].frequencyHz >= kSplitFrequencyHz)
            bells[k] = high[k];

    return bells;
}

std::vector<FilterSpec> optimizeFilters (float compensationPhon)
{
    // Takes the design designFor picks for 48000 Hz with its default contour set, and copies the
    // bands into the vector in band order.
    const auto bells = interpolatedBells (compensationPhon, designFor (48000.0));
    std::vector<FilterSpec> result;
    result.reserve (bells.size());
    result.insert (result.end(), bells.begin(), bells.end());
    return result;
}
} // namespace qvn::ISO226
