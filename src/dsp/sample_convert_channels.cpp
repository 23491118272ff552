// Copies between different channel counts, and the layout-routed copy over them.
#include <algorithm>

#include "dsp/internal/sample_kernel.h"
#include "dsp/sample_convert_copy.h"

namespace dsp {

using kernel::DispatchSampleType;
using kernel::InterleavedGrid;
using kernel::PlanarGrid;

namespace {

// Frames a planar side has left after its offset; 0 for an offset at or past the end.
std::uint64_t FramesLeft(std::uint64_t offset, std::uint64_t total) {
  // Comparing first matters because the subtraction is unsigned: offset 12 of 10 frames would wrap
  // to 18446744073709551614. Offset 4 of 10 gives 6, and 10 of 10 gives 0.
  return offset < total ? total - offset : 0;
}

// Last stop of the five fully typed copies below. They describe both sides as grids and work out
// the frame count; the empty cases are settled here. The result is what CopyChannels returns, or 0
// when it was not called.
template <SampleType D, SampleType S>
std::uint64_t CopyChannelsIfAny(const kernel::SampleGrid<D>& dst, unsigned dstChannels,
                                const kernel::SampleGrid<const S>& src, unsigned srcChannels,
                                std::uint64_t frames) {
  // The grids are arguments and so already exist by now: this test guards the copy, not the
  // building of a grid. A zero channel count on either side gives 0 even when there are frames to
  // copy.
  if (dstChannels == 0 || srcChannels == 0 || frames == 0) return 0;
  return kernel::CopyChannels(dst, dstChannels, src, srcChannels, frames);
}

}  // namespace

// Form with both sample types known at compile time, where the other overloads of this name end
// up. The number of arguments tells them apart: six here, eight when one side is a void pointer
// with its bits and float flag, ten when both sides are.
template <SampleType D, SampleType S>
std::uint64_t CopyConvertInterleavedAudio(D* dst, std::uint64_t dstFrames, unsigned dstChannels,
                                          const S* src, std::uint64_t srcFrames,
                                          unsigned srcChannels) {
  // Neither side has an offset, so the shorter one sets the limit: 480 destination frames against
  // 512 source frames make a request for 480. The channel counts are passed twice, once to build
  // the grid and once for the zero check and the copy.
  return CopyChannelsIfAny(InterleavedGrid(dst, dstChannels), dstChannels,
                           InterleavedGrid(src, srcChannels), srcChannels,
                           std::min(dstFrames, srcFrames));
}

// Typed destination, source type given at run time. srcBits and srcFloat must describe what the
// buffer really holds, because a void pointer carries nothing to check them against.
template <SampleType D>
std::uint64_t CopyConvertInterleavedAudio(D* dst, std::uint64_t dstFrames, unsigned dstChannels,
                                          const void* src, unsigned srcBits, bool srcFloat,
                                          std::uint64_t srcFrames, unsigned srcChannels) {
  // The lambda is generic and uses just the type of its tag, never its value, so its body is
  // compiled separately for the sample types the dispatcher offers. The zero has the same type as
  // the lambda's result, which a plain 0, an int, would not.
  return DispatchSampleType(srcBits, srcFloat, std::uint64_t{0}, [&](auto tag) {
    using S = typename decltype(tag)::type;
    // The cast lets S be deduced, and six arguments select the typed pair above, so the call does
    // not come back to this overload.
    return CopyConvertInterleavedAudio(dst, dstFrames, dstChannels, static_cast<const S*>(src),
                                       srcFrames, srcChannels);
  });
}

// Typed source, destination type given at run time. This overload also takes eight arguments; what
// separates the two is where the source pointer stands, fourth there and sixth here.
template <SampleType S>
std::uint64_t CopyConvertInterleavedAudio(void* dst, unsigned dstBits, bool dstFloat,
                                          std::uint64_t dstFrames, unsigned dstChannels,
                                          const S* src, std::uint64_t srcFrames,
                                          unsigned srcChannels) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertInterleavedAudio(static_cast<D*>(dst), dstFrames, dstChannels, src,
                                       srcFrames, srcChannels);
  });
}

// Both types are given at run time and resolved one after the other: the destination here, the
// source in the eight-argument overload, then the typed pair runs. This is an ordinary function,
// not a template, so it has no line in the instantiation macros at the end.
std::uint64_t CopyConvertInterleavedAudio(void* dst, unsigned dstBits, bool dstFloat,
                                          std::uint64_t dstFrames, unsigned dstChannels,
                                          const void* src, unsigned srcBits, bool srcFloat,
                                          std::uint64_t srcFrames, unsigned srcChannels) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    // src is still a void pointer, so the overload with a typed destination is the one that fits,
    // and S is found one step further down.
    return CopyConvertInterleavedAudio(static_cast<D*>(dst), dstFrames, dstChannels, src, srcBits,
                                       srcFloat, srcFrames, srcChannels);
  });
}

// Only the source side has an offset into a longer buffer. The destination grid starts at dst
// itself, so a caller who wants to write further on has to advance that pointer.
template <SampleType D, SampleType S>
std::uint64_t CopyConvertPlanarToInterleavedAudio(D* dst, std::uint64_t dstFrames,
                                                  unsigned dstChannels, const S* src,
                                                  std::uint64_t srcOffset,
                                                  std::uint64_t srcTotalFrames,
                                                  unsigned srcChannels) {
  // Source offset 900 of 1000 leaves 100 frames, so a destination of 256 frames gets a request for
  // 100. PlanarGrid receives the whole srcTotalFrames, not the remainder; the remainder goes into
  // the frame count alone.
  return CopyChannelsIfAny(InterleavedGrid(dst, dstChannels), dstChannels,
                           PlanarGrid(src, srcOffset, srcTotalFrames), srcChannels,
                           std::min(dstFrames, FramesLeft(srcOffset, srcTotalFrames)));
}

// srcOffset and srcTotalFrames count frames, not bytes, so they mean the same for every srcBits
// and are passed on without conversion.
template <SampleType D>
std::uint64_t CopyConvertPlanarToInterleavedAudio(D* dst, std::uint64_t dstFrames,
                                                  unsigned dstChannels, const void* src,
                                                  unsigned srcBits, bool srcFloat,
                                                  std::uint64_t srcOffset,
                                                  std::uint64_t srcTotalFrames,
                                                  unsigned srcChannels) {
  return DispatchSampleType(srcBits, srcFloat, std::uint64_t{0}, [&](auto tag) {
    using S = typename decltype(tag)::type;
    return CopyConvertPlanarToInterleavedAudio(dst, dstFrames, dstChannels,
                                               static_cast<const S*>(src), srcOffset,
                                               srcTotalFrames, srcChannels);
  });
}

// The bits and the float flag directly follow the void pointer they describe, here as in the other
// families. Integers and bool convert to each other silently, so arguments in the wrong order can
// still compile; check calls against this list.
template <SampleType S>
std::uint64_t CopyConvertPlanarToInterleavedAudio(void* dst, unsigned dstBits, bool dstFloat,
                                                  std::uint64_t dstFrames, unsigned dstChannels,
                                                  const S* src, std::uint64_t srcOffset,
                                                  std::uint64_t srcTotalFrames,
                                                  unsigned srcChannels) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertPlanarToInterleavedAudio(static_cast<D*>(dst), dstFrames, dstChannels, src,
                                               srcOffset, srcTotalFrames, srcChannels);
  });
}

// Two nested lookups again, destination first. As the second one sits inside the first, the typed
// copy is compiled for the combinations of destination and source type, which is what a further
// sample type would multiply.
std::uint64_t CopyConvertPlanarToInterleavedAudio(void* dst, unsigned dstBits, bool dstFloat,
                                                  std::uint64_t dstFrames, unsigned dstChannels,
                                                  const void* src, unsigned srcBits,
                                                  bool srcFloat, std::uint64_t srcOffset,
                                                  std::uint64_t srcTotalFrames,
                                                  unsigned srcChannels) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertPlanarToInterleavedAudio(static_cast<D*>(dst), dstFrames, dstChannels, src,
                                               srcBits, srcFloat, srcOffset, srcTotalFrames,
                                               srcChannels);
  });
}

// Each side has its own offset and total, so the two buffers may differ in length. maxFrames is
// the caller's own limit on top; the largest 64-bit value leaves just the two buffer ends to
// decide.
template <SampleType D, SampleType S>
std::uint64_t CopyConvertPlanarAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                                     unsigned dstChannels, const S* src, std::uint64_t srcOffset,
                                     std::uint64_t srcTotalFrames, unsigned srcChannels,
                                     std::uint64_t maxFrames) {
  // Destination offset 100 of 1000 leaves 900, source offset 950 of 1000 leaves 50, and with
  // maxFrames 200 the result is 50. The braced form of std::min needs one common type, so all
  // three values are std::uint64_t.
  const std::uint64_t n = std::min({FramesLeft(dstOffset, dstTotalFrames),
                                    FramesLeft(srcOffset, srcTotalFrames), maxFrames});
  // The offsets go into the grids unclamped, even past the end. In that case n is 0 and
  // CopyChannels is not reached.
  return CopyChannelsIfAny(PlanarGrid(dst, dstOffset, dstTotalFrames), dstChannels,
                           PlanarGrid(src, srcOffset, srcTotalFrames), srcChannels, n);
}

// The frame limits are not examined at this level. They travel unchanged to the typed pair, which
// keeps the clamping in one place for all four overloads.
template <SampleType D>
std::uint64_t CopyConvertPlanarAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                                     unsigned dstChannels, const void* src, unsigned srcBits,
                                     bool srcFloat, std::uint64_t srcOffset,
                                     std::uint64_t srcTotalFrames, unsigned srcChannels,
                                     std::uint64_t maxFrames) {
  return DispatchSampleType(srcBits, srcFloat, std::uint64_t{0}, [&](auto tag) {
    using S = typename decltype(tag)::type;
    return CopyConvertPlanarAudio(dst, dstOffset, dstTotalFrames, dstChannels,
                                  static_cast<const S*>(src), srcOffset, srcTotalFrames,
                                  srcChannels, maxFrames);
  });
}

// dstOffset and dstTotalFrames are in frames of the destination, whatever dstBits says; the step
// from frames to memory is left until D is known.
template <SampleType S>
std::uint64_t CopyConvertPlanarAudio(void* dst, unsigned dstBits, bool dstFloat,
                                     std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                                     unsigned dstChannels, const S* src, std::uint64_t srcOffset,
                                     std::uint64_t srcTotalFrames, unsigned srcChannels,
                                     std::uint64_t maxFrames) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertPlanarAudio(static_cast<D*>(dst), dstOffset, dstTotalFrames, dstChannels,
                                  src, srcOffset, srcTotalFrames, srcChannels, maxFrames);
  });
}

// Takes thirteen arguments; the overload called below takes eleven and the typed pair nine, as
// each lookup uses up one pair of bits and float flag.
std::uint64_t CopyConvertPlanarAudio(void* dst, unsigned dstBits, bool dstFloat,
                                     std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                                     unsigned dstChannels, const void* src, unsigned srcBits,
                                     bool srcFloat, std::uint64_t srcOffset,
                                     std::uint64_t srcTotalFrames, unsigned srcChannels,
                                     std::uint64_t maxFrames) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertPlanarAudio(static_cast<D*>(dst), dstOffset, dstTotalFrames, dstChannels,
                                  src, srcBits, srcFloat, srcOffset, srcTotalFrames, srcChannels,
                                  maxFrames);
  });
}

// Here the offset belongs to the destination, and the source grid starts at src. To fill a planar
// buffer block by block, a caller raises dstOffset by the frames of each block and moves src
// itself.
template <SampleType D, SampleType S>
std::uint64_t CopyConvertInterleavedToPlanarAudio(D* dst, std::uint64_t dstOffset,
                                                  std::uint64_t dstTotalFrames,
                                                  unsigned dstChannels, const S* src,
                                                  std::uint64_t srcFrames, unsigned srcChannels) {
  // Destination offset 960 of 1000 leaves 40 frames, so a source block of 128 frames is cut to 40
  // and its other 88 frames are not requested.
  return CopyChannelsIfAny(PlanarGrid(dst, dstOffset, dstTotalFrames), dstChannels,
                           InterleavedGrid(src, srcChannels), srcChannels,
                           std::min(srcFrames, FramesLeft(dstOffset, dstTotalFrames)));
}

template <SampleType D>
std::uint64_t CopyConvertInterleavedToPlanarAudio(D* dst, std::uint64_t dstOffset,
                                                  std::uint64_t dstTotalFrames,
                                                  unsigned dstChannels, const void* src,
                                                  unsigned srcBits, bool srcFloat,
                                                  std::uint64_t srcFrames, unsigned srcChannels) {
  return DispatchSampleType(srcBits, srcFloat, std::uint64_t{0}, [&](auto tag) {
    using S = typename decltype(tag)::type;
    return CopyConvertInterleavedToPlanarAudio(dst, dstOffset, dstTotalFrames, dstChannels,
                                               static_cast<const S*>(src), srcFrames, srcChannels);
  });
}

// The source is typed, so a single lookup is enough: once D is known, the seven-argument typed
// pair is called directly.
template <SampleType S>
std::uint64_t CopyConvertInterleavedToPlanarAudio(void* dst, unsigned dstBits, bool dstFloat,
                                                  std::uint64_t dstOffset,
                                                  std::uint64_t dstTotalFrames,
                                                  unsigned dstChannels, const S* src,
                                                  std::uint64_t srcFrames, unsigned srcChannels) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertInterleavedToPlanarAudio(static_cast<D*>(dst), dstOffset, dstTotalFrames,
                                               dstChannels, src, srcFrames, srcChannels);
  });
}

// The bits and flag of the source are carried through the first lookup untouched and used in the
// second, inside the overload with a typed destination.
std::uint64_t CopyConvertInterleavedToPlanarAudio(void* dst, unsigned dstBits, bool dstFloat,
                                                  std::uint64_t dstOffset,
                                                  std::uint64_t dstTotalFrames,
                                                  unsigned dstChannels, const void* src,
                                                  unsigned srcBits, bool srcFloat,
                                                  std::uint64_t srcFrames, unsigned srcChannels) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertInterleavedToPlanarAudio(static_cast<D*>(dst), dstOffset, dstTotalFrames,
                                               dstChannels, src, srcBits, srcFloat, srcFrames,
                                               srcChannels);
  });
}

// ---- Layout-routed copy: each side becomes a grid seen from its offset, and all four layout
// pairs share the channel policy above.

namespace {

// T is deduced together with its constness, so one helper serves the writable destination and the
// const source.
template <class T>
kernel::SampleGrid<T> GridOf(T* buffer, std::uint64_t offset, std::uint64_t totalFrames,
                             unsigned channels, AudioChannelPlacement placement) {
  // Interleaved frames lie channels samples apart, so the offset is turned into samples: offset 10
  // with 2 channels moves the pointer by 20. The product is 64 bits wide because offset is. The
  // caller must have ruled out offsets past the end.
  if (placement == Interleaved) return InterleavedGrid(buffer + offset * channels, channels);
  // Reached for every value other than Interleaved, so unknown placements have to be rejected
  // before the call.
  return PlanarGrid(buffer, offset, totalFrames);
}

// A variable of an enum type can hold a number that names none of its enumerators, for example
// after a cast from an integer, hence a test for the two known values.
bool IsPlacement(AudioChannelPlacement placement) {
  return placement == Planar || placement == Interleaved;
}

}  // namespace

// Sample types are fixed at compile time, layouts at run time. The order of the steps matters:
// GridOf depends on the placements being known and on both offsets lying inside their buffers, so
// those two checks come before it.
template <SampleType D, SampleType S>
std::uint64_t CopyConvertAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                               unsigned dstChannels, AudioChannelPlacement dstPlacement,
                               const S* src, std::uint64_t srcOffset,
                               std::uint64_t srcTotalFrames, unsigned srcChannels,
                               AudioChannelPlacement srcPlacement, std::uint64_t maxFrames) {
  // Without this, GridOf would handle an unknown placement as planar. One bad side is enough to
  // end the call with 0, before either buffer is touched.
  if (!IsPlacement(dstPlacement) || !IsPlacement(srcPlacement)) return 0;
  // Offsets and totals count frames in both layouts, so the same formula serves whichever
  // placement each side has.
  const std::uint64_t n = std::min({FramesLeft(dstOffset, dstTotalFrames),
                                    FramesLeft(srcOffset, srcTotalFrames), maxFrames});
  // CopyChannelsIfAny also tests for zero frames, but that would be too late: its arguments are
  // built first. With offset 5000 of 1000 frames and 2 channels, GridOf would move the pointer by
  // 10000 samples in a buffer of 2000.
  if (n == 0) return 0;
  // With n above 0 both offsets are inside their buffers. A zero channel count has not been caught
  // yet: for an interleaved side, offset * 0 leaves the pointer where it is, and CopyChannelsIfAny
  // then returns 0.
  return CopyChannelsIfAny(GridOf(dst, dstOffset, dstTotalFrames, dstChannels, dstPlacement),
                           dstChannels,
                           GridOf(src, srcOffset, srcTotalFrames, srcChannels, srcPlacement),
                           srcChannels, n);
}

// Only the sample type is turned into a template parameter. The placements stay ordinary values
// down to GridOf, so the layouts add no further instantiations of this function.
template <SampleType D>
std::uint64_t CopyConvertAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                               unsigned dstChannels, AudioChannelPlacement dstPlacement,
                               const void* src, unsigned srcBits, bool srcFloat,
                               std::uint64_t srcOffset, std::uint64_t srcTotalFrames,
                               unsigned srcChannels, AudioChannelPlacement srcPlacement,
                               std::uint64_t maxFrames) {
  return DispatchSampleType(srcBits, srcFloat, std::uint64_t{0}, [&](auto tag) {
    using S = typename decltype(tag)::type;
    return CopyConvertAudio(dst, dstOffset, dstTotalFrames, dstChannels, dstPlacement,
                            static_cast<const S*>(src), srcOffset, srcTotalFrames, srcChannels,
                            srcPlacement, maxFrames);
  });
}

// Each side's placement comes last in its group, after the channel count, while the bits and flag
// come right after the pointer. maxFrames closes the list and applies to both sides.
template <SampleType S>
std::uint64_t CopyConvertAudio(void* dst, unsigned dstBits, bool dstFloat,
                               std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                               unsigned dstChannels, AudioChannelPlacement dstPlacement,
                               const S* src, std::uint64_t srcOffset,
                               std::uint64_t srcTotalFrames, unsigned srcChannels,
                               AudioChannelPlacement srcPlacement, std::uint64_t maxFrames) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertAudio(static_cast<D*>(dst), dstOffset, dstTotalFrames, dstChannels,
                            dstPlacement, src, srcOffset, srcTotalFrames, srcChannels,
                            srcPlacement, maxFrames);
  });
}

// The most general entry, with types and layouts all given at run time. The placements are tested
// in the typed pair, so a call with a bad one still goes through both type lookups before it gets
// 0.
std::uint64_t CopyConvertAudio(void* dst, unsigned dstBits, bool dstFloat,
                               std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                               unsigned dstChannels, AudioChannelPlacement dstPlacement,
                               const void* src, unsigned srcBits, bool srcFloat,
                               std::uint64_t srcOffset, std::uint64_t srcTotalFrames,
                               unsigned srcChannels, AudioChannelPlacement srcPlacement,
                               std::uint64_t maxFrames) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertAudio(static_cast<D*>(dst), dstOffset, dstTotalFrames, dstChannels,
                            dstPlacement, src, srcBits, srcFloat, srcOffset, srcTotalFrames,
                            srcChannels, srcPlacement, maxFrames);
  });
}

// The template bodies are in a .cpp, so other translation units can link just to the combinations
// instantiated explicitly. A new typed-pair overload or a changed parameter list needs the
// matching entry here, or its callers fail at link time.
#define VELMAR_DSP_INSTANTIATE_PAIR(D, S)                                                         \
  template std::uint64_t CopyConvertInterleavedAudio<D, S>(D*, std::uint64_t, unsigned,          \
                                                           const S*, std::uint64_t, unsigned);   \
  template std::uint64_t CopyConvertPlanarToInterleavedAudio<D, S>(                              \
      D*, std::uint64_t, unsigned, const S*, std::uint64_t, std::uint64_t, unsigned);            \
  template std::uint64_t CopyConvertPlanarAudio<D, S>(D*, std::uint64_t, std::uint64_t,          \
                                                      unsigned, const S*, std::uint64_t,         \
                                                      std::uint64_t, unsigned, std::uint64_t);   \
  template std::uint64_t CopyConvertInterleavedToPlanarAudio<D, S>(                              \
      D*, std::uint64_t, std::uint64_t, unsigned, const S*, std::uint64_t, unsigned);            \
  template std::uint64_t CopyConvertAudio<D, S>(D*, std::uint64_t, std::uint64_t, unsigned,      \
                                                AudioChannelPlacement, const S*, std::uint64_t,  \
                                                std::uint64_t, unsigned, AudioChannelPlacement,  \
                                                std::uint64_t);
// Covers the overloads where both types are template parameters. The macro after this one covers
// those with one typed side, naming every type T twice per function: once as the destination and
// once as the source.
VELMAR_DSP_EACH_PAIR(VELMAR_DSP_INSTANTIATE_PAIR)
#undef VELMAR_DSP_INSTANTIATE_PAIR

#define VELMAR_DSP_INSTANTIATE(T)                                                                  \
  template std::uint64_t CopyConvertInterleavedAudio<T>(T*, std::uint64_t, unsigned, const void*,  \
                                                        unsigned, bool, std::uint64_t, unsigned);  \
  template std::uint64_t CopyConvertInterleavedAudio<T>(void*, unsigned, bool, std::uint64_t,      \
                                                        unsigned, const T*, std::uint64_t,         \
                                                        unsigned);                                 \
  template std::uint64_t CopyConvertPlanarToInterleavedAudio<T>(                                   \
      T*, std::uint64_t, unsigned, const void*, unsigned, bool, std::uint64_t, std::uint64_t,      \
      unsigned);                                                                                   \
  template std::uint64_t CopyConvertPlanarToInterleavedAudio<T>(                                   \
      void*, unsigned, bool, std::uint64_t, unsigned, const T*, std::uint64_t, std::uint64_t,      \
      unsigned);                                                                                   \
  template std::uint64_t CopyConvertPlanarAudio<T>(T*, std::uint64_t, std::uint64_t, unsigned,     \
                                                   const void*, unsigned, bool, std::uint64_t,     \
                                                   std::uint64_t, unsigned, std::uint64_t);        \
  template std::uint64_t CopyConvertPlanarAudio<T>(void*, unsigned, bool, std::uint64_t,           \
                                                   std::uint64_t, unsigned, const T*,              \
                                                   std::uint64_t, std::uint64_t, unsigned,         \
                                                   std::uint64_t);                                 \
  template std::uint64_t CopyConvertInterleavedToPlanarAudio<T>(                                   \
      T*, std::uint64_t, std::uint64_t, unsigned, const void*, unsigned, bool, std::uint64_t,      \
      unsigned);                                                                                   \
  template std::uint64_t CopyConvertInterleavedToPlanarAudio<T>(                                   \
      void*, unsigned, bool, std::uint64_t, std::uint64_t, unsigned, const T*, std::uint64_t,      \
      unsigned);                                                                                   \
  template std::uint64_t CopyConvertAudio<T>(T*, std::uint64_t, std::uint64_t, unsigned,           \
                                             AudioChannelPlacement, const void*, unsigned, bool,   \
                                             std::uint64_t, std::uint64_t, unsigned,               \
                                             AudioChannelPlacement, std::uint64_t);                \
  template std::uint64_t CopyConvertAudio<T>(void*, unsigned, bool, std::uint64_t, std::uint64_t, \
                                             unsigned, AudioChannelPlacement, const T*,            \
                                             std::uint64_t, std::uint64_t, unsigned,               \
                                             AudioChannelPlacement, std::uint64_t);
VELMAR_DSP_EACH_TYPE(VELMAR_DSP_INSTANTIATE)
#undef VELMAR_DSP_INSTANTIATE

}  // namespace dsp
