// A marking's fades and gain envelope over one 100 ms block (4800 frames, 48 kHz stereo) beside
// one AudioBuffer::ApplyGain pass over the same block, for float and double samples:
//   FadesAndTwoPoints  common gain, fade-in and fade-out ends and two envelope points inside
//                      the block (at most four passes: aim 4x or less)
//   HundredPoints      a 100-point envelope inside the block (aim 3x or less)
//   Outside            a block past every fade and point (one pass: aim 1.3x or less)
// "x_anchor" is how many times longer ours takes (best of interleaved rounds). Denormals are
// flushed so that samples worn down by repeated gains do not slow one side.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "media/element/elem_marking.h"
#include "media_bench_ratio.h"

namespace {

constexpr int64_t kFrames = 4800;
constexpr unsigned kRate = 48000;

template <class T>
constexpr media::AudioCodecType kCodec = media::AudioCodecPCM32Float;
template <>
constexpr media::AudioCodecType kCodec<double> = media::AudioCodecPCM64Float;

template <class T>
media::AudioBufferPtr Block(double startSecond) {
  _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero
  auto format = std::make_shared<media::AudioFormat>(kCodec<T>, kRate, 2, nullptr);
  media::AudioBufferPtr buffer =
      media::AudioBuffer::Allocate(format, media::SampleCounter(kFrames));
  T* s = reinterpret_cast<T*>(buffer->GetMemoryPtr());
  for (int64_t i = 0; i < kFrames * 2; ++i) s[i] = static_cast<T>((i % 200) / 256.0);
  buffer->SetAudioPosition(media::AudioPosition::FromSeconds(kRate, startSecond));
  return buffer;
}

std::shared_ptr<media::RubberGainList> Points(double from, double to, int count) {
  auto list = std::make_shared<media::RubberGainList>();
  for (int i = 0; i < count; ++i)
    list->AddPoint(from + (to - from) * i / std::max(1, count - 1), 0.5 + (i % 5) * 0.1,
                   media::FadeTypeLinear);
  return list;
}

// The block covers 1.0 s to 1.1 s.
media::MediaElemMarking FadesAndTwoPoints() {
  media::MediaElemMarking m;
  m.SetCommonGain(0.9);
  m.SetFadesLeastGainDB(-30);
  m.SetRollIn(1.0);
  m.SetFadeIn(0.05);
  m.SetDuration(0.09);
  m.SetFadeOut(0.02);
  m.SetRubberGainList(Points(1.02, 1.06, 2));
  return m;
}

media::MediaElemMarking HundredPoints() {
  media::MediaElemMarking m;
  m.SetRubberGainList(Points(1.0005, 1.0995, 100));
  return m;
}

// The block at 1.0 s lies past every fade and point.
media::MediaElemMarking Outside() {
  media::MediaElemMarking m;
  m.SetFadesLeastGainDB(-30);
  m.SetFadeIn(0.2);
  m.SetDuration(0.5);
  m.SetFadeOut(0.2);
  m.SetRubberGainList(Points(0.1, 0.6, 2));
  return m;
}

using media_bench::NsPerCall;
using media_bench::Ratio;

template <class T>
void Run(benchmark::State& state, media::MediaElemMarking (*make)()) {
  const media::MediaElemMarking marking = make();
  media::AudioBufferPtr block = Block<T>(1.0);
  auto ours = [&] { marking.ApplyFadesRubberGain(*block); };
  auto anchor = [&] { block->ApplyGain(0.9, media::SampleCounter(0), media::SampleCounter(0)); };
  for (auto _ : state) ours();
  state.SetBytesProcessed(state.iterations() * kFrames * 2 * static_cast<int64_t>(sizeof(T)));
  state.counters["ns_per_call"] = NsPerCall(ours);
  state.counters["x_anchor"] = Ratio(ours, anchor);
}

template <class T>
void BM_AnchorApplyGain(benchmark::State& state) {
  media::AudioBufferPtr block = Block<T>(1.0);
  for (auto _ : state) block->ApplyGain(0.9, media::SampleCounter(0), media::SampleCounter(0));
  state.SetBytesProcessed(state.iterations() * kFrames * 2 * static_cast<int64_t>(sizeof(T)));
}
template <class T>
void BM_FadesAndTwoPoints(benchmark::State& s) {
  Run<T>(s, FadesAndTwoPoints);
}
template <class T>
void BM_HundredPoints(benchmark::State& s) {
  Run<T>(s, HundredPoints);
}
template <class T>
void BM_Outside(benchmark::State& s) {
  Run<T>(s, Outside);
}

BENCHMARK(BM_AnchorApplyGain<float>);
BENCHMARK(BM_FadesAndTwoPoints<float>);
BENCHMARK(BM_HundredPoints<float>);
BENCHMARK(BM_Outside<float>);
BENCHMARK(BM_AnchorApplyGain<double>);
BENCHMARK(BM_FadesAndTwoPoints<double>);
BENCHMARK(BM_HundredPoints<double>);
BENCHMARK(BM_Outside<double>);

}  // namespace
