#!/usr/bin/python3
"""Fits the bell designs of the loudness-compensation cascade, one per sample rate.

The plug-in approximates, for each compensation level p (whole levels -40..+40
phon), the ISO 226:2023 equal-loudness difference curve with a cascade of 14
RBJ peaking filters; only their gains depend on p, and at run time the gains
are linearly interpolated between whole levels.  A bell's shape near the top of
the band depends on the sample rate, so every common rate gets its own design:

  * 48 kHz keeps the table earlier versions ran at every rate: the given
    topology, levels 1, 10, 20, 30 and 40 pinned, sections rounded to single
    precision as they were when it was fitted;
  * every other rate gets double-precision sections, bands 11-13 placed for
    that rate (frequency and Q, the same at every level) and a table of its own.

Level 0 is flat and level -m is the negation of level +m everywhere.  The
script writes Source/ISO226BellGains.cpp and prints an accuracy report.

Usage (from the repository root):
    /usr/bin/python3 tools/fit_bell_gains.py               # fit every rate but 48 kHz, write, report
    /usr/bin/python3 tools/fit_bell_gains.py --rate 96000  # refit only these rates (repeatable)
    /usr/bin/python3 tools/fit_bell_gains.py --check       # only report on the current file
    /usr/bin/python3 tools/fit_bell_gains.py --verify      # is the file what this script wrote?

The file's first line names the fit's code (this script without its comments, layout and
docstrings) and its tables by their hashes; --verify writes the file again from its own tables and
fails unless that gives the file as it is: so it fails once the script's code has changed since
the fit, and when the file was edited by hand.

The 48 kHz table is kept as it is unless --rate 48000 asks for it: sessions
made at 48 kHz must not change, and a refit reproduces it only up to the last
bit of a few values on another machine (see tools/FITTER.md).

Needs Debian's python3-numpy and python3-scipy.  The run is deterministic:
fixed starting points, fixed iteration counts and no randomness, so rerunning
it reproduces the file byte for byte.  The rates are fitted in parallel
processes (at most WORKERS), each single-threaded.
"""

import os

# One BLAS thread: multi-threaded reductions may sum in a different order from
# run to run, and the output has to be reproducible bit for bit.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import ast  # noqa: E402
import hashlib  # noqa: E402
import re  # noqa: E402
import ctypes  # noqa: E402
import ctypes.util  # noqa: E402
import math  # noqa: E402
import multiprocessing  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402
import scipy.optimize  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent

f32 = np.float32

# ---------------------------------------------------------------------------
# Single-precision maths as the plug-in does it: the C++ calls the float
# overloads of std::pow / std::log10 / std::sin / std::cos, i.e. glibc's powf,
# log10f, sinf, cosf.  They are called here through ctypes so that the values
# are the same as in the product, not merely close.  Plain float arithmetic is
# done with numpy.float32, which rounds every operation like the C++ does
# (the build uses no -ffast-math and no FMA contraction).
# ---------------------------------------------------------------------------
_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
for _name, _nargs in (("powf", 2), ("log10f", 1), ("sinf", 1), ("cosf", 1)):
    _fn = getattr(_libm, _name)
    _fn.restype = ctypes.c_float
    _fn.argtypes = [ctypes.c_float] * _nargs


def powf(x, y):
    return f32(_libm.powf(float(x), float(y)))


def log10f(x):
    return f32(_libm.log10f(float(x)))


def sinf(x):
    return f32(_libm.sinf(float(x)))


def cosf(x):
    return f32(_libm.cosf(float(x)))


PI_F = f32(math.pi)

# ---------------------------------------------------------------------------
# The contour sets: ISO 226:2023 and ISO 226:2003, each its Table 1 (frequency
# Hz, alpha_f, L_U dB, T_f dB) and the constants of its equation, written in
# one form (see ContourSet).
# ---------------------------------------------------------------------------
ISO226_TABLE = [
    (20, 0.635, -31.5, 78.1), (25, 0.602, -27.2, 68.7), (31.5, 0.569, -23.1, 59.5),
    (40, 0.537, -19.3, 51.1), (50, 0.509, -16.1, 44.0), (63, 0.482, -13.1, 37.5),
    (80, 0.456, -10.4, 31.5), (100, 0.433, -8.2, 26.5), (125, 0.412, -6.3, 22.1),
    (160, 0.391, -4.6, 17.9), (200, 0.373, -3.2, 14.4), (250, 0.357, -2.1, 11.4),
    (315, 0.343, -1.2, 8.6), (400, 0.330, -0.5, 6.2), (500, 0.320, 0.0, 4.4),
    (630, 0.311, 0.4, 3.0), (800, 0.303, 0.5, 2.2), (1000, 0.300, 0.0, 2.4),
    (1250, 0.295, -2.7, 3.5), (1600, 0.292, -4.2, 1.7), (2000, 0.290, -1.2, -1.3),
    (2500, 0.290, 1.4, -4.2), (3150, 0.289, 2.3, -6.0), (4000, 0.289, 1.0, -5.4),
    (5000, 0.289, -2.3, -1.5), (6300, 0.293, -7.2, 6.0), (8000, 0.303, -11.2, 12.6),
    (10000, 0.323, -10.9, 13.9), (12500, 0.354, -3.5, 12.3),
]

ISO226_2003_TABLE = [
    (20, 0.532, -31.6, 78.5), (25, 0.506, -27.2, 68.7), (31.5, 0.480, -23.0, 59.5),
    (40, 0.455, -19.1, 51.1), (50, 0.432, -15.9, 44.0), (63, 0.409, -13.0, 37.5),
    (80, 0.387, -10.3, 31.5), (100, 0.367, -8.1, 26.5), (125, 0.349, -6.2, 22.1),
    (160, 0.330, -4.5, 17.9), (200, 0.315, -3.1, 14.4), (250, 0.301, -2.0, 11.4),
    (315, 0.288, -1.1, 8.6), (400, 0.276, -0.4, 6.2), (500, 0.267, 0.0, 4.4),
    (630, 0.259, 0.3, 3.0), (800, 0.253, 0.5, 2.2), (1000, 0.250, 0.0, 2.4),
    (1250, 0.246, -2.7, 3.5), (1600, 0.244, -4.1, 1.7), (2000, 0.243, -1.0, -1.3),
    (2500, 0.243, 1.7, -4.2), (3150, 0.243, 2.5, -6.0), (4000, 0.242, 1.2, -5.4),
    (5000, 0.242, -2.1, -1.5), (6300, 0.245, -7.1, 6.0), (8000, 0.254, -11.2, 12.6),
    (10000, 0.271, -10.7, 13.9), (12500, 0.301, -3.1, 12.3),
]

# Cascade topology at 48 kHz (ISO226::kBellTopology): (centre frequency Hz, Q).
# Band 9 sits above band 10 in frequency on purpose; the order is the one the
# processor uses.
BANDS = [
    (18.0, 0.4894931), (25.002172, 0.8575244), (28.658257, 1.2730669),
    (35.380173, 0.43717322), (87.65421, 0.60755837), (164.22223, 0.67656785),
    (331.42935, 0.70435023), (1254.9421, 1.6310475), (1287.2219, 1.6423404),
    (1537.5225, 1.4096974), (1362.3864, 1.0010633), (3468.1152, 0.8524464),
    (8008.916, 1.0365272), (11077.74, 1.2808827),
]
NB = len(BANDS)
NUM_LEVELS = 81          # rows: level r - 40, r = 0..80
MAX_LEVEL = 40

# Pinned rows of the 48 kHz table (level: gains in dB for bands 0..13), stored as float32.
PINNED = {
    1: [0.8170, -0.2033, -0.0053, 0.0497, 0.0751, 0.0208, 0.0018, 0.2990, -0.2339, 0.2475, -0.1997, -0.0829, 0.2237, 0.0487],
    10: [8.9036, -2.4474, 0.3204, 0.7602, 0.7458, 0.3666, 0.0719, 3.0540, -2.3529, 2.4916, -2.0877, -0.8796, 2.1438, 0.7448],
    20: [17.7889, -3.9147, 1.3196, 2.3335, 1.0129, 1.0632, 0.2554, 6.4119, -4.7743, 5.1123, -4.5523, -1.8804, 4.0908, 2.0571],
    30: [25.1739, -1.4562, 1.1331, 4.7404, 1.1723, 1.6764, 0.5866, 9.8432, -6.7251, 7.9782, -7.7614, -3.0024, 5.8491, 3.9317],
    40: [32.0095, 4.6685, -0.8025, 7.6420, 1.7391, 1.8955, 1.0086, 11.3608, -6.5073, 10.5699, -11.1024, -4.2137, 7.3962, 6.3897],
}

# Accuracy bounds per level: max |err| up to 12.5 kHz, above 12.5 kHz, RMS over all.
BOUND_LOW, BOUND_HIGH, BOUND_RMS = 0.94, 1.56, 0.28

# The designs written, one per rate.  The processor takes the 48 kHz design at exactly 48 kHz
# only (fitted to single-precision sections there, it misses the bounds 1 % away) and otherwise
# the design nearest its rate by ratio.  Near the top of the band a bell's shape changes fastest
# with the rate where Nyquist is closest to the judged band, so the designs lie about 3 % apart
# from 22.05 to 44.1 kHz, about 6 % apart up to 88.2 kHz and further apart above.  Where
# Nyquist lies below 20 kHz the error is judged up to JUDGED_FRACTION of the rate.
REFERENCE_RATE = 48000
RATES = [22050, 22700, 23360, 24050, 24750, 25480, 26220, 26990, 27780, 28600, 29430, 30300, 31180,
         32000, 33040, 34010, 35000, 36030, 37080, 38170, 39290, 40440, 41620, 44100, 47400, 48000,
         49400, 52000, 55000, 58500, 62000, 66000, 70500, 75500, 88200, 96000, 176400, 192000]
JUDGED_FRACTION = 0.45
WORKERS = 6

# Reference values of the 2023 target (level, frequency Hz, dB), checked to 0.01 dB.
TARGET_CHECKS = [
    (40, 20, 40.33), (40, 31.5, 31.99), (40, 100, 15.28), (40, 1000, 0.00), (40, 4000, -1.95),
    (40, 8000, 9.21), (40, 12500, 7.09), (40, 16000, 3.27), (40, 20000, 0.0),
    (20, 20, 16.81), (20, 31.5, 13.00), (20, 100, 5.71), (20, 4000, -0.71), (20, 8000, 4.55),
    (20, 12500, 2.60), (20, 16000, 1.20),
    (10, 20, 7.56), (10, 100, 2.37), (10, 8000, 2.26),
]

# Points of the 2003 contours as the standard tabulates them (loudness level phon, frequency Hz,
# dB SPL), checked to 0.01 dB.
CONTOUR_CHECKS_2003 = [
    (20, 20, 89.58), (20, 100, 48.38), (20, 1000, 20.01), (20, 4000, 15.14), (20, 12500, 33.04),
    (40, 20, 99.85), (40, 25, 93.94), (40, 31.5, 88.17), (40, 40, 82.63), (40, 100, 64.37),
    (40, 3150, 35.61), (40, 8000, 51.80), (60, 20, 109.51), (60, 250, 67.53), (60, 10000, 73.16),
    (90, 20, 123.71), (90, 1600, 94.00), (90, 12500, 93.75),
]


class ContourSet:
    """One set of equal-loudness contours.  Its equation in one form for both standards:
        Lp = 10 / alpha_f * lg(scale * base^(shift - alpha_f) * (10^(k * LN) - c)
                               + 10^(alpha_f * (T_f + L_U) / 10)) - L_U + offset
    ISO 226:2023 is this with base 4e-10, shift 0.3, scale 1, k 0.03, c 10^0.072, offset 0.
    ISO 226:2003 writes Lp = 10 / alpha_f * lg(A_f) - L_U + 94 with
    A_f = 4.47e-3 (10^(0.025 LN) - 1.15) + (0.4 * 10^((T_f + L_U) / 10 - 9))^alpha_f; taking
    (4e-10)^alpha_f out of A_f gives the form above with shift 0, scale 4.47e-3, k 0.025,
    c 1.15 and offset 94 + 10 lg(4e-10) dB."""

    def __init__(self, name, table, shift, scale, k, c, offset, reference_rate, output, designs_name,
                 target_checks, contour_checks):
        self.name, self.table = name, table
        self.shift, self.scale, self.k, self.c, self.offset = (f32(v) for v in (shift, scale, k, c, offset))
        self.reference_rate = reference_rate   # the rate with the pinned, single-precision design, if any
        self.output = ROOT / "Source" / output
        self.designs_name = designs_name
        self.target_checks, self.contour_checks = target_checks, contour_checks


CONTOUR_SETS = {
    "2023": ContourSet("ISO 226:2023", ISO226_TABLE, 0.3, 1.0, 0.03, 1.1803206, 0.0, REFERENCE_RATE,
                       "ISO226BellGains.cpp", "kRateDesigns", TARGET_CHECKS, []),
    "2003": ContourSet("ISO 226:2003", ISO226_2003_TABLE, 0.0, 4.47e-3, 0.025, 1.15, 0.0206, None,
                       "ISO226BellGains2003.cpp", "kRateDesigns2003", [], CONTOUR_CHECKS_2003),
}


# ---------------------------------------------------------------------------
# Target: ISO 226 contour difference, scaled by the compensation level and
# faded out between 12.5 kHz and 20 kHz.  Every step in float32.
# ---------------------------------------------------------------------------
class Target:
    def __init__(self, contours):
        self.cs = contours
        table = contours.table
        self.lg_f = [log10f(f32(row[0])) for row in table]
        self.alpha = [f32(row[1]) for row in table]
        self.lu = [f32(row[2]) for row in table]
        self.tf = [f32(row[3]) for row in table]
        self.freqs = [f32(row[0]) for row in table]

    def contour(self, f, ln):
        """Sound pressure level (dB) of the equal-loudness contour at loudness level ln."""
        f = f32(f)
        i = sum(1 for k in range(1, len(self.freqs)) if f > self.freqs[k])
        j = min(i, 27) + 1
        lgf = log10f(f)
        t = (lgf - self.lg_f[i]) / (self.lg_f[j] - self.lg_f[i] + f32(1e-10))
        a = self.alpha[i] + t * (self.alpha[j] - self.alpha[i])
        lu = self.lu[i] + t * (self.lu[j] - self.lu[i])
        tf = self.tf[i] + t * (self.tf[j] - self.tf[i])
        cs = self.cs
        inner = (powf(f32(4e-10), cs.shift - a) * cs.scale * (powf(f32(10), cs.k * ln) - cs.c)
                 + powf(f32(10), a * (tf + lu) / f32(10)))
        return f32(10) / a * log10f(inner) - lu + cs.offset

    def __call__(self, p, f):
        p = f32(p)
        f = f32(f)
        ln = f32(90) - f32(0.8) * min(abs(p), f32(MAX_LEVEL))
        c = min(max(p, f32(-MAX_LEVEL)), f32(MAX_LEVEL))
        if f >= f32(20000):
            return f32(0)
        g = (self.contour(f, ln) - ln) * c / f32(50)
        if f <= f32(12500):
            return g
        u = (log10f(f) - f32(4.09691)) / f32(0.20412016)
        return g * (f32(1) + cosf(PI_F * u)) / f32(2)


def display_frequencies():
    """The 256 log-spaced frequencies the editor draws and the accuracy is judged on."""
    return np.array([powf(f32(10), f32(i) * f32(3) / f32(255) + f32(1.30103)) for i in range(256)],
                    dtype=np.float32)


# ---------------------------------------------------------------------------
# One rate's sections: where the bands sit, how their coefficients are made and
# rounded, and the display frequencies the fit is judged on.  The coefficients
# are those of the processor's peaking sections (the framework's
# ArrayCoefficients::makePeakFilter with gainFactor = 10^(gainDb / 20), then
# normalised by a0):
#   * single precision (48 kHz only) made exactly as the processor makes them,
#     every float operation rounded like the C++ (the build uses no
#     -ffast-math and no FMA contraction); at 48 kHz this rounding moves the low
#     bands by up to ~0.07 dB, so that table is judged on this model;
#   * double precision everywhere else, where the rounding is negligible.
# A band at or above half the rate is flat, as in the processor.  Magnitudes
# are evaluated in double.
# ---------------------------------------------------------------------------
_powf_vec = np.frompyfunc(lambda g: _libm.powf(10.0, float(g)), 1, 1)


def judged_frequencies(rate):
    """The display frequencies a rate is judged on: all of them when 20 kHz lies below
    Nyquist, otherwise those up to JUDGED_FRACTION of the rate."""
    freqs = display_frequencies()
    return freqs if rate * 0.5 > 20000 else freqs[freqs <= f32(JUDGED_FRACTION * rate)]


class Design:
    """band_f and band_q as the processor stores them (float32), except during the band placement,
    whose finite-difference steps are smaller than a float32 rounding step."""

    def __init__(self, rate, band_f, band_q, single_precision):
        self.rate = rate
        self.band_f = np.asarray(band_f)
        self.band_q = np.asarray(band_q)
        self.single = single_precision
        self.active = self.band_f.astype(np.float64) < rate * 0.5
        self.freqs = judged_frequencies(rate)
        fs = float(rate)
        if single_precision:
            omega = (f32(2) * PI_F * self.band_f) / f32(fs)
            self.alpha_f = np.array([sinf(w) for w in omega], dtype=np.float32) / (self.band_q * f32(2))
            self.c2_f = f32(-2) * np.array([cosf(w) for w in omega], dtype=np.float32)
        w = 2.0 * np.pi * self.band_f.astype(np.float64) / fs
        self.alpha = np.sin(w) / (2.0 * self.band_q.astype(np.float64))
        self.c2 = -2.0 * np.cos(w)

    def coefficients(self, gains_db):
        """Normalised (b0, b1, b2, a1, a2), float64, for gains of shape (..., 14)."""
        if self.single:
            gains_db = np.asarray(gains_db, dtype=np.float32)
            gain_factor = _powf_vec(gains_db / f32(20)).astype(np.float32)
            a = np.sqrt(gain_factor)  # correctly rounded, as sqrtf
            at = self.alpha_f * a
            ao = self.alpha_f / a
            a0inv = f32(1) / (f32(1) + ao)
            c2 = np.broadcast_to(self.c2_f, gains_db.shape)
            coefs = ((f32(1) + at) * a0inv, c2 * a0inv, (f32(1) - at) * a0inv,
                     c2 * a0inv, (f32(1) - ao) * a0inv)
        else:
            gains_db = np.asarray(gains_db, dtype=np.float64)
            a = np.sqrt(10.0 ** (gains_db / 20.0))
            at = self.alpha * a
            ao = self.alpha / a
            a0inv = 1.0 / (1.0 + ao)
            c2 = np.broadcast_to(self.c2, gains_db.shape)
            coefs = ((1.0 + at) * a0inv, c2 * a0inv, (1.0 - at) * a0inv, c2 * a0inv, (1.0 - ao) * a0inv)
        flat = (1.0, 0.0, 0.0, 0.0, 0.0)
        return tuple(np.where(self.active, c.astype(np.float64), f) for c, f in zip(coefs, flat))

    def unit_delays(self, freqs):
        angle = -2.0 * math.pi * np.asarray(freqs, dtype=np.float64) / float(self.rate)
        z1 = np.cos(angle) + 1j * np.sin(angle)
        return z1, z1 * z1

    def cascade_db(self, gains_db, freqs):
        """Cascade response (dB) for gains of shape (..., 14) at freqs; shape (..., len(freqs))."""
        z1, z2 = self.unit_delays(freqs)
        b0, b1, b2, a1, a2 = (c[..., None] for c in self.coefficients(gains_db))
        h = (b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2)
        return (20.0 * np.log10(np.abs(h))).sum(axis=-2)

    def band_db_slopes(self, gains_db, freqs):
        """d(response dB)/d(gain dB) of each band, shape (..., 14, len(freqs)), ideal double filters."""
        z1, z2 = self.unit_delays(freqs)
        g = np.asarray(gains_db, dtype=np.float64)[..., None]
        w = 2.0 * np.pi * self.band_f.astype(np.float64) / float(self.rate)
        alpha = (np.sin(w) / (2.0 * self.band_q.astype(np.float64)))[:, None]
        c2 = (-2.0 * np.cos(w))[:, None]
        a = 10.0 ** (g / 40.0)
        num = 1.0 + alpha * a + c2 * z1 + (1.0 - alpha * a) * z2
        den = 1.0 + alpha / a + c2 * z1 + (1.0 - alpha / a) * z2
        d_num = alpha * (1.0 - z2)              # d num / dA
        d_den = -alpha / (a * a) * (1.0 - z2)   # d den / dA
        d_db_da = (20.0 / math.log(10.0)) * (np.real(np.conj(num) * d_num) / np.abs(num) ** 2
                                              - np.real(np.conj(den) * d_den) / np.abs(den) ** 2)
        return d_db_da * a * (math.log(10.0) / 40.0) * self.active[:, None]


def reference_design():
    return Design(REFERENCE_RATE, np.array([b[0] for b in BANDS], dtype=np.float32),
                  np.array([b[1] for b in BANDS], dtype=np.float32), single_precision=True)


# ---------------------------------------------------------------------------
# Table look-up as the processor does it: position = p + 40, linear between
# rows i and i + 1 with a + (b - a) * t, all in float32.
# ---------------------------------------------------------------------------
def lookup_positions(levels):
    p = np.asarray(levels, dtype=np.float32)
    position = np.minimum(p, f32(MAX_LEVEL)) + f32(MAX_LEVEL)
    position = np.where(p < -f32(MAX_LEVEL), f32(0), position)
    i = np.floor(position).astype(np.int64)
    t = position - i.astype(np.float32)
    n = np.minimum(i, NUM_LEVELS - 2) + 1
    return i, n, t


def interpolate(table, levels):
    i, n, t = lookup_positions(levels)
    a = table[i]
    return a + (table[n] - a) * t[:, None]


def full_table(positive_rows):
    """81 x 14 float32 table from the rows for levels 0..40; level -m is the negation of +m."""
    pos = np.asarray(positive_rows, dtype=np.float32)
    return np.concatenate([-pos[:0:-1], pos], axis=0)


# ---------------------------------------------------------------------------
# Accuracy on the judged display frequencies.
# ---------------------------------------------------------------------------
class Grid:
    """A design's judged frequencies and the target there at a set of levels."""

    def __init__(self, levels, target, design):
        self.levels = np.asarray(levels, dtype=np.float32)
        self.design = design
        self.freqs = design.freqs
        self.low = self.freqs <= f32(12500)
        self.target = np.array([[target(p, f) for f in self.freqs] for p in self.levels], dtype=np.float64)


def errors(table, grid):
    return grid.design.cascade_db(interpolate(table, grid.levels), grid.freqs) - grid.target


def metrics(err, low):
    """(max|err| up to 12.5 kHz, max|err| above (0 when none is judged), RMS) per row of err."""
    a = np.abs(err)
    high = a[:, ~low].max(axis=1) if np.any(~low) else np.zeros(len(a))
    return a[:, low].max(axis=1), high, np.sqrt(np.mean(err * err, axis=1))


def usage(m):
    """Worst fraction of the three bounds used, per level."""
    return np.maximum.reduce([m[0] / BOUND_LOW, m[1] / BOUND_HIGH, m[2] / BOUND_RMS])


# ---------------------------------------------------------------------------
# Where bands 11-13 sit at a rate other than 48 kHz.
#
# At 48 kHz the top bells are squeezed towards Nyquist (24 kHz), which is what
# lets them follow the target's fade between 12.5 and 20 kHz; at higher rates
# the same bells stay wide there and no choice of gains keeps the error within
# the bounds near +-40 phon, and at 44.1 kHz they are squeezed harder.  So at
# every other rate the frequency and Q of bands 11-13 are chosen for that rate
# (between 1 kHz and the top judged frequency, Q 0.3 to 5), the same at every
# level.  They are found by a min-max fit of the bound use at levels 10, 20,
# 30 and 40 (each with its own gains; the negative levels mirror them), from a
# few fixed starting layouts, keeping the best.
# ---------------------------------------------------------------------------
TOPOLOGY_BANDS = [11, 12, 13]
TOPOLOGY_LEVELS = [10, 20, 30, 40]
Q_RANGE = (0.3, 5.0)
PERTURBED_STARTS = 3


def placed_design(rate, layout, dtype=np.float32):
    f = np.array([b[0] for b in BANDS], dtype=np.float32).astype(dtype)
    q = np.array([b[1] for b in BANDS], dtype=np.float32).astype(dtype)
    for band, (fb, qb) in zip(TOPOLOGY_BANDS, layout):
        f[band], q[band] = fb, qb
    return Design(rate, f, q, single_precision=False)


def fit_topology(rate, target, log):
    top = min(20000.0, JUDGED_FRACTION * rate)
    lower = np.log([1000.0, Q_RANGE[0]] * len(TOPOLOGY_BANDS))
    upper = np.log([top, Q_RANGE[1]] * len(TOPOLOGY_BANDS))
    nl, ns = len(TOPOLOGY_LEVELS), 2 * len(TOPOLOGY_BANDS)
    freqs = judged_frequencies(rate)
    low = freqs <= f32(12500)
    bound = np.where(low, BOUND_LOW, BOUND_HIGH)
    tgt = np.array([[target(p, f) for f in freqs] for p in TOPOLOGY_LEVELS], dtype=np.float64)

    def level_errors(x):
        layout = np.exp(x[:ns]).reshape(-1, 2)
        design = placed_design(rate, layout, np.float64)
        gains = x[ns:].reshape(nl, NB)
        return design.cascade_db(gains, freqs) - tgt

    def use(x):
        return usage(metrics(level_errors(x), low)).max()

    given = [BANDS[b] for b in TOPOLOGY_BANDS]
    starts = [np.clip(np.log(np.ravel(given)), lower, upper),
              np.clip(np.log([3800.0, 0.7, 9300.0, 0.7, 0.95 * top, 1.0]), lower, upper)]
    rng = np.random.default_rng(rate)
    starts += [np.clip(starts[0] + rng.normal(0.0, 0.4, ns), lower, upper) for _ in range(PERTURBED_STARTS)]
    first_gains = np.concatenate([np.asarray(PINNED[p], dtype=np.float64) for p in TOPOLOGY_LEVELS])

    best = None
    for k, start in enumerate(starts):
        x = np.concatenate([start, first_gains])
        box = (np.concatenate([lower, np.full(nl * NB, -np.inf)]), np.concatenate([upper, np.full(nl * NB, np.inf)]))
        x = scipy.optimize.least_squares(lambda x: (level_errors(x) / bound).ravel(), x, bounds=box).x
        z = np.append(x, use(x))

        def margins(z):
            e = level_errors(z[:-1])
            rms = np.sqrt(np.mean(e * e, axis=1)) / BOUND_RMS
            return np.concatenate([(z[-1] - e / bound).ravel(), (z[-1] + e / bound).ravel(), z[-1] - rms])

        limits = list(zip(lower, upper)) + [(None, None)] * (nl * NB + 1)
        z = scipy.optimize.minimize(lambda z: z[-1], z, method="SLSQP", bounds=limits,
                                    constraints=[{"type": "ineq", "fun": margins}],
                                    options={"maxiter": 500, "ftol": 1e-10}).x
        x = z[:-1]
        x[:ns] = np.clip(x[:ns], lower, upper)
        u = use(x)
        layout = np.exp(x[:ns]).reshape(-1, 2)
        log(f"  start {k}: worst use of the bounds {u:.4f}; bands 11-13 at "
            + ", ".join(f"{fb:.0f} Hz Q {qb:.2f}" for fb, qb in layout))
        if best is None or u < best[0]:
            best = (u, layout, x[ns:].reshape(nl, NB))
    # The fit does not care which of the three bands sits where; list them by frequency.
    _, layout, gains = best
    order = np.argsort(layout[:, 0], kind="stable")
    gains = gains.copy()
    gains[:, TOPOLOGY_BANDS] = gains[:, np.array(TOPOLOGY_BANDS)[order]]
    return layout[order], {p: gains[i] for i, p in enumerate(TOPOLOGY_LEVELS)}


# ---------------------------------------------------------------------------
# The joint fit of a table.
#
# Unknowns: the 14 gains of every level 1..40 that is not pinned (at 48 kHz
# the 35 rows 2..39 other than 10, 20, 30; elsewhere all 40).  The objective is
# summed over fractional levels in steps of 0.1 on every interval between rows
# with a free end (each evaluated through the same interpolation and filter
# design as the processor) and has three parts:
#   * a least-squares term, bounds-normalised, for overall accuracy;
#   * a soft min-max term sum (|e| / (RHO * bound))^Q for every point and for
#     every level's RMS, which only bites where an error approaches its bound;
#     Q is raised in stages, so the fit moves from least squares towards
#     min-max on the worst points;
#   * a penalty on second differences of the gains across levels.
# It is minimised with damped Newton steps (Gauss-Newton curvature) and a
# backtracking line search on the exact objective.  It starts from straight
# lines between the anchor rows (the pinned rows at 48 kHz, the rows found
# with the band placement elsewhere).
# ---------------------------------------------------------------------------
RHO = 0.97                 # the soft bound sits at 97 % of the real one
LS_WEIGHT = 1.0            # weight of the least-squares term per level
SMOOTH_WEIGHT = 20.0       # weight of the second-difference penalty
Q_STAGES = [(2, 12), (4, 10), (8, 10), (16, 12), (32, 14), (64, 16)]  # (exponent, iterations)


class Fitter:
    def __init__(self, design, target, anchors, pinned):
        self.free_rows = [m for m in range(1, MAX_LEVEL + 1) if m not in pinned]
        lowest = min(self.free_rows) - 1
        steps = np.arange(max(10 * lowest, 1), 10 * MAX_LEVEL + 1)
        levels = np.concatenate([steps / 10.0, -steps / 10.0])
        self.design = design
        self.grid = Grid(levels, target, design)
        self.i, self.n, self.t = lookup_positions(self.grid.levels)
        bound = np.where(self.grid.low, BOUND_LOW, BOUND_HIGH)
        self.inv_bound = 1.0 / bound
        nf = len(self.grid.freqs)
        self.nf = nf
        # rows of the 81-row table -> (index into levels 0..40, sign)
        self.row_level = np.abs(np.arange(NUM_LEVELS) - MAX_LEVEL)
        self.row_sign = np.where(np.arange(NUM_LEVELS) < MAX_LEVEL, -1.0, 1.0)
        self.free_index = np.array(self.free_rows)
        self.base = np.zeros((MAX_LEVEL + 1, NB))
        for m, g in anchors.items():
            self.base[m] = np.asarray(g, dtype=np.float32)
        # initial guess: straight lines between the anchor rows
        fixed = [0] + sorted(anchors)
        for m in self.free_rows:
            if m in anchors:
                continue
            lo = max(k for k in fixed if k < m)
            hi = min(k for k in fixed if k > m)
            w = (m - lo) / (hi - lo)
            self.base[m] = (1 - w) * self.base[lo] + w * self.base[hi]

    def positive_rows(self, x):
        rows = self.base.copy()
        rows[self.free_index] = x.reshape(len(self.free_rows), NB)
        return rows.astype(np.float32).astype(np.float64)

    def objective(self, x, q, want_derivatives=False):
        rows = self.positive_rows(x)
        table = full_table(rows)
        gains = interpolate(table, self.grid.levels)
        err = self.design.cascade_db(gains, self.grid.freqs) - self.grid.target
        nf = self.nf
        # least squares, normalised so that a level using its whole RMS bound costs LS_WEIGHT
        ls_scale = LS_WEIGHT / (nf * BOUND_RMS ** 2)
        ms = (err * err).sum(axis=1) / (nf * BOUND_RMS ** 2)     # (rms / bound)^2
        v = np.abs(err) * self.inv_bound / RHO                    # point error / soft bound
        r = ms / RHO ** 2
        d2 = rows[:-2] - 2 * rows[1:-1] + rows[2:]
        value = (ls_scale * (err * err).sum() + (v ** q).sum() + (r ** (q / 2)).sum()
                 + SMOOTH_WEIGHT * (d2 * d2).sum())
        if not want_derivatives:
            return value, err
        # derivatives with respect to each level's 14 interpolated gains
        slopes = self.design.band_db_slopes(gains, self.grid.freqs)     # (S, 14, F)
        k = self.inv_bound / RHO
        dphi = 2 * ls_scale * err + q * v ** (q - 1) * np.sign(err) * k
        d2phi = 2 * ls_scale + q * (q - 1) * v ** (q - 2) * k * k
        c_rms = 2.0 / (nf * BOUND_RMS ** 2 * RHO ** 2)
        dpsi = (q / 2) * r ** (q / 2 - 1)
        d2psi = (q / 2) * (q / 2 - 1) * r ** (q / 2 - 2) if q > 2 else np.zeros_like(r)
        dphi = dphi + (dpsi * c_rms)[:, None] * err
        grad_r = c_rms * np.einsum("sbf,sf->sb", slopes, err)            # d r / d gains
        grad_g = np.einsum("sbf,sf->sb", slopes, dphi)
        hess_g = (np.einsum("sbf,sf,scf->sbc", slopes, d2phi + (dpsi * c_rms)[:, None], slopes)
                  + d2psi[:, None, None] * grad_r[:, :, None] * grad_r[:, None, :])
        # chain to the rows for levels 0..40
        size = (MAX_LEVEL + 1) * NB
        grad = np.zeros(size)
        hess = np.zeros((size, size))
        t = self.t.astype(np.float64)
        ends = [(self.i, 1.0 - t), (self.n, t)]
        for ra, wa in ends:
            la, sa = self.row_level[ra], self.row_sign[ra]
            ca = wa * sa
            np.add.at(grad.reshape(MAX_LEVEL + 1, NB), la, ca[:, None] * grad_g)
            for rb, wb in ends:
                lb, sb = self.row_level[rb], self.row_sign[rb]
                cb = wb * sb
                blocks = (ca * cb)[:, None, None] * hess_g
                h4 = hess.reshape(MAX_LEVEL + 1, NB, MAX_LEVEL + 1, NB)
                np.add.at(h4, (la, slice(None), lb), blocks)
        # smoothness
        dd = np.zeros((MAX_LEVEL - 1, MAX_LEVEL + 1))
        for m in range(MAX_LEVEL - 1):
            dd[m, m:m + 3] = (1.0, -2.0, 1.0)
        hs = 2 * SMOOTH_WEIGHT * np.kron(dd.T @ dd, np.eye(NB))
        grad += hs @ rows.reshape(-1)
        hess += hs
        idx = (self.free_index[:, None] * NB + np.arange(NB)[None, :]).reshape(-1)
        return value, err, grad[idx], hess[np.ix_(idx, idx)]

    def run(self, log):
        x = self.base[self.free_index].reshape(-1).copy()
        for q, iterations in Q_STAGES:
            damping = 1e-3
            for it in range(iterations):
                value, err, grad, hess = self.objective(x, q, want_derivatives=True)
                diag = np.diag(hess).copy()
                accepted = False
                for _ in range(30):
                    step = scipy.linalg.solve(hess + damping * np.diag(diag + 1e-9), -grad,
                                              assume_a="pos")
                    x_new = x + step
                    new_value, _ = self.objective(x_new, q)
                    if new_value < value:
                        x, accepted = x_new, True
                        damping = max(damping / 3.0, 1e-9)
                        break
                    damping *= 4.0
                if not accepted:
                    break
            m = metrics(err, self.grid.low)
            log(f"  q={q:3d}: objective {value:.6g}, worst use of the bounds {usage(m).max():.4f}")
        return full_table(self.positive_rows(x))


def fit_rate(set_and_rate):
    """(design, table, log lines) for one set's rate."""
    cs, rate = set_and_rate
    lines = []
    design, table = fit_design(cs, rate, Target(cs), lines.append)
    check_table_rules(cs, rate, table)
    return design, table, lines


def fit_design(cs, rate, target, log):
    if rate == cs.reference_rate:
        log(f"{rate} Hz: the given topology, single-precision sections; levels 1..40 fitted jointly "
            "around the pinned rows (soft min-max, rising exponent):")
        design = reference_design()
        return design, Fitter(design, target, PINNED, set(PINNED)).run(log)
    log(f"{rate} Hz: placing bands 11-13 (min-max at levels {TOPOLOGY_LEVELS}):")
    layout, anchors = fit_topology(rate, target, log)
    design = placed_design(rate, layout)
    log(f"{rate} Hz: levels 1..40 fitted jointly (soft min-max, rising exponent):")
    return design, Fitter(design, target, anchors, set()).run(log)


# ---------------------------------------------------------------------------
# The generated file: the 48 kHz table under its old name, and for every other
# rate its band layout and table, then the list of designs by rate.
# ---------------------------------------------------------------------------
def format_float(v):
    return np.format_float_positional(np.float32(v), unique=True, trim="0") + "f"


def table_name(cs, rate):
    return "kBellGainsDb" if rate == cs.reference_rate else f"kBellGainsDb{rate}"


def bands_name(cs, rate):
    return "kBellTopology" if rate == cs.reference_rate else f"kBellTopology{rate}"


def render_table(cs, rate, table):
    rows = ",\n".join("    { " + ", ".join(format_float(v) for v in row) + " }" for row in table)
    return f"const float {table_name(cs, rate)}[{NUM_LEVELS}][{NB}] = {{\n{rows}\n}};\n"


def render_bands(cs, rate, design):
    rows = ",\n".join(f"    {{ {format_float(f)}, 0.0f, {format_float(q)} }}"
                      for f, q in zip(design.band_f, design.band_q))
    return f"const std::array<FilterSpec, kNumBands> {bands_name(cs, rate)} {{ {{\n{rows}\n}} }};\n"


def code_hash():
    """This script as Python sees it, without comments, layout and docstrings."""
    tree = ast.parse(Path(__file__).read_text(encoding="utf-8"))
    for node in ast.walk(tree):
        body = getattr(node, "body", None)
        if (isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef)) and body
                and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant)
                and isinstance(body[0].value.value, str)):
            node.body = body[1:] or [ast.Pass()]
    return hashlib.sha256(ast.dump(tree).encode()).hexdigest()[:16]


def render_cpp(cs, fits):
    ref = cs.reference_rate
    others = [r for r in RATES if r != ref]
    local = "\n".join(render_bands(cs, r, fits[r][0]) + "\n" + render_table(cs, r, fits[r][1]) for r in others)
    entries = ",\n".join(f"    {{ {r}.0, {'true' if r == ref else 'false'}, &{bands_name(cs, r)}, "
                         f"{table_name(cs, r)} }}" for r in RATES)
    body = ("#include \"ISO226.h\"\n"
            "namespace qvn::ISO226\n"
            "{\n"
            + (render_table(cs, ref, fits[ref][1]) + "\n" if ref else "") +
            "namespace\n"
            "{\n"
            + local +
            "} // namespace\n"
            "\n"
            f"const std::array<RateDesign, {len(RATES)}> {cs.designs_name} {{ {{\n{entries}\n}} }};\n"
            "}\n")
    tables = hashlib.sha256(body.encode()).hexdigest()[:16]
    return (f"// Generated by tools/fit_bell_gains.py \u2014 do not edit by hand. Fit code {code_hash()}, "
            f"tables {tables}.\n" + body)


def parse_floats(text):
    return [float(v.rstrip("f")) for v in
            text.replace("{", " ").replace("}", " ").replace(";", " ").replace(",", " ").split()]


def parse_cpp(cs, text):
    """{rate: (design, table)} from a generated file."""
    fits = {}
    for rate in RATES:
        if f"float {table_name(cs, rate)}[" not in text:
            continue   # a rate not fitted yet
        body = re.search(rf"float {table_name(cs, rate)}\[{NUM_LEVELS}\]\[{NB}\] = \{{(.*?)\}};", text,
                         re.S).group(1)
        table = np.array(parse_floats(body), dtype=np.float32).reshape(NUM_LEVELS, NB)
        if rate == cs.reference_rate:
            design = reference_design()
        else:
            body = re.search(rf"{bands_name(cs, rate)} \{{ \{{(.*?)\}} \}};", text, re.S).group(1)
            bands = np.array(parse_floats(body), dtype=np.float32).reshape(NB, 3)
            design = Design(rate, bands[:, 0], bands[:, 2], single_precision=False)  # float32 already
        fits[rate] = (design, table)
    return fits


def check_table_rules(cs, rate, table):
    """The structural rules: flat level 0, odd symmetry, and the pinned rows at 48 kHz."""
    assert np.all(table[MAX_LEVEL] == 0), f"{rate} Hz: level 0 must be flat"
    for m in range(1, MAX_LEVEL + 1):
        assert np.array_equal(table[MAX_LEVEL - m], -table[MAX_LEVEL + m]), f"{rate} Hz: symmetry at {m}"
    if rate == cs.reference_rate:
        for m, g in PINNED.items():
            assert np.array_equal(table[MAX_LEVEL + m], np.asarray(g, dtype=np.float32)), f"row {m}"


def report(rate, design, table, target, log):
    whole = Grid(np.arange(-MAX_LEVEL, MAX_LEVEL + 1), target, design)
    fine = Grid(np.arange(-10 * MAX_LEVEL, 10 * MAX_LEVEL + 1) / 10.0, target, design)
    top = float(design.freqs[-1])
    layout = ", ".join(f"{f:.0f} Hz Q {q:.3f}" for f, q in zip(design.band_f[TOPOLOGY_BANDS],
                                                               design.band_q[TOPOLOGY_BANDS]))
    log(f"{rate} Hz ({'single' if design.single else 'double'}-precision sections, judged up to "
        f"{top:.0f} Hz; bands 11-13 at {layout}):")
    worst = 0.0
    between = fine.levels != np.round(fine.levels)

    def worst_line(label, grid, m, use, mask):
        k = int(np.flatnonzero(mask)[np.argmax(use[mask])])
        log(f"  {label}: worst level {grid.levels[k]:+.1f}: maxLow {m[0][k]:.4f} dB, "
            f"maxHigh {m[1][k]:.4f} dB, rms {m[2][k]:.4f} dB ({100 * use[k]:.1f} % of a bound)")

    for name, grid in (("whole levels", whole), ("every 0.1 phon", fine)):
        m = metrics(errors(table, grid), grid.low)
        use = usage(m)
        worst_line(name, grid, m, use, np.ones(len(use), dtype=bool))
        if grid is fine:
            worst_line("  between whole levels", grid, m, use, between)
        for label, values, bound in (("maxLow", m[0], BOUND_LOW), ("maxHigh", m[1], BOUND_HIGH),
                                     ("rms", m[2], BOUND_RMS)):
            k = int(np.argmax(values))
            log(f"      largest {label:7s} {values[k]:.4f} dB at {grid.levels[k]:+.1f} "
                f"({100 * values[k] / bound:.1f} % of {bound})")
        worst = max(worst, float(use.max()))
    return worst


def check_target(target):
    for p, f, expected in target.cs.target_checks:
        got = float(target(p, f))
        assert abs(got - expected) <= 0.01, f"target at {p} phon, {f} Hz: {got:.4f}, expected {expected}"
    for ln, f, expected in target.cs.contour_checks:
        got = float(target.contour(f, ln))
        assert abs(got - expected) <= 0.01, f"contour {ln} phon at {f} Hz: {got:.4f}, expected {expected}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--contours", choices=sorted(CONTOUR_SETS), default="2023",
                        help="the contour set (default 2023; 2003 writes Source/ISO226BellGains2003.cpp)")
    parser.add_argument("--check", action="store_true",
                        help="do not fit; report on the existing file")
    parser.add_argument("--verify", action="store_true",
                        help="do not fit; fail unless the file is what this script wrote (fast)")
    parser.add_argument("--rate", type=int, action="append", choices=RATES,
                        help="refit only this rate (repeatable); the others are kept from the file")
    parser.add_argument("--output", type=Path, help="file to write (default: the set's)")
    parser.add_argument("--jobs", type=int, default=WORKERS, help=f"processes (default {WORKERS})")
    args = parser.parse_args()
    cs = CONTOUR_SETS[args.contours]
    args.output = args.output or cs.output
    log = print
    started = time.monotonic()

    target = Target(cs)
    check_target(target)

    text = args.output.read_text(encoding="utf-8") if args.output.exists() else ""
    fits = parse_cpp(cs, text)
    if args.verify:
        for rate, (_, table) in fits.items():
            check_table_rules(cs, rate, table)
        if len(fits) != len(RATES) or render_cpp(cs, fits) != text:
            log(f"{args.output}: not what this script writes (its first line: {text.splitlines()[0]}; "
                f"this script's fit code: {code_hash()}); refit, or restore the file")
            return 1
        log(f"{args.output}: written by this script's fit code ({code_hash()}), unedited")
        return 0
    if not args.check:
        rates = args.rate or [r for r in RATES if r != cs.reference_rate]
        with multiprocessing.Pool(min(args.jobs, len(rates))) as pool:
            for rate, (design, table, lines) in zip(rates, pool.map(fit_rate, [(cs, r) for r in rates])):
                for line in lines:
                    log(line)
                fits[rate] = (design, table)
        args.output.write_text(render_cpp(cs, fits), encoding="utf-8")
        log(f"wrote {args.output.relative_to(ROOT) if args.output.is_relative_to(ROOT) else args.output}")
        fits = parse_cpp(cs, args.output.read_text(encoding="utf-8"))

    log(f"{cs.name}; bounds: max|err| {BOUND_LOW} dB (20 Hz-12.5 kHz), {BOUND_HIGH} dB (above 12.5 kHz), "
        f"RMS {BOUND_RMS} dB")
    ok = True
    for rate in RATES:
        design, table = fits[rate]
        check_table_rules(cs, rate, table)
        worst = report(rate, design, table, target, log)
        ok = ok and worst <= 1.0
    log(f"{'every rate within the bounds' if ok else 'BOUNDS EXCEEDED'} "
        f"({time.monotonic() - started:.1f} s)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
