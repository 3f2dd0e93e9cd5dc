// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
//
// "qvn/meters" payloads recorded from the plug-in (MeterFeed on the processor's meters): stereo
// sines at 10 phon, first at -12 dBFS, then at +1.6 dBFS (clipping), then silence. Keyed by the
// 512-sample block (48 kHz) after which each was read.

const side = (peakDb, shortTermLufs, clipped) => ({ peakDb, shortTermLufs, clipped });
const reading = (input, output) => ({ input: side(...input), output: side(...output) });

export const RECORDED = {
  0: reading([-12.0, -37.2, false], [-11.0, -37.1, false]),
  60: reading([-12.0, -19.1, false], [-11.8, -19.1, false]),
  180: reading([-12.0, -14.4, false], [-11.8, -14.3, false]),
  201: reading([1.6, -13.7, true], [2.5, -13.6, true]),
  240: reading([1.6, -6.5, true], [1.8, -6.4, true]),
  303: reading([-100.0, -3.1, false], [-40.9, -3.0, false]),
  390: reading([-100.0, -3.2, false], [-100.0, -3.2, false]),
};
