// Sample conversion against its anchors on the same buffers, one thread: memcpy of the
// destination bytes, and plain loops of the same rule as a -O3 build without -march makes them.
// Counters: samples per second of ours, and ratio_vs_<anchor> = anchor time / our time
// (above 1: faster than the anchor). Sizes are destination bytes: 64 KiB (in cache), 64 MiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/sample_convert_copy.h"
#include "dsp_bench_support.h"

namespace {

using dsp_bench::FloatNoise;
using dsp_bench::Noise;
using dsp_bench::RunAgainst;
using dsp_bench::DstBytes;

// ---- Anchors: the rule written as plain loops.

__attribute__((noinline)) void PlainShortToFloat(float* dst, const short* src, std::size_t n) {
  // Exact in float: a short fits the 24-bit significand and the factor is a power of two, so no
  // rounding takes place.
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]) * (1.0f / 32768.0f);
}

__attribute__((noinline)) void PlainDeinterleaveShortToFloat(float* dst, const short* src, std::size_t frames) {
  // Here frames counts stereo pairs, so dst needs room for 2 * frames floats. With frames = 4,
  // src[5] is the right sample of pair 2 and goes to dst[4 + 2], which is dst[6].
  for (std::size_t k = 0; k < frames; ++k) {
    dst[k] = static_cast<float>(src[2 * k]) * (1.0f / 32768.0f);
    dst[frames + k] = static_cast<float>(src[2 * k + 1]) * (1.0f / 32768.0f);
  }
}

__attribute__((noinline)) void PlainFloatToShort(short* dst, const float* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // In double the product of a float and 32768 is exact, so the limit tests below see the true
    // value.
    const double y = static_cast<double>(src[i]) * 32768.0;
    short v;
    // The limits come before the cast because converting an out-of-range double to short is
    // undefined. An input of 1.0 gives 32768 and is held at 32767. NaN fails both comparisons and
    // reaches y != y, which yields 0. What remains is cut toward zero, so -1.9 becomes -1.
    if (y > 32767.0) v = 32767;
    else if (y < -32768.0) v = -32768;
    else if (y != y) v = 0;
    else v = static_cast<short>(y);
    dst[i] = v;
  }
}

__attribute__((noinline)) void PlainSample24ToFloat(float* dst, const Sample24* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // Puts the three bytes, lowest first, in the top of a 32-bit word, so that the right shift by
    // 8 copies the sign down. Bytes 00 00 80 form 0x80000000 and shift to -8388608; FF FF FF gives
    // -1.
    const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(src[i].bytes[0]) << 8 |
                                                     static_cast<std::uint32_t>(src[i].bytes[1]) << 16 |
                                                     static_cast<std::uint32_t>(src[i].bytes[2]) << 24) >> 8;
    // Scales by 2^-23, so -8388608 becomes -1.0. A 24-bit value fits a float's significand, so
    // nothing is rounded.
    dst[i] = static_cast<float>(v) * 0x1p-23f;
  }
}

__attribute__((noinline)) void PlainFloatToSample24(Sample24* dst, const float* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    double y = static_cast<double>(src[i]) * 8388608.0;
    // The same order of tests as in PlainFloatToShort, with 24-bit limits: NaN fails both
    // comparisons and ends as 0.0, so the cast below gets a value it can hold.
    y = y > 8388607.0 ? 8388607.0 : y < -8388608.0 ? -8388608.0 : y != y ? 0.0 : y;
    const auto v = static_cast<std::int32_t>(y);
    // Stores the low byte first, the order PlainSample24ToFloat reads. Each cast keeps the low 8
    // bits, so -8388608 is stored as 00 00 80.
    dst[i] = Sample24{{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                       static_cast<unsigned char>(v >> 16)}};
  }
}

void BM_FloatCopy(benchmark::State& state) {
  const std::size_t n = DstBytes(state) / sizeof(float);
  const auto src = FloatNoise(n);
  std::vector<float> dst(n), anchor(n);
  RunAgainst(state, n, n * sizeof(float), "memcpy", [&] { dsp::CopyConvertSamples(dst.data(), src.data(), n); },
             [&] { std::memcpy(anchor.data(), src.data(), n * sizeof(float)); });
}

void BM_Sample24Copy(benchmark::State& state) {
  // At 64 KiB this is 21845 samples, or 65535 bytes. The memcpy of n * 3 bytes relies on Sample24
  // taking exactly 3 bytes.
  const std::size_t n = DstBytes(state) / 3;
  const auto src = Noise<Sample24>(n);
  std::vector<Sample24> dst(n), anchor(n);
  RunAgainst(state, n, n * 3, "memcpy", [&] { dsp::CopyConvertSamples(dst.data(), src.data(), n); },
             [&] { std::memcpy(anchor.data(), src.data(), n * 3); });
}

void BM_ShortToFloat_vsMemcpy(benchmark::State& state) {
  const std::size_t n = DstBytes(state) / sizeof(float);
  const auto src = Noise<short>(n);
  std::vector<float> dst(n), anchor(n);
  // The anchor copies dst, which ours fills first in each iteration, since src has only half as
  // many bytes as the output.
  RunAgainst(state, n, n * sizeof(float), "memcpy", [&] { dsp::CopyConvertSamples(dst.data(), src.data(), n); },
             [&] { std::memcpy(anchor.data(), dst.data(), n * sizeof(float)); });
}

void BM_ShortToFloat_vsLoop(benchmark::State& state) {
  const std::size_t n = DstBytes(state) / sizeof(float);
  const auto src = Noise<short>(n);
  std::vector<float> dst(n), anchor(n);
  // The label becomes part of the counter's name, giving ratio_vs_O3_loop.
  RunAgainst(state, n, n * sizeof(float), "O3_loop", [&] { dsp::CopyConvertSamples(dst.data(), src.data(), n); },
             [&] { PlainShortToFloat(anchor.data(), src.data(), n); });
}

void BM_DeinterleaveStereoShortToFloat_vsMemcpy(benchmark::State& state) {
  const std::size_t n = DstBytes(state) / sizeof(float);
  const auto src = Noise<short>(n);
  std::vector<float> dst(n), anchor(n);
  // The conversion takes frames, so n samples are passed as n / 2 pairs with 2 channels. Both
  // registered sizes make n even, so no sample is left over.
  RunAgainst(state, n, n * sizeof(float), "memcpy",
             [&] { dsp::CopyConvertInterleavedToPlanar(dst.data(), src.data(), n / 2, 2u); },
             [&] { std::memcpy(anchor.data(), dst.data(), n * sizeof(float)); });
}

void BM_DeinterleaveStereoShortToFloat_vsLoop(benchmark::State& state) {
  const std::size_t n = DstBytes(state) / sizeof(float);
  const auto src = Noise<short>(n);
  std::vector<float> dst(n), anchor(n);
  RunAgainst(state, n, n * sizeof(float), "O3_loop",
             [&] { dsp::CopyConvertInterleavedToPlanar(dst.data(), src.data(), n / 2, 2u); },
             [&] { PlainDeinterleaveShortToFloat(anchor.data(), src.data(), n / 2); });
}

void BM_FloatToShort_vsLoop(benchmark::State& state) {
  const std::size_t n = DstBytes(state) / sizeof(short);
  // FloatNoise spans about -2 to 2, so roughly half the samples lie beyond full scale and the
  // clamping is exercised along with the plain conversion.
  const auto src = FloatNoise(n);
  std::vector<short> dst(n), anchor(n);
  RunAgainst(state, n, n * sizeof(short), "O3_loop", [&] { dsp::CopyConvertSamples(dst.data(), src.data(), n); },
             [&] { PlainFloatToShort(anchor.data(), src.data(), n); });
}

void BM_Sample24ToFloat_vsLoop(benchmark::State& state) {
  const std::size_t n = DstBytes(state) / sizeof(float);
  // Raw bytes will do as input, since any three bytes form a 24-bit integer.
  const auto src = Noise<Sample24>(n);
  std::vector<float> dst(n), anchor(n);
  RunAgainst(state, n, n * sizeof(float), "O3_loop", [&] { dsp::CopyConvertSamples(dst.data(), src.data(), n); },
             [&] { PlainSample24ToFloat(anchor.data(), src.data(), n); });
}

void BM_FloatToSample24_vsLoop(benchmark::State& state) {
  const std::size_t n = DstBytes(state) / 3;
  const auto src = FloatNoise(n);
  std::vector<Sample24> dst(n), anchor(n);
  RunAgainst(state, n, n * 3, "O3_loop", [&] { dsp::CopyConvertSamples(dst.data(), src.data(), n); },
             [&] { PlainFloatToSample24(anchor.data(), src.data(), n); });
}

// The size is in destination bytes, so the sample count depends on the output type: 64 KiB is
// 16384 floats but 32768 shorts. UseManualTime makes the library take our time from RunAgainst and
// leave out the anchor's.
#define SIZES ->Arg(64 << 10)->Arg(64 << 20)->UseManualTime()
BENCHMARK(BM_FloatCopy) SIZES;
BENCHMARK(BM_Sample24Copy) SIZES;
BENCHMARK(BM_ShortToFloat_vsMemcpy) SIZES;
BENCHMARK(BM_ShortToFloat_vsLoop) SIZES;
BENCHMARK(BM_DeinterleaveStereoShortToFloat_vsMemcpy) SIZES;
BENCHMARK(BM_DeinterleaveStereoShortToFloat_vsLoop) SIZES;
BENCHMARK(BM_FloatToShort_vsLoop) SIZES;
BENCHMARK(BM_Sample24ToFloat_vsLoop) SIZES;
BENCHMARK(BM_FloatToSample24_vsLoop) SIZES;

}  // namespace
