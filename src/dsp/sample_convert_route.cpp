// Gathers from one pointer per channel into blocks and scatters from blocks out to them.
#include <bit>

#include "dsp/internal/route_shapes.h"

namespace dsp {
namespace {

using kernel::ChannelBuffers;
using kernel::EffectiveMask;
using kernel::InterleavedGrid;
using kernel::PlanarGrid;
using kernel::RouteEvery;
using kernel::RouteMasked;

// P is deduced from the argument, so callers name only the sample type and the null flag. The
// offset counts frames within each channel's own buffer. In this file the flag is true on the
// RouteEvery paths and false on the RouteMasked ones.
template <class T, bool kSkipNull, class P>
ChannelBuffers<T, P, kSkipNull> Buffers(const P* pointers, std::uint64_t offset) {
  return {pointers, offset};
}

bool IsFull(unsigned effectiveMask, unsigned channels) {
  // Valid only for a mask already cut down to the existing channels. For 3 channels, 0b111 has
  // three bits and is full, and 0b101 is not; a raw 0b1011 would also count three and pass
  // wrongly.
  return static_cast<unsigned>(std::popcount(effectiveMask)) == channels;
}

// Planar blocks with an offset: plane i is offset + frames long and the call covers its frames
// offset .. offset + frames - 1, so one channel is a window at the offset, and offset 0 is a
// block of planes exactly `frames` long.
template <class T>
kernel::SampleGrid<T> PlanarWindow(T* block, std::uint64_t offset, std::uint64_t frames) {
  // The plane spacing is offset + frames. With offset 2 and 4 frames the planes are 6 apart, and
  // channel 1 starts at block[1 * 6 + 2] = block[8].
  return PlanarGrid(block, offset, offset + frames);
}

// ---- Gathers (P: the pointer type of the source array, typed or void).

template <SampleType D, SampleType S, class P>
void GatherToInterleave(D* dst, std::uint64_t dstOffset, const P* src, std::uint64_t srcOffset,
                        std::uint64_t frames, unsigned channels) {
  // A null block, a null pointer array or an empty size makes the call a no-op, and this has to be
  // settled before dst is moved by the offset.
  if (dst == nullptr || src == nullptr || channels == 0 || frames == 0) return;
  // dstOffset counts frames, so it is multiplied by channels: offset 3 in a stereo block starts at
  // sample 6. srcOffset is applied to each channel pointer instead, because every source buffer
  // holds one channel.
  RouteEvery<D, S>(InterleavedGrid(dst + dstOffset * channels, channels),
                   Buffers<const S, true>(src, srcOffset), frames, channels);
}

template <SampleType D, SampleType S, class P>
void GatherToInterleaveIns(D* dst, const P* src, std::uint64_t frames, unsigned channels,
                           unsigned mask) {
  // The cut-down mask, not the caller's, is used from here on. If no selected channel exists, it
  // is 0 and nothing is written.
  const unsigned selected = EffectiveMask(channels, mask);
  if (frames == 0 || selected == 0) return;
  // A full mask of two or more channels is the whole-block gather, null tests included.
  if (channels > 1 && IsFull(selected, channels)) {
    GatherToInterleave<D, S>(dst, 0, src, 0, frames, channels);
    return;
  }
  // Reached for a partial mask or a single channel. The grid still spans all channels, so in a
  // 4-channel block the frames stay 4 samples apart even when only two channels are selected.
  RouteMasked<false, D, S>(InterleavedGrid(dst, channels), Buffers<const S, false>(src, 0), frames,
                           selected);
}

template <SampleType D, SampleType S, class P>
void GatherToPlanar(D* dst, std::uint64_t dstOffset, const P* src, std::uint64_t srcOffset,
                    std::uint64_t frames, unsigned channels) {
  if (channels == 0 || frames == 0) return;
  // PlanarWindow derives the plane length from dstOffset + frames, so the block must be laid out
  // for this very call. A block with longer planes would have its later channels written to the
  // wrong place.
  RouteEvery<D, S>(PlanarWindow(dst, dstOffset, frames), Buffers<const S, true>(src, srcOffset),
                   frames, channels);
}

template <SampleType D, SampleType S, class P>
void GatherToPlanarIns(D* dst, const P* src, std::uint64_t frames, unsigned channels,
                       unsigned mask) {
  const unsigned selected = EffectiveMask(channels, mask);
  if (frames == 0 || selected == 0) return;
  // Mask forms take no offsets: planes are exactly frames long and the channel buffers are read
  // from their start. A full mask stays on the masked route here, without the switch that the
  // interleaving form makes.
  RouteMasked<false, D, S>(PlanarGrid(dst, 0, frames), Buffers<const S, false>(src, 0), frames,
                           selected);
}

// ---- Scatters (P: the pointer type of the destination array).

template <SampleType D, SampleType S, class P>
void ScatterPlanar(const P* dst, std::uint64_t dstOffset, const S* src, std::uint64_t srcOffset,
                   std::uint64_t frames, unsigned channels) {
  if (dst == nullptr || src == nullptr || channels == 0 || frames == 0) return;
  // The offset roles are reversed against the gather: dstOffset moves within each channel buffer,
  // while srcOffset also sets the spacing of the source planes.
  RouteEvery<D, S>(Buffers<D, true>(dst, dstOffset), PlanarWindow(src, srcOffset, frames), frames,
                   channels);
}

template <SampleType D, SampleType S, class P>
void ScatterPlanarSel(const P* dst, const S* src, std::uint64_t frames, unsigned channels,
                      unsigned mask) {
  const unsigned selected = EffectiveMask(channels, mask);
  if (frames == 0 || selected == 0) return;
  // The leading flag is true in both masked scatters and false in both masked gathers, so it must
  // change along with the direction when one of these is used as a pattern.
  RouteMasked<true, D, S>(Buffers<D, false>(dst, 0), PlanarGrid(src, 0, frames), frames,
                          selected);
}

template <SampleType D, SampleType S, class P>
void ScatterInterleaved(const P* dst, std::uint64_t dstOffset, const S* src,
                        std::uint64_t srcOffset, std::uint64_t frames, unsigned channels) {
  if (dst == nullptr || src == nullptr || channels == 0 || frames == 0) return;
  // The interleaved source is advanced by whole frames. With srcOffset 2 and 3 channels, reading
  // starts at src[6], which is channel 0 of frame 2.
  RouteEvery<D, S>(Buffers<D, true>(dst, dstOffset),
                   InterleavedGrid(src + srcOffset * channels, channels), frames, channels);
}

template <SampleType D, SampleType S, class P>
void ScatterInterleavedSel(const P* dst, const S* src, std::uint64_t frames, unsigned channels,
                           unsigned mask) {
  const unsigned selected = EffectiveMask(channels, mask);
  if (frames == 0 || selected == 0) return;
  RouteMasked<true, D, S>(Buffers<D, false>(dst, 0), InterleavedGrid(src, channels), frames,
                          selected);
}

}  // namespace

// Plain typed pairs.
#define VELMAR_DSP_PLAIN_PAIRS(NAME, IMPL, PAIR, DSTP, SRCP) \
  VELMAR_DSP_EACH_PAIR_WITH(PAIR, NAME, IMPL, DSTP, SRCP)
// Binds the public names to the templates above. Gathers pass a block as destination and an array
// of const pointers as source; scatters pass an array as destination and a const block as source.
// Swapping these arguments would give the wrong signature.
VELMAR_DSP_PLAIN_PAIRS(ConvertGatherChannelsToInterleave, GatherToInterleave,
                       VELMAR_DSP_DEFINE_OFFSET_PAIR, VELMAR_DSP_BLOCK, VELMAR_DSP_CARRAY)
VELMAR_DSP_PLAIN_PAIRS(ConvertGatherChannelsToInterleaveIns, GatherToInterleaveIns,
                       VELMAR_DSP_DEFINE_MASK_PAIR, VELMAR_DSP_BLOCK, VELMAR_DSP_CARRAY)
VELMAR_DSP_PLAIN_PAIRS(ConvertScatterInterleavedChannels, ScatterInterleaved,
                       VELMAR_DSP_DEFINE_OFFSET_PAIR, VELMAR_DSP_ARRAY, VELMAR_DSP_CBLOCK)
VELMAR_DSP_PLAIN_PAIRS(ConvertScatterInterleavedChannelsSel, ScatterInterleavedSel,
                       VELMAR_DSP_DEFINE_MASK_PAIR, VELMAR_DSP_ARRAY, VELMAR_DSP_CBLOCK)
#undef VELMAR_DSP_PLAIN_PAIRS

// Template typed pairs of the planar gather and scatter (source type const-qualified).
template <SampleType D, ConstSampleType S>
void ConvertGatherChannelsToPlanar(D* dst, std::uint64_t dstOffset, S** src,
                                   std::uint64_t srcOffset, std::uint64_t frames,
                                   unsigned channels) {
  // S arrives const-qualified, for example const short from a const short** argument, while the
  // implementation takes the bare sample type and adds const itself. Removing it here lets both
  // const-qualified and plain spellings share one implementation type.
  GatherToPlanar<D, std::remove_const_t<S>>(dst, dstOffset, src, srcOffset, frames, channels);
}

template <SampleType D, ConstSampleType S>
void ConvertGatherChannelsToPlanarIns(D* dst, S** src, std::uint64_t frames, unsigned channels,
                                      unsigned mask) {
  GatherToPlanarIns<D, std::remove_const_t<S>>(dst, src, frames, channels, mask);
}

template <SampleType D, ConstSampleType S>
void ConvertScatterPlanarChannels(D** dst, std::uint64_t dstOffset, S* src,
                                  std::uint64_t srcOffset, std::uint64_t frames,
                                  unsigned channels) {
  ScatterPlanar<D, std::remove_const_t<S>>(dst, dstOffset, src, srcOffset, frames, channels);
}

template <SampleType D, ConstSampleType S>
void ConvertScatterPlanarChannelsSel(D** dst, S* src, std::uint64_t frames, unsigned channels,
                                     unsigned mask) {
  ScatterPlanarSel<D, std::remove_const_t<S>>(dst, src, frames, channels, mask);
}

// Instantiated with const S, since the constraint of these templates is on the const-qualified
// type and a caller's const S** deduces exactly that.
#define VELMAR_DSP_INSTANTIATE_PLANAR_PAIRS(D, S)                                                 \
  template void ConvertGatherChannelsToPlanar<D, const S>(D*, std::uint64_t, const S**,           \
                                                          std::uint64_t, std::uint64_t, unsigned); \
  template void ConvertGatherChannelsToPlanarIns<D, const S>(D*, const S**, std::uint64_t,        \
                                                             unsigned, unsigned);                 \
  template void ConvertScatterPlanarChannels<D, const S>(D**, std::uint64_t, const S*,            \
                                                         std::uint64_t, std::uint64_t, unsigned);  \
  template void ConvertScatterPlanarChannelsSel<D, const S>(D**, const S*, std::uint64_t,         \
                                                            unsigned, unsigned);
VELMAR_DSP_EACH_PAIR(VELMAR_DSP_INSTANTIATE_PLANAR_PAIRS)
#undef VELMAR_DSP_INSTANTIATE_PLANAR_PAIRS

// Typed-destination and typed-source forms and run-time entries.
VELMAR_DSP_DEFINE_OFFSET_SHAPES(ConvertGatherChannelsToInterleave, GatherToInterleave,
                                VELMAR_DSP_BLOCK, VELMAR_DSP_CARRAY)
VELMAR_DSP_DEFINE_MASK_SHAPES_BESIDE(ConvertGatherChannelsToInterleaveIns, GatherToInterleaveIns,
                                     VELMAR_DSP_BLOCK, VELMAR_DSP_CARRAY)
VELMAR_DSP_DEFINE_OFFSET_SHAPES(ConvertGatherChannelsToPlanar, GatherToPlanar, VELMAR_DSP_BLOCK,
                                VELMAR_DSP_CARRAY)
VELMAR_DSP_DEFINE_MASK_SHAPES_BESIDE(ConvertGatherChannelsToPlanarIns, GatherToPlanarIns,
                                     VELMAR_DSP_BLOCK, VELMAR_DSP_CARRAY)
VELMAR_DSP_DEFINE_OFFSET_SHAPES(ConvertScatterPlanarChannels, ScatterPlanar, VELMAR_DSP_ARRAY,
                                VELMAR_DSP_CBLOCK)
VELMAR_DSP_DEFINE_MASK_SHAPES_BESIDE(ConvertScatterPlanarChannelsSel, ScatterPlanarSel,
                                     VELMAR_DSP_ARRAY, VELMAR_DSP_CBLOCK)
VELMAR_DSP_DEFINE_OFFSET_SHAPES(ConvertScatterInterleavedChannels, ScatterInterleaved,
                                VELMAR_DSP_ARRAY, VELMAR_DSP_CBLOCK)
VELMAR_DSP_DEFINE_MASK_SHAPES_BESIDE(ConvertScatterInterleavedChannelsSel, ScatterInterleavedSel,
                                     VELMAR_DSP_ARRAY, VELMAR_DSP_CBLOCK)

}  // namespace dsp
