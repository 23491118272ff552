// sample_manip.h
//
// Single-sample reads of a run-time format, linear amplitude <-> decibels, and a per-channel
// peak meter over an interleaved block.
//
//   float gain = dsp::DbToValue(-6.0f);
//   std::vector<double> peaks;
//   dsp::PlainPeakSearch(peaks, block, frames, channels, 16, false);   // dBFS per channel
//
// Pure functions; the peak search writes only the vector it is given.
#pragma once

#include <vector>

namespace dsp {

// One sample of format (bits, isFloat) as 16-bit: integers by shifts, floats times 32767,
// truncated and saturated (NaN gives 0). Unsupported formats give 0.
short GetSampleAsShort(const void* sample, unsigned bits, bool isFloat);
float GetSampleAsFloat(const void* sample, unsigned bits, bool isFloat);
double GetSampleAsDouble(const void* sample, unsigned bits, bool isFloat);

// 20 log10(x); non-positive x gives -6140.0 (double) or -740.0 (float).
double ValueToDb(double value);
float ValueToDb(float value);
// 10^(x / 20).
double DbToValue(double db);
float DbToValue(float db);

// Resizes peaks to channels and fills each with the channel's peak in dBFS (-6140.0 for
// silence); false for an unsupported format. Blocks of 4 GiB and more are measured whole.
bool PlainPeakSearch(std::vector<double>& peaks, const void* block, unsigned frames,
                     unsigned channels, unsigned bits, bool isFloat);

}  // namespace dsp
