// channel_routes.h
//
// The geometry every channel-routing family is made of: per routed channel a base and a stride
// on each side (a Lane), found once per call and handed to the run kernel. A side is a block
// (SampleGrid: interleaved or planar) or an array of one pointer per channel (ChannelBuffers);
// both answer Channel(c) and frameStep.
//
//   RouteMasked<true>(InterleavedGrid(dst, k), InterleavedGrid(src, channels), frames, mask);
//
// No per-sample code lives here: the samples move through ConvertRun only.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "dsp/internal/sample_kernel.h"

namespace dsp::kernel {

// One routed channel: frame f moves from src[f * srcStride] to dst[f * dstStride].
template <SampleType D, SampleType S>
struct Lane {
  D* dst;
  std::size_t dstStride;
  const S* src;
  std::size_t srcStride;
};

inline constexpr unsigned kMaxLanes = 32;
// Frames per step when several strided lanes share cache lines: one step of every lane stays
// in the first-level cache, so an interleaved block is fetched from memory once, not per lane.
inline constexpr std::uint64_t kLaneBlockFrames = 512;

template <SampleType D, SampleType S>
inline void RunLanes(const Lane<D, S>* lanes, unsigned count, std::uint64_t frames) {
  if (count == 0 || frames == 0) return;
  bool strided = false;
  for (unsigned n = 0; n < count; ++n)
    strided |= lanes[n].dstStride != 1 || lanes[n].srcStride != 1;
  if (count == 1 || !strided) {
    for (unsigned n = 0; n < count; ++n)
      ConvertRun(lanes[n].dst, lanes[n].dstStride, lanes[n].src, lanes[n].srcStride, frames);
    return;
  }
  for (std::uint64_t f = 0; f < frames; f += kLaneBlockFrames) {
    const std::uint64_t step = std::min(kLaneBlockFrames, frames - f);
    for (unsigned n = 0; n < count; ++n) {
      const Lane<D, S>& l = lanes[n];
      ConvertRun(l.dst + f * l.dstStride, l.dstStride, l.src + f * l.srcStride, l.srcStride, step);
    }
  }
}

// An array of one pointer per channel (typed or void), each buffer read or written from element
// `offset` on. kSkipNull: a null pointer yields a null channel, which the whole-block routes skip.
template <class T, class P, bool kSkipNull>
struct ChannelBuffers {
  const P* pointers;
  std::uint64_t offset;
  static constexpr std::size_t frameStep = 1;

  T* Channel(std::uint64_t c) const {
    P p = pointers[c];
    if constexpr (kSkipNull) {
      if (p == nullptr) return nullptr;
    }
    return static_cast<T*>(p) + offset;
  }
};

// The mask bits below `channels` (all 32 for 32 channels); 0 for 0 or more than 32 channels.
inline unsigned EffectiveMask(unsigned channels, unsigned mask) {
  if (channels == 0 || channels > kMaxLanes) return 0;
  return channels == kMaxLanes ? mask : mask & ((1u << channels) - 1);
}

// Channel c to channel c for every channel; a null channel on either side is skipped.
template <SampleType D, SampleType S, class DstSide, class SrcSide>
inline void RouteEvery(const DstSide& dst, const SrcSide& src, std::uint64_t frames,
                       unsigned channels) {
  if (frames == 0) return;
  Lane<D, S> lanes[kMaxLanes];
  for (unsigned first = 0; first < channels; first += kMaxLanes) {
    const unsigned end = channels - first > kMaxLanes ? first + kMaxLanes : channels;
    unsigned count = 0;
    for (unsigned c = first; c < end; ++c) {
      D* d = dst.Channel(c);
      const S* s = src.Channel(c);
      if (d != nullptr && s != nullptr) lanes[count++] = {d, dst.frameStep, s, src.frameStep};
    }
    RunLanes(lanes, count, frames);
  }
}

// The selected channels of a mask: the j-th selected channel i pairs full-side channel i with
// compact-side channel j. kSelect: the source is the full side; otherwise the destination is.
template <bool kSelect, SampleType D, SampleType S, class DstSide, class SrcSide>
inline void RouteMasked(const DstSide& dst, const SrcSide& src, std::uint64_t frames,
                        unsigned effectiveMask) {
  Lane<D, S> lanes[kMaxLanes];
  unsigned j = 0;
  for (unsigned m = effectiveMask; m != 0; m &= m - 1, ++j) {
    const unsigned i = static_cast<unsigned>(std::countr_zero(m));
    lanes[j] = {dst.Channel(kSelect ? j : i), dst.frameStep, src.Channel(kSelect ? i : j),
                src.frameStep};
  }
  RunLanes(lanes, j, frames);
}

// Every channel between two blocks: one run when both lie alike, else lane by lane.
template <SampleType D, SampleType S>
inline void RouteGrids(const SampleGrid<D>& dst, const SampleGrid<const S>& src,
                       std::uint64_t frames, unsigned channels) {
  if (frames == 0 || channels == 0) return;
  const RunOrder order = OrderOf(dst, frames, channels);
  if (order != RunOrder::Scattered && order == OrderOf(src, frames, channels)) {
    ConvertRun(dst.base, 1, src.base, 1, frames * channels);
    return;
  }
  RouteEvery<D, S>(dst, src, frames, channels);
}

}  // namespace dsp::kernel
