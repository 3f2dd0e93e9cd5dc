#!/usr/bin/python3
"""Fits the 81 x 14 bell-gain table used by the loudness-compensation cascade.

The plug-in approximates, for each compensation level p (whole levels -40..+40
phon), the ISO 226:2023 equal-loudness difference curve with a cascade of 14
RBJ peaking filters whose frequencies and Qs are fixed; only the gains depend on
p.  At run time the gains are linearly interpolated between whole levels.  This
script fits the gains for levels 1..40 jointly (levels 1, 10, 20, 30 and 40 are
pinned, level 0 is flat, level -m is the negation of level +m), writes
Source/ISO226BellGains.cpp and prints an accuracy report.

Usage (from the repository root):
    /usr/bin/python3 tools/fit_bell_gains.py            # fit, write, report
    /usr/bin/python3 tools/fit_bell_gains.py --check    # only report on the current file

Needs Debian's python3-numpy and python3-scipy.  The run is deterministic: a
fixed starting point, fixed iteration counts and no randomness, so rerunning it
reproduces the file byte for byte.
"""

import os

# One BLAS thread: multi-threaded reductions may sum in a different order from
# run to run, and the output has to be reproducible bit for bit.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import ctypes  # noqa: E402
import ctypes.util  # noqa: E402
import math  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
OUT_CPP = ROOT / "Source" / "ISO226BellGains.cpp"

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
# ISO 226:2023, Table 1: frequency (Hz), alpha_f, L_U (dB), T_f (dB).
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

# Cascade topology: (centre frequency Hz, Q).  Band 9 sits above band 10 in
# frequency on purpose; the order is the one the processor uses.
BANDS = [
    (18.0, 0.4894931), (25.002172, 0.8575244), (28.658257, 1.2730669),
    (35.380173, 0.43717322), (87.65421, 0.60755837), (164.22223, 0.67656785),
    (331.42935, 0.70435023), (1254.9421, 1.6310475), (1287.2219, 1.6423404),
    (1537.5225, 1.4096974), (1362.3864, 1.0010633), (3468.1152, 0.8524464),
    (8008.916, 1.0365272), (11077.74, 1.2808827),
]
NB = len(BANDS)
FS = 48000.0
NUM_LEVELS = 81          # rows: level r - 40, r = 0..80
MAX_LEVEL = 40

# Pinned rows (level: gains in dB for bands 0..13), stored as float32.
PINNED = {
    1: [0.8170, -0.2033, -0.0053, 0.0497, 0.0751, 0.0208, 0.0018, 0.2990, -0.2339, 0.2475, -0.1997, -0.0829, 0.2237, 0.0487],
    10: [8.9036, -2.4474, 0.3204, 0.7602, 0.7458, 0.3666, 0.0719, 3.0540, -2.3529, 2.4916, -2.0877, -0.8796, 2.1438, 0.7448],
    20: [17.7889, -3.9147, 1.3196, 2.3335, 1.0129, 1.0632, 0.2554, 6.4119, -4.7743, 5.1123, -4.5523, -1.8804, 4.0908, 2.0571],
    30: [25.1739, -1.4562, 1.1331, 4.7404, 1.1723, 1.6764, 0.5866, 9.8432, -6.7251, 7.9782, -7.7614, -3.0024, 5.8491, 3.9317],
    40: [32.0095, 4.6685, -0.8025, 7.6420, 1.7391, 1.8955, 1.0086, 11.3608, -6.5073, 10.5699, -11.1024, -4.2137, 7.3962, 6.3897],
}

# Accuracy bounds per level: max |err| up to 12.5 kHz, above 12.5 kHz, RMS over all.
BOUND_LOW, BOUND_HIGH, BOUND_RMS = 0.94, 1.56, 0.28

# Reference values of the target (level, frequency Hz, dB), checked to 0.01 dB.
TARGET_CHECKS = [
    (40, 20, 40.33), (40, 31.5, 31.99), (40, 100, 15.28), (40, 1000, 0.00), (40, 4000, -1.95),
    (40, 8000, 9.21), (40, 12500, 7.09), (40, 16000, 3.27), (40, 20000, 0.0),
    (20, 20, 16.81), (20, 31.5, 13.00), (20, 100, 5.71), (20, 4000, -0.71), (20, 8000, 4.55),
    (20, 12500, 2.60), (20, 16000, 1.20),
    (10, 20, 7.56), (10, 100, 2.37), (10, 8000, 2.26),
]


# ---------------------------------------------------------------------------
# Target: ISO 226 contour difference, scaled by the compensation level and
# faded out between 12.5 kHz and 20 kHz.  Every step in float32.
# ---------------------------------------------------------------------------
class Target:
    def __init__(self):
        self.lg_f = [log10f(f32(row[0])) for row in ISO226_TABLE]
        self.alpha = [f32(row[1]) for row in ISO226_TABLE]
        self.lu = [f32(row[2]) for row in ISO226_TABLE]
        self.tf = [f32(row[3]) for row in ISO226_TABLE]
        self.freqs = [f32(row[0]) for row in ISO226_TABLE]

    def contour(self, f, ln):
        """Sound pressure level (dB) of the equal-loudness contour at loudness level ln."""
        f = f32(f)
        i = sum(1 for k in range(1, len(ISO226_TABLE)) if f > self.freqs[k])
        j = min(i, 27) + 1
        lgf = log10f(f)
        t = (lgf - self.lg_f[i]) / (self.lg_f[j] - self.lg_f[i] + f32(1e-10))
        a = self.alpha[i] + t * (self.alpha[j] - self.alpha[i])
        lu = self.lu[i] + t * (self.lu[j] - self.lu[i])
        tf = self.tf[i] + t * (self.tf[j] - self.tf[i])
        inner = (powf(f32(4e-10), f32(0.3) - a) * (powf(f32(10), f32(0.03) * ln) - f32(1.1803206))
                 + powf(f32(10), a * (tf + lu) / f32(10)))
        return f32(10) / a * log10f(inner) - lu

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
# Exact cascade evaluation: float32 coefficients made the way the processor
# makes them (juce::dsp::IIR::Coefficients<float>::makePeakFilter with
# gainFactor = std::pow (10.0f, gainDb / 20.0f), then normalised by a0 in
# float), magnitude evaluated in double.  At 48 kHz the float rounding of the
# coefficients moves the low bands' response by up to ~0.07 dB, so the fit is
# judged on this model, not on the ideal double-precision filters.
# ---------------------------------------------------------------------------
BAND_F = np.array([b[0] for b in BANDS], dtype=np.float32)
BAND_Q = np.array([b[1] for b in BANDS], dtype=np.float32)
OMEGA_F = (f32(2) * PI_F * BAND_F) / f32(FS)
ALPHA_F = np.array([sinf(w) for w in OMEGA_F], dtype=np.float32) / (BAND_Q * f32(2))
C2_F = f32(-2) * np.array([cosf(w) for w in OMEGA_F], dtype=np.float32)
_powf_vec = np.frompyfunc(lambda g: _libm.powf(10.0, float(g)), 1, 1)


def peak_coefficients_f32(gains_db):
    """Normalised (b0, b1, b2, a1, a2) for gains of shape (..., 14), float32 like the C++."""
    gains_db = np.asarray(gains_db, dtype=np.float32)
    gain_factor = _powf_vec(gains_db / f32(20)).astype(np.float32)
    a = np.sqrt(gain_factor)  # correctly rounded, as sqrtf
    at = ALPHA_F * a
    ao = ALPHA_F / a
    a0inv = f32(1) / (f32(1) + ao)
    c2 = np.broadcast_to(C2_F, gains_db.shape)
    return ((f32(1) + at) * a0inv, c2 * a0inv, (f32(1) - at) * a0inv,
            c2 * a0inv, (f32(1) - ao) * a0inv)


def unit_delays(freqs):
    angle = -2.0 * math.pi * np.asarray(freqs, dtype=np.float64) / FS
    z1 = np.cos(angle) + 1j * np.sin(angle)
    return z1, z1 * z1


def cascade_db_exact(gains_db, freqs):
    """Cascade response (dB) for gains of shape (..., 14) at freqs; shape (..., len(freqs))."""
    z1, z2 = unit_delays(freqs)
    b0, b1, b2, a1, a2 = (c.astype(np.float64)[..., None] for c in peak_coefficients_f32(gains_db))
    h = (b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2)
    return (20.0 * np.log10(np.abs(h))).sum(axis=-2)


def band_db_slopes(gains_db, freqs):
    """d(response dB)/d(gain dB) of each band, shape (..., 14, len(freqs)), ideal double filters."""
    z1, z2 = unit_delays(freqs)
    g = np.asarray(gains_db, dtype=np.float64)[..., None]
    w = 2.0 * np.pi * BAND_F.astype(np.float64) / FS
    alpha = (np.sin(w) / (2.0 * BAND_Q.astype(np.float64)))[:, None]
    c2 = (-2.0 * np.cos(w))[:, None]
    a = 10.0 ** (g / 40.0)
    num = 1.0 + alpha * a + c2 * z1 + (1.0 - alpha * a) * z2
    den = 1.0 + alpha / a + c2 * z1 + (1.0 - alpha / a) * z2
    d_num = alpha * (1.0 - z2)              # d num / dA
    d_den = -alpha / (a * a) * (1.0 - z2)   # d den / dA
    d_db_da = (20.0 / math.log(10.0)) * (np.real(np.conj(num) * d_num) / np.abs(num) ** 2
                                          - np.real(np.conj(den) * d_den) / np.abs(den) ** 2)
    return d_db_da * a * (math.log(10.0) / 40.0)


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
# Accuracy on the display frequencies.
# ---------------------------------------------------------------------------
class Grid:
    """Display frequencies and the target at a set of levels."""

    def __init__(self, levels, target, freqs):
        self.levels = np.asarray(levels, dtype=np.float32)
        self.freqs = freqs
        self.low = freqs <= f32(12500)
        self.target = np.array([[target(p, f) for f in freqs] for p in self.levels], dtype=np.float64)


def errors(table, grid):
    return cascade_db_exact(interpolate(table, grid.levels), grid.freqs) - grid.target


def metrics(err, low):
    """(max|err| up to 12.5 kHz, max|err| above, RMS) per row of err."""
    a = np.abs(err)
    return a[:, low].max(axis=1), a[:, ~low].max(axis=1), np.sqrt(np.mean(err * err, axis=1))


def usage(m):
    """Worst fraction of the three bounds used, per level."""
    return np.maximum.reduce([m[0] / BOUND_LOW, m[1] / BOUND_HIGH, m[2] / BOUND_RMS])


# ---------------------------------------------------------------------------
# The joint fit.
#
# Unknowns: the 14 gains of every level 2..39 that is not pinned (35 rows).
# The objective is summed over fractional levels +-1.0 .. +-40.0 in steps of
# 0.1 (each evaluated through the same interpolation and float32 filter
# design as the processor) and has three parts:
#   * a least-squares term, bounds-normalised, for overall accuracy;
#   * a soft min-max term sum (|e| / (RHO * bound))^Q for every point and for
#     every level's RMS, which only bites where an error approaches its bound;
#     Q is raised in stages, so the fit moves from least squares towards
#     min-max on the worst points;
#   * a penalty on second differences of the gains across levels.
# It is minimised with damped Newton steps (Gauss-Newton curvature) and a
# backtracking line search on the exact objective.
# ---------------------------------------------------------------------------
FREE_ROWS = [m for m in range(2, MAX_LEVEL) if m not in PINNED]
RHO = 0.97                 # the soft bound sits at 97 % of the real one
LS_WEIGHT = 1.0            # weight of the least-squares term per level
SMOOTH_WEIGHT = 20.0       # weight of the second-difference penalty
Q_STAGES = [(2, 12), (4, 10), (8, 10), (16, 12), (32, 14), (64, 16)]  # (exponent, iterations)


class Fitter:
    def __init__(self, target, freqs):
        steps = np.arange(10, 10 * MAX_LEVEL + 1)
        levels = np.concatenate([steps / 10.0, -steps / 10.0])
        self.grid = Grid(levels, target, freqs)
        self.i, self.n, self.t = lookup_positions(self.grid.levels)
        bound = np.where(self.grid.low, BOUND_LOW, BOUND_HIGH)
        self.inv_bound = 1.0 / bound
        nf = len(freqs)
        self.nf = nf
        # rows of the 81-row table -> (index into levels 0..40, sign)
        self.row_level = np.abs(np.arange(NUM_LEVELS) - MAX_LEVEL)
        self.row_sign = np.where(np.arange(NUM_LEVELS) < MAX_LEVEL, -1.0, 1.0)
        self.free_index = np.array(FREE_ROWS)
        self.base = np.zeros((MAX_LEVEL + 1, NB))
        for m, g in PINNED.items():
            self.base[m] = np.asarray(g, dtype=np.float32)
        # initial guess: straight lines between the fixed rows
        fixed = [0] + sorted(PINNED)
        for m in FREE_ROWS:
            lo = max(k for k in fixed if k < m)
            hi = min(k for k in fixed if k > m)
            w = (m - lo) / (hi - lo)
            self.base[m] = (1 - w) * self.base[lo] + w * self.base[hi]

    def positive_rows(self, x):
        rows = self.base.copy()
        rows[self.free_index] = x.reshape(len(FREE_ROWS), NB)
        return rows.astype(np.float32).astype(np.float64)

    def objective(self, x, q, want_derivatives=False):
        rows = self.positive_rows(x)
        table = full_table(rows)
        gains = interpolate(table, self.grid.levels)
        err = cascade_db_exact(gains, self.grid.freqs) - self.grid.target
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
        slopes = band_db_slopes(gains, self.grid.freqs)                   # (S, 14, F)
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


# ---------------------------------------------------------------------------
# Output and report.
# ---------------------------------------------------------------------------
def format_float(v):
    return np.format_float_positional(np.float32(v), unique=True, trim="0") + "f"


def render_cpp(table):
    rows = ",\n".join("    { " + ", ".join(format_float(v) for v in row) + " }" for row in table)
    return ("// Generated by tools/fit_bell_gains.py \u2014 do not edit by hand.\n"
            "#include \"ISO226.h\"\n"
            "namespace ISO226\n"
            "{\n"
            f"const float kBellGainsDb[{NUM_LEVELS}][{NB}] = {{\n{rows}\n}};\n"
            "}\n")


def parse_cpp(text):
    body = text[text.index("= {") + 3:]
    values = [float(v.rstrip("f")) for v in
              body.replace("{", " ").replace("}", " ").replace(";", " ").replace(",", " ").split()]
    return np.array(values, dtype=np.float32).reshape(NUM_LEVELS, NB)


def check_table_rules(table):
    """The structural rules: flat level 0, pinned rows, odd symmetry."""
    assert np.all(table[MAX_LEVEL] == 0), "level 0 must be flat"
    for m, g in PINNED.items():
        assert np.array_equal(table[MAX_LEVEL + m], np.asarray(g, dtype=np.float32)), f"row {m}"
    for m in range(1, MAX_LEVEL + 1):
        assert np.array_equal(table[MAX_LEVEL - m], -table[MAX_LEVEL + m]), f"symmetry at {m}"


def report(table, target, freqs, log):
    whole = Grid(np.arange(-MAX_LEVEL, MAX_LEVEL + 1), target, freqs)
    fine = Grid(np.arange(-10 * MAX_LEVEL, 10 * MAX_LEVEL + 1) / 10.0, target, freqs)
    ok = True
    log(f"bounds: max|err| {BOUND_LOW} dB (20 Hz-12.5 kHz), {BOUND_HIGH} dB (12.5-20 kHz), "
        f"RMS {BOUND_RMS} dB")
    pinned = np.isin(np.abs(whole.levels), list(PINNED))
    between = fine.levels != np.round(fine.levels)

    def worst_line(label, grid, m, use, mask):
        k = int(np.flatnonzero(mask)[np.argmax(use[mask])])
        log(f"{label}: worst level {grid.levels[k]:+.1f}: maxLow {m[0][k]:.4f} dB, "
            f"maxHigh {m[1][k]:.4f} dB, rms {m[2][k]:.4f} dB ({100 * use[k]:.1f} % of a bound)")

    for name, grid, other, other_mask in (("whole levels", whole, "  fitted rows only", ~pinned),
                                          ("every 0.1 phon", fine, "  between whole levels", between)):
        m = metrics(errors(table, grid), grid.low)
        use = usage(m)
        worst_line(name, grid, m, use, np.ones(len(use), dtype=bool))
        worst_line(other, grid, m, use, other_mask)
        for label, values, bound in (("maxLow", m[0], BOUND_LOW), ("maxHigh", m[1], BOUND_HIGH),
                                     ("rms", m[2], BOUND_RMS)):
            k = int(np.argmax(values))
            log(f"    largest {label:7s} {values[k]:.4f} dB at {grid.levels[k]:+.1f} "
                f"({100 * values[k] / bound:.1f} % of {bound})")
        ok = ok and bool(np.all(use <= 1.0))
    return ok


def check_target(target):
    for p, f, expected in TARGET_CHECKS:
        got = float(target(p, f))
        assert abs(got - expected) <= 0.01, f"target at {p} phon, {f} Hz: {got:.4f}, expected {expected}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="do not fit; report on the existing Source/ISO226BellGains.cpp")
    parser.add_argument("--output", type=Path, default=OUT_CPP, help="file to write")
    args = parser.parse_args()
    log = print
    started = time.monotonic()

    target = Target()
    check_target(target)
    freqs = display_frequencies()

    if args.check:
        table = parse_cpp(args.output.read_text(encoding="utf-8"))
    else:
        log("fitting levels 1..40 jointly (soft min-max, rising exponent):")
        table = Fitter(target, freqs).run(log)
        check_table_rules(table)
        args.output.write_text(render_cpp(table), encoding="utf-8")
        log(f"wrote {args.output.relative_to(ROOT) if args.output.is_relative_to(ROOT) else args.output}")
        table = parse_cpp(args.output.read_text(encoding="utf-8"))

    check_table_rules(table)
    ok = report(table, target, freqs, log)
    log(f"{'all levels within the bounds' if ok else 'BOUNDS EXCEEDED'} "
        f"({time.monotonic() - started:.1f} s)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
