// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// A "qvn/curves" payload shaped like the plug-in's: 256 log-spaced frequencies from 20 Hz to
// 20 kHz, a target that rises towards the bass by about the effective level (and a little in the
// presence region, back to 0 dB at 20 kHz), an achieved response that follows it with a small
// ripple, and fourteen bells.

export const POINTS = 256;
export const BANDS = 14;

// Share of the effective level the target reaches at frequency f: 1 at 20 Hz, 0 at 1 kHz and at
// 20 kHz, a small lift in between.
function shape(f) {
  if (f <= 1000) return Math.pow(Math.log10(1000 / f) / Math.log10(50), 1.6);
  return 0.12 * Math.sin((Math.PI * Math.log10(f / 1000)) / Math.log10(20));
}

// Unlinked (effectiveHighPhon differs), the target takes the high level from 1 kHz on. Without a
// design (designed: false) achievedDb and bands are empty, as before the plug-in has audio.
export function curvesPayload({ phon = 0, effectivePhon = phon, effectiveHighPhon = effectivePhon, outDb = 0,
                                autoMakeup = true, bypass = false, designed = true } = {}) {
  const freqs = Array.from({ length: POINTS }, (_, i) => 20 * Math.pow(1000, i / (POINTS - 1)));
  freqs[POINTS - 1] = 20000;
  const levelAt = (f) => (f < 1000 ? effectivePhon : effectiveHighPhon);
  const targetDb = freqs.map((f) => levelAt(f) * shape(f));
  targetDb[POINTS - 1] = 0;
  const achievedDb = designed
    ? targetDb.map((t, i) => t + 0.35 * Math.sin(i / 7) * Math.min(1, Math.abs(effectivePhon) / 10)) : [];
  const bands = designed ? Array.from({ length: BANDS }, (_, i) => {
    const fc = 25 * Math.pow(16000 / 25, i / (BANDS - 1));
    return { fc, gain: 0.55 * levelAt(fc) * shape(fc), Q: 1.41 };
  }) : [];
  return { freqs, targetDb, achievedDb, bands, phon, effectivePhon, effectiveHighPhon, outDb, autoMakeup, bypass };
}
