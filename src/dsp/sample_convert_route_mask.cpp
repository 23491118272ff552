// Selection and insertion of masked channels between a full and a compact block.
#include <bit>

#include "dsp/internal/route_shapes.h"

namespace dsp {
namespace {

enum class Layout { Interleaved, Planar };

// Gives both layouts one grid type, so CopyByMask needs no index arithmetic of its own. The
// interleaved view depends on the channel count and the planar one on the plane length, here the
// frame count from offset 0.
template <Layout kLayout, class T>
kernel::SampleGrid<T> Block(T* block, unsigned channels, std::uint64_t frames) {
  if constexpr (kLayout == Layout::Interleaved) {
    return kernel::InterleavedGrid(block, channels);
  } else {
    return kernel::PlanarGrid(block, 0, frames);
  }
}

// kSelect: full source of `channels` channels into a compact destination of the k selected
// ones; otherwise a compact source into the selected channels of a full destination.
template <bool kSelect, Layout kDst, Layout kSrc, SampleType D, SampleType S>
void CopyByMask(D* dst, const S* src, std::uint64_t frames, unsigned channels, unsigned mask) {
  // Bits at or above the channel count select nothing: with 4 channels, mask 0x1A keeps bits 1 and
  // 3, so k is 2.
  const unsigned selected = kernel::EffectiveMask(channels, mask);  // one channel: bit 0 alone
  if (frames == 0 || selected == 0) return;
  const unsigned k = static_cast<unsigned>(std::popcount(selected));
  // The compact side is k channels wide and the full side keeps its own width. Selecting 0x2D from
  // 6 channels gives a source of 6 and a destination of 4; insertion swaps the two widths.
  const auto dstGrid = Block<kDst>(dst, kSelect ? k : channels, frames);
  const auto srcGrid = Block<kSrc>(src, kSelect ? channels : k, frames);
  // With all channels selected, the compact and full blocks have the same shape, so selection and
  // insertion become the same plain copy and no mask is needed.
  if (k == channels) {
    kernel::RouteGrids(dstGrid, srcGrid, frames, channels);
  } else {
    kernel::RouteMasked<kSelect, D, S>(dstGrid, srcGrid, frames, selected);
  }
}

// The template arguments name the destination layout first: CopyByMask<true, kP, kI> reads
// interleaved samples and writes planes.
constexpr Layout kI = Layout::Interleaved;
constexpr Layout kP = Layout::Planar;

// These wrappers fix direction and layouts, leaving just D and S open, which lets the family macro
// take them as plain template names.
template <SampleType D, SampleType S>
void InterleavedSel(D* dst, const S* src, std::uint64_t frames, unsigned channels, unsigned mask) {
  CopyByMask<true, kI, kI>(dst, src, frames, channels, mask);
}
// With 4 channels and mask 0xA, source frame f lands in elements 4f+1 and 4f+3; elements 4f and
// 4f+2 keep their contents.
template <SampleType D, SampleType S>
void InterleavedIns(D* dst, const S* src, std::uint64_t frames, unsigned channels, unsigned mask) {
  CopyByMask<false, kI, kI>(dst, src, frames, channels, mask);
}
template <SampleType D, SampleType S>
void InterleavedToPlanarSel(D* dst, const S* src, std::uint64_t frames, unsigned channels,
                            unsigned mask) {
  CopyByMask<true, kP, kI>(dst, src, frames, channels, mask);
}
// Compact sample j of frame f, at f*k+j, goes to c*frames+f, where c is the jth selected channel.
// Planes of unselected channels are left alone.
template <SampleType D, SampleType S>
void InterleavedToPlanarIns(D* dst, const S* src, std::uint64_t frames, unsigned channels,
                            unsigned mask) {
  CopyByMask<false, kP, kI>(dst, src, frames, channels, mask);
}
template <SampleType D, SampleType S>
void PlanarToInterleavedSel(D* dst, const S* src, std::uint64_t frames, unsigned channels,
                            unsigned mask) {
  CopyByMask<true, kI, kP>(dst, src, frames, channels, mask);
}
// Reads compact plane j at j*frames+f and writes element f*channels+c of the full block.
template <SampleType D, SampleType S>
void PlanarToInterleavedIns(D* dst, const S* src, std::uint64_t frames, unsigned channels,
                            unsigned mask) {
  CopyByMask<false, kI, kP>(dst, src, frames, channels, mask);
}

// Planar to planar: the typed forms answer in this order: degenerate call true, full mask the
// whole-block conversion, no selected bit true, unsupported other format false, else the planes.
template <class Whole, class Planes>
bool PlanarByMask(std::uint64_t frames, unsigned channels, unsigned mask, Whole whole,
                  Planes planes) {
  // The conversions arrive as callables, so these early answers are given before the other side's
  // format is looked at.
  if (frames == 0 || mask == 0 || channels == 0 || channels > kernel::kMaxLanes) return true;
  // A full mask hands its result straight through, so an unsupported format gives false here too.
  if (isChannelMaskFull(channels, mask)) return whole();
  // Catches a nonzero mask whose bits all lie beyond the channels, such as 0x30 with 4 channels.
  if (kernel::EffectiveMask(channels, mask) == 0) return true;
  return planes();
}

template <bool kSelect, SampleType D>
bool PlanarByMaskTo(D* dst, const void* src, std::uint64_t frames, unsigned channels,
                    unsigned mask, unsigned srcBits, bool srcFloat) {
  return PlanarByMask(
      frames, channels, mask,
      [&] { return CopyConvertSamples(dst, src, frames, channels, srcBits, srcFloat); },
      [&] {
        // The third argument is the answer for an unsupported format. For a supported one the
        // tag's type becomes S and the lambda returns true, as CopyByMask has no result of its
        // own.
        return kernel::DispatchSampleType(srcBits, srcFloat, false, [&](auto s) {
          using S = VELMAR_DSP_TAG_TYPE(s);
          CopyByMask<kSelect, kP, kP>(dst, static_cast<const S*>(src), frames, channels, mask);
          return true;
        });
      });
}

// Mirror of PlanarByMaskTo: the source type is fixed at compile time and the destination is
// decoded from its bits and float flag.
template <bool kSelect, SampleType S>
bool PlanarByMaskFrom(void* dst, unsigned dstBits, bool dstFloat, const S* src,
                      std::uint64_t frames, unsigned channels, unsigned mask) {
  return PlanarByMask(
      frames, channels, mask,
      [&] { return CopyConvertSamples(dst, dstBits, dstFloat, src, frames, channels); },
      [&] {
        return kernel::DispatchSampleType(dstBits, dstFloat, false, [&](auto d) {
          using D = VELMAR_DSP_TAG_TYPE(d);
          CopyByMask<kSelect, kP, kP>(static_cast<D*>(dst), src, frames, channels, mask);
          return true;
        });
      });
}

}  // namespace

#define VELMAR_DSP_MASK_FAMILY(NAME, IMPL)                                                    \
  VELMAR_DSP_EACH_PAIR_WITH(VELMAR_DSP_DEFINE_MASK_PAIR, NAME, IMPL, VELMAR_DSP_BLOCK,        \
                            VELMAR_DSP_CBLOCK)                                                \
  VELMAR_DSP_DEFINE_MASK_SHAPES_LAST(NAME, IMPL)
// Each row ties a public name to the wrapper with the same direction and layouts. A mismatched row
// would still compile, since the wrappers share one signature.
VELMAR_DSP_MASK_FAMILY(CopyConvertInterleavedChannelsSelByMask, InterleavedSel)
VELMAR_DSP_MASK_FAMILY(CopyConvertInterleavedChannelsInsByMask, InterleavedIns)
VELMAR_DSP_MASK_FAMILY(CopyConvertInterleavedChannelsToPlanarSelByMask, InterleavedToPlanarSel)
VELMAR_DSP_MASK_FAMILY(CopyConvertInterleavedChannelsToPlanarInsByMask, InterleavedToPlanarIns)
VELMAR_DSP_MASK_FAMILY(CopyConvertPlanarChannelsToInterleavedSelByMask, PlanarToInterleavedSel)
VELMAR_DSP_MASK_FAMILY(CopyConvertPlanarChannelsToInterleavedInsByMask, PlanarToInterleavedIns)
#undef VELMAR_DSP_MASK_FAMILY

#define VELMAR_DSP_PLANAR_FAMILY(NAME, SELECT)                                                  \
  template <SampleType D>                                                                      \
  bool NAME(D* dst, const void* src, std::uint64_t frames, unsigned channels, unsigned mask,   \
            unsigned srcBits, bool srcFloat) {                                                 \
    return PlanarByMaskTo<SELECT>(dst, src, frames, channels, mask, srcBits, srcFloat);        \
  }                                                                                            \
  template <SampleType S>                                                                      \
  bool NAME(void* dst, unsigned dstBits, bool dstFloat, const S* src, std::uint64_t frames,    \
            unsigned channels, unsigned mask) {                                                \
    return PlanarByMaskFrom<SELECT>(dst, dstBits, dstFloat, src, frames, channels, mask);      \
  }                                                                                            \
  VELMAR_DSP_DEFINE_MASK_RUNTIME_LAST(NAME)
VELMAR_DSP_PLANAR_FAMILY(CopyConvertPlanarChannelsSelByMask, true)
VELMAR_DSP_PLANAR_FAMILY(CopyConvertPlanarChannelsInsByMask, false)
#undef VELMAR_DSP_PLANAR_FAMILY

}  // namespace dsp
