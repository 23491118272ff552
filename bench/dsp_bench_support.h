// dsp_bench_support.h
//
// What the sample-processing benchmarks share: pseudo-random sample buffers and the timing of
// ours against an anchor on the same buffers, alternately, in one thread.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace dsp_bench {

using Clock = std::chrono::steady_clock;

template <class T>
std::vector<T> Noise(std::size_t n) {
  std::vector<T> v(n);
  std::uint32_t x = 12345;
  auto* bytes = reinterpret_cast<unsigned char*>(v.data());
  for (std::size_t i = 0; i < n * sizeof(T); ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = static_cast<unsigned char>(x >> 24);
  }
  return v;
}

std::vector<float> FloatNoise(std::size_t n) {
  std::vector<float> v(n);
  std::uint32_t x = 777;
  for (auto& f : v) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(static_cast<std::int32_t>(x)) * 0x1p-30f;  // about -2 .. 2
  }
  return v;
}

// Times ours and the anchor alternately on the same buffers; small buffers repeat so that the
// clock reads do not dominate.
template <class Ours, class Anchor>
void RunAgainst(benchmark::State& state, std::size_t samples, std::size_t dstBytes, const char* anchorName,
                Ours ours, Anchor anchor) {
  const int repeats = static_cast<int>(std::max<std::size_t>(1, (4u << 20) / dstBytes));
  double oursTime = 0, anchorTime = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int r = 0; r < repeats; ++r) ours();
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    for (int r = 0; r < repeats; ++r) anchor();
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    const double o = std::chrono::duration<double>(t1 - t0).count();
    oursTime += o;
    anchorTime += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(o);
  }
  const double runs = static_cast<double>(state.iterations()) * repeats;
  state.SetBytesProcessed(static_cast<std::int64_t>(runs * dstBytes));
  state.counters["Gsamples_per_s"] = runs * samples / oursTime / 1e9;
  state.counters[std::string("ratio_vs_") + anchorName] = anchorTime / oursTime;
}

std::size_t DstBytes(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

}  // namespace dsp_bench
