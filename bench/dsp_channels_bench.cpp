// Channel routing against its anchors on the same buffers, one thread: memcpy of the destination
// bytes, and plain channel-by-channel loops of the same rule as a -O3 build without -march makes
// them. Counters: samples per second of ours, and ratio_vs_<anchor> = anchor time / our time
// (above 1: faster than the anchor). Sizes are destination bytes: 64 KiB (in cache), 64 MiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/sample_convert_copy.h"
#include "dsp_bench_support.h"

namespace {

using dsp_bench::DstBytes;
using dsp_bench::FloatNoise;
using dsp_bench::Noise;
using dsp_bench::RunAgainst;

// Maps the short range onto -1 up to just under 1: -32768 becomes -1.0 and 32767 becomes about
// 0.99997. The factor is a power of two, so the product is exact.
constexpr float kShortScale = 1.0f / 32768.0f;

// ---- Anchors: the families written as plain loops, one channel after another.

__attribute__((noinline)) void PlainGather(float* dst, const short* const* src, std::size_t frames,
                                           unsigned channels) {
  // Each pass fills one channel's slots with a stride of channels. With 2 channels, src[1][3]
  // lands in dst[3 * 2 + 1], which is dst[7].
  for (unsigned c = 0; c < channels; ++c)
    for (std::size_t f = 0; f < frames; ++f) dst[f * channels + c] = static_cast<float>(src[c][f]) * kShortScale;
}

__attribute__((noinline)) void PlainScatter(float* const* dst, const short* src, std::size_t frames,
                                            unsigned channels) {
  // The reverse walk of PlainGather: with 6 channels, frame 2 of channel 4 is read from src[2 * 6
  // + 4], which is src[16].
  for (unsigned c = 0; c < channels; ++c)
    for (std::size_t f = 0; f < frames; ++f) dst[c][f] = static_cast<float>(src[f * channels + c]) * kShortScale;
}

__attribute__((noinline)) void PlainSelectToPlanar(float* dst, const short* src, std::size_t frames,
                                                   unsigned channels, unsigned mask) {
  // Counts the channels taken so far rather than the channel number, so the chosen planes are
  // packed without gaps. With mask 0x12, channel 1 fills plane 0 and channel 4 fills plane 1,
  // which starts at dst[frames].
  std::size_t j = 0;
  for (unsigned c = 0; c < channels; ++c) {
    // The shift binds tighter than &, so this tests bit c of the mask. A skipped channel leaves j
    // alone and uses no room in dst.
    if (!(mask >> c & 1)) continue;
    for (std::size_t f = 0; f < frames; ++f) dst[j * frames + f] = static_cast<float>(src[f * channels + c]) * kShortScale;
    ++j;
  }
}

// Per-channel buffers of one type, and the pointer arrays the families take.
template <class T>
struct Channels {
  // Owns the samples; pointers only refers into these vectors. A copy of the struct would still
  // point into the original's buffers, so use it in place and do not resize a buffer after
  // construction.
  std::vector<std::vector<T>> buffers;
  std::vector<T*> pointers;
  Channels(unsigned count, std::size_t frames, bool noise) {
    for (unsigned c = 0; c < count; ++c) {
      // Noise starts from the same seed on each call, so all channels hold identical samples.
      // Without noise the buffers are zero-filled, which also writes to their memory before any
      // timing.
      buffers.push_back(noise ? Noise<T>(frames) : std::vector<T>(frames));
      // Stays valid when buffers grows: the outer vector moves its inner vectors, and a moved
      // vector keeps its heap block.
      pointers.push_back(buffers.back().data());
    }
  }
  // A T** does not convert implicitly to const T**, so the const is added by a cast. The array
  // itself is still the one in pointers.
  const T** ConstPointers() { return const_cast<const T**>(pointers.data()); }
};

// ---- Same-type contiguous work against memcpy.

void BM_GatherOneChannelFloat_vsMemcpy(benchmark::State& state) {
  const std::size_t n = DstBytes(state) / sizeof(float);
  // Noise fills raw bytes, so some of these floats may be NaN patterns. That suits a same-type
  // move, but FloatNoise is the choice where values matter.
  Channels<float> src(1, n, true);
  std::vector<float> dst(n), anchor(n);
  RunAgainst(state, n, n * sizeof(float), "memcpy",
             [&] { dsp::ConvertGatherChannelsToInterleave(dst.data(), 0, src.ConstPointers(), 0, n, 1u); },
             [&] { std::memcpy(anchor.data(), src.buffers[0].data(), n * sizeof(float)); });
}

void BM_ScatterPlanarFloat_vsMemcpy(benchmark::State& state) {
  const unsigned channels = 2;
  // Frames per channel: 64 KiB is 16384 floats, hence 8192 frames of 2 channels.
  const std::size_t frames = DstBytes(state) / sizeof(float) / channels;
  const auto src = FloatNoise(frames * channels);
  Channels<float> dst(channels, frames, false);
  std::vector<float> anchor(frames * channels);
  RunAgainst(state, frames * channels, frames * channels * sizeof(float), "memcpy",
             [&] { dsp::ConvertScatterPlanarChannels<float, const float>(dst.pointers.data(), 0, src.data(), 0, frames, channels); },
             [&] { std::memcpy(anchor.data(), src.data(), frames * channels * sizeof(float)); });
}

void BM_PlanarSelectFullMaskFloat_vsMemcpy(benchmark::State& state) {
  const unsigned channels = 6;
  // Six does not divide the size evenly: 64 KiB gives 2730 frames, or 16380 floats and 65520
  // bytes. Buffers, memcpy and counters all use the rounded count, so the ratio stays like for
  // like.
  const std::size_t frames = DstBytes(state) / sizeof(float) / channels;
  const auto src = FloatNoise(frames * channels);
  std::vector<float> dst(frames * channels), anchor(frames * channels);
  // Mask 0x3F sets bits 0 to 5, all six channels, so the output is as large as the source and one
  // memcpy of the whole block is a fair anchor.
  RunAgainst(state, frames * channels, frames * channels * sizeof(float), "memcpy",
             [&] { dsp::CopyConvertPlanarChannelsSelByMask(dst.data(), src.data(), frames, channels, 0x3F, 32, true); },
             [&] { std::memcpy(anchor.data(), src.data(), frames * channels * sizeof(float)); });
}

// ---- short to float between interleaved blocks and per-channel buffers, 2 and 6 channels.

void GatherShortToFloat(benchmark::State& state, bool vsLoop) {
  // The second value of each Args pair, so this function can only be registered with
  // SIZES_AND_CHANNELS.
  const unsigned channels = static_cast<unsigned>(state.range(1));
  const std::size_t frames = DstBytes(state) / sizeof(float) / channels;
  Channels<short> src(channels, frames, true);
  std::vector<float> dst(frames * channels), anchor(frames * channels);
  auto ours = [&] { dsp::ConvertGatherChannelsToInterleave(dst.data(), 0, src.ConstPointers(), 0, frames, channels); };
  // The memcpy anchor reads dst, the floats that ours has just written, because the short source
  // has only half the bytes. RunAgainst calls ours first in each iteration, so dst is filled by
  // then.
  if (vsLoop)
    RunAgainst(state, frames * channels, dst.size() * sizeof(float), "O3_loop", ours,
               [&] { PlainGather(anchor.data(), src.pointers.data(), frames, channels); });
  else
    RunAgainst(state, frames * channels, dst.size() * sizeof(float), "memcpy", ours,
               [&] { std::memcpy(anchor.data(), dst.data(), dst.size() * sizeof(float)); });
}
void BM_GatherInterleaveShortToFloat_vsMemcpy(benchmark::State& state) { GatherShortToFloat(state, false); }
void BM_GatherInterleaveShortToFloat_vsLoop(benchmark::State& state) { GatherShortToFloat(state, true); }

void ScatterShortToFloat(benchmark::State& state, bool vsLoop) {
  const unsigned channels = static_cast<unsigned>(state.range(1));
  const std::size_t frames = DstBytes(state) / sizeof(float) / channels;
  const auto src = Noise<short>(frames * channels);
  Channels<float> dst(channels, frames, false), anchor(channels, frames, false);
  std::vector<float> copy(frames * channels);
  auto ours = [&] { dsp::ConvertScatterInterleavedChannels(dst.pointers.data(), 0, src.data(), 0, frames, channels); };
  if (vsLoop)
    RunAgainst(state, frames * channels, copy.size() * sizeof(float), "O3_loop", ours,
               [&] { PlainScatter(anchor.pointers.data(), src.data(), frames, channels); });
  else
    RunAgainst(state, frames * channels, copy.size() * sizeof(float), "memcpy", ours, [&] {
      // The channels are separate allocations, so the anchor needs one memcpy for each; together
      // they cover the same bytes as ours writes.
      for (unsigned c = 0; c < channels; ++c)
        std::memcpy(anchor.pointers[c], dst.pointers[c], frames * sizeof(float));
    });
}
void BM_ScatterInterleavedShortToFloat_vsMemcpy(benchmark::State& state) { ScatterShortToFloat(state, false); }
void BM_ScatterInterleavedShortToFloat_vsLoop(benchmark::State& state) { ScatterShortToFloat(state, true); }

// 13.103 selection of 2 of 6 channels (1 and 4) into a planar block.
void SelectTwoOfSix(benchmark::State& state, bool vsLoop) {
  // 0x12 is binary 010010, so bits 1 and 4 are set. If the mask gets more bits, the factor 2 in
  // the sizes below must follow.
  const unsigned channels = 6, mask = 0x12;
  // Sized by the two channels written, not the six read. At 64 KiB that is 8192 frames, while the
  // source holds 49152 shorts, or 96 KiB.
  const std::size_t frames = DstBytes(state) / sizeof(float) / 2;
  const auto src = Noise<short>(frames * channels);
  std::vector<float> dst(frames * 2), anchor(frames * 2);
  auto ours = [&] {
    dsp::CopyConvertInterleavedChannelsToPlanarSelByMask(dst.data(), src.data(), frames, channels, mask);
  };
  if (vsLoop)
    RunAgainst(state, frames * 2, dst.size() * sizeof(float), "O3_loop", ours,
               [&] { PlainSelectToPlanar(anchor.data(), src.data(), frames, channels, mask); });
  else
    RunAgainst(state, frames * 2, dst.size() * sizeof(float), "memcpy", ours,
               [&] { std::memcpy(anchor.data(), dst.data(), dst.size() * sizeof(float)); });
}
void BM_SelectTwoOfSixShortToFloat_vsMemcpy(benchmark::State& state) { SelectTwoOfSix(state, false); }
void BM_SelectTwoOfSixShortToFloat_vsLoop(benchmark::State& state) { SelectTwoOfSix(state, true); }

// Manual time is needed because RunAgainst reports only our share through SetIterationTime;
// otherwise the anchor's time would count too. At 64 KiB RunAgainst makes 64 repeats per
// iteration, at 64 MiB just one.
#define SIZES ->Arg(64 << 10)->Arg(64 << 20)->UseManualTime()
// Adds the channel count as range(1), for the gather and scatter benchmarks that read it.
#define SIZES_AND_CHANNELS \
  ->Args({64 << 10, 2})->Args({64 << 10, 6})->Args({64 << 20, 2})->Args({64 << 20, 6})->UseManualTime()
BENCHMARK(BM_GatherOneChannelFloat_vsMemcpy) SIZES;
BENCHMARK(BM_ScatterPlanarFloat_vsMemcpy) SIZES;
BENCHMARK(BM_PlanarSelectFullMaskFloat_vsMemcpy) SIZES;
BENCHMARK(BM_GatherInterleaveShortToFloat_vsMemcpy) SIZES_AND_CHANNELS;
BENCHMARK(BM_GatherInterleaveShortToFloat_vsLoop) SIZES_AND_CHANNELS;
BENCHMARK(BM_ScatterInterleavedShortToFloat_vsMemcpy) SIZES_AND_CHANNELS;
BENCHMARK(BM_ScatterInterleavedShortToFloat_vsLoop) SIZES_AND_CHANNELS;
// Plain SIZES is enough here, as the channel count and mask are fixed inside SelectTwoOfSix.
BENCHMARK(BM_SelectTwoOfSixShortToFloat_vsMemcpy) SIZES;
BENCHMARK(BM_SelectTwoOfSixShortToFloat_vsLoop) SIZES;

}  // namespace
