// Interleaving, de-interleaving and windows with frame offsets.
#include <algorithm>

#include "dsp/internal/sample_kernel.h"
#include "dsp/sample_convert_copy.h"

namespace dsp {

using kernel::DispatchSampleType;
using kernel::InterleavedGrid;
using kernel::PlanarGrid;

// ---- Whole-block interleaving and de-interleaving.

template <SampleType D, SampleType S>
void CopyConvertInterleavedToPlanar(D* dst, const S* src, std::uint64_t frames, unsigned channels) {
  // Frame k of channel i is dst[i * frames + k] on the planar side and src[k * channels + i] on
  // the interleaved side. With 3 stereo frames, the right sample of frame 1 is read from src[1 * 2
  // + 1] = src[3] and written to dst[1 * 3 + 1] = dst[4]. The planes sit back to back, so dst
  // needs room for frames * channels samples.
  kernel::ConvertGrid(PlanarGrid(dst, 0, frames), InterleavedGrid(src, channels), frames, channels);
}

// Resolves only the source type, since D is known at compile time. The result says whether srcBits
// and srcFloat name a supported format, not whether samples moved: zero frames or zero channels
// with a supported format still give true.
template <SampleType D>
bool CopyConvertInterleavedToPlanar(D* dst, const void* src, std::uint64_t frames,
                                    unsigned channels, unsigned srcBits, bool srcFloat) {
  // The third argument is what comes back when the format matches no sample type. The lambda is
  // not run then, so dst keeps its contents.
  return DispatchSampleType(srcBits, srcFloat, false, [&](auto tag) {
    using S = typename decltype(tag)::type;
    // Four arguments with a typed source pick the typed-pair overload, so this is a step down to
    // the conversion and not a recursion. The cast is right only if src really holds samples of S;
    // nothing here can check the caller's description against the buffer.
    CopyConvertInterleavedToPlanar(dst, static_cast<const S*>(src), frames, channels);
    return true;
  });
}

// For a caller that knows S but picks the destination format at run time. The size of a written
// sample follows from dstBits and dstFloat, so dst must be sized for frames * channels samples of
// that format, not of S.
template <SampleType S>
bool CopyConvertInterleavedToPlanar(void* dst, unsigned dstBits, bool dstFloat, const S* src,
                                    std::uint64_t frames, unsigned channels) {
  return DispatchSampleType(dstBits, dstFloat, false, [&](auto tag) {
    using D = typename decltype(tag)::type;
    CopyConvertInterleavedToPlanar(static_cast<D*>(dst), src, frames, channels);
    return true;
  });
}

// Resolves the two formats in turn: the destination here, the source in the overload with a typed
// destination. Each level turns one run-time description into a type, and the innermost call has
// both types fixed.
bool CopyConvertInterleavedToPlanar(void* dst, unsigned dstBits, bool dstFloat, const void* src,
                                    std::uint64_t frames, unsigned channels, unsigned srcBits,
                                    bool srcFloat) {
  return DispatchSampleType(dstBits, dstFloat, false, [&](auto tag) {
    using D = typename decltype(tag)::type;
    // The inner result is passed on instead of a plain true, because the source format can still
    // be rejected after the destination was accepted. A 16-bit integer destination with a 64-bit
    // integer source ends here with false and an untouched dst.
    return CopyConvertInterleavedToPlanar(static_cast<D*>(dst), src, frames, channels, srcBits,
                                          srcFloat);
  });
}

template <SampleType D, SampleType S>
void CopyConvertPlanarToInterleaved(D* dst, const S* src, std::uint64_t frames, unsigned channels) {
  // ConvertGrid takes the destination first, so the grids swap places against the other direction.
  // Planes {10, 11, 12, 20, 21, 22} with 3 frames and 2 channels come out as {10, 20, 11, 21, 12,
  // 22}.
  kernel::ConvertGrid(InterleavedGrid(dst, channels), PlanarGrid(src, 0, frames), frames, channels);
}

template <SampleType D>
bool CopyConvertPlanarToInterleaved(D* dst, const void* src, std::uint64_t frames,
                                    unsigned channels, unsigned srcBits, bool srcFloat) {
  return DispatchSampleType(srcBits, srcFloat, false, [&](auto tag) {
    using S = typename decltype(tag)::type;
    CopyConvertPlanarToInterleaved(dst, static_cast<const S*>(src), frames, channels);
    return true;
  });
}

template <SampleType S>
bool CopyConvertPlanarToInterleaved(void* dst, unsigned dstBits, bool dstFloat, const S* src,
                                    std::uint64_t frames, unsigned channels) {
  // A rejected destination format, such as 16-bit float, returns false before src is read.
  return DispatchSampleType(dstBits, dstFloat, false, [&](auto tag) {
    using D = typename decltype(tag)::type;
    CopyConvertPlanarToInterleaved(static_cast<D*>(dst), src, frames, channels);
    return true;
  });
}

bool CopyConvertPlanarToInterleaved(void* dst, unsigned dstBits, bool dstFloat, const void* src,
                                    std::uint64_t frames, unsigned channels, unsigned srcBits,
                                    bool srcFloat) {
  return DispatchSampleType(dstBits, dstFloat, false, [&](auto tag) {
    using D = typename decltype(tag)::type;
    // Six arguments with a typed destination select the overload that still has srcBits and
    // srcFloat to resolve. Its false must travel back through this lambda, or an unsupported
    // source would be reported as converted.
    return CopyConvertPlanarToInterleaved(static_cast<D*>(dst), src, frames, channels, srcBits,
                                          srcFloat);
  });
}

// ---- Windows with frame offsets. Every frame count is an exact minimum of what each side
// has left after its offset, so no sum of an offset and a count can wrap.

template <SampleType D, SampleType S>
std::uint64_t CopyConvertPlanarToInterleavedWithOffset(D* dst, std::uint64_t dstFrames,
                                                       const S* src, std::uint64_t srcOffset,
                                                       std::uint64_t srcTotalFrames,
                                                       unsigned channels) {
  // The offset test must come before the subtraction below: with srcOffset 5 and srcTotalFrames 4
  // the unsigned difference would wrap to a huge count and the copy would run past the planes. An
  // offset equal to the total is already the end, so it gives 0, like an empty destination or no
  // channels.
  if (channels == 0 || dstFrames == 0 || srcOffset >= srcTotalFrames) return 0;
  // dstFrames is the room in dst, the difference is what remains of each source plane. Planes of 4
  // frames read from offset 1 into room for 8 give min(8, 3) = 3.
  const std::uint64_t n = std::min(dstFrames, srcTotalFrames - srcOffset);
  // The plane spacing is the full srcTotalFrames, not n; with n, later channels would be read from
  // inside the first plane. With offset 1 and planes of 4, channel 1 starts at src[1 * 4 + 1] =
  // src[5]. The interleaved side has no offset and is filled from dst[0].
  kernel::ConvertGrid(InterleavedGrid(dst, channels), PlanarGrid(src, srcOffset, srcTotalFrames),
                      n, channels);
  // Counts frames, not samples: 3 stereo frames return 3 although 6 samples were written.
  return n;
}

template <SampleType D>
std::uint64_t CopyConvertPlanarToInterleavedWithOffset(D* dst, std::uint64_t dstFrames,
                                                       const void* src, unsigned srcBits,
                                                       bool srcFloat, std::uint64_t srcOffset,
                                                       std::uint64_t srcTotalFrames,
                                                       unsigned channels) {
  // An unsupported format and an empty window both come back as 0, so a caller that must tell them
  // apart has to check the format itself.
  return DispatchSampleType(srcBits, srcFloat, std::uint64_t{0}, [&](auto tag) {
    using S = typename decltype(tag)::type;
    // Offsets and totals go on unchanged because they count frames, not bytes, and need no
    // rescaling for the size of S. The bounds are checked in the typed-pair overload.
    return CopyConvertPlanarToInterleavedWithOffset(dst, dstFrames, static_cast<const S*>(src),
                                                    srcOffset, srcTotalFrames, channels);
  });
}

// Each side's format follows its own pointer, so dstBits and dstFloat come before dstFrames here,
// while the form with a typed destination has the frame count second.
template <SampleType S>
std::uint64_t CopyConvertPlanarToInterleavedWithOffset(void* dst, unsigned dstBits, bool dstFloat,
                                                       std::uint64_t dstFrames, const S* src,
                                                       std::uint64_t srcOffset,
                                                       std::uint64_t srcTotalFrames,
                                                       unsigned channels) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertPlanarToInterleavedWithOffset(static_cast<D*>(dst), dstFrames, src,
                                                    srcOffset, srcTotalFrames, channels);
  });
}

std::uint64_t CopyConvertPlanarToInterleavedWithOffset(void* dst, unsigned dstBits, bool dstFloat,
                                                       std::uint64_t dstFrames, const void* src,
                                                       unsigned srcBits, bool srcFloat,
                                                       std::uint64_t srcOffset,
                                                       std::uint64_t srcTotalFrames,
                                                       unsigned channels) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    // Only dst gets its type here; src stays void until the next overload reads srcBits and
    // srcFloat. A failure on either level yields 0.
    return CopyConvertPlanarToInterleavedWithOffset(static_cast<D*>(dst), dstFrames, src, srcBits,
                                                    srcFloat, srcOffset, srcTotalFrames, channels);
  });
}

template <SampleType D, SampleType S>
std::uint64_t CopyConvertPlanarWithOffset(D* dst, std::uint64_t dstOffset,
                                          std::uint64_t dstTotalFrames, const S* src,
                                          std::uint64_t srcOffset, std::uint64_t srcTotalFrames,
                                          unsigned channels, std::uint64_t maxFrames) {
  // Both offsets are tested because both are subtracted below. maxFrames is not: a limit of 0
  // makes n zero, and the grid conversion then has no frames to cover.
  if (channels == 0 || dstOffset >= dstTotalFrames || srcOffset >= srcTotalFrames) return 0;
  // The limits are the caller's cap, the room left in each destination plane and the frames left
  // in each source plane. With maxFrames 10, destination offset 5 of 8 and source offset 4 of 6
  // this is min(10, 3, 2) = 2. UINT64_MAX as maxFrames leaves the planes as the only limits.
  const std::uint64_t n =
      std::min({maxFrames, dstTotalFrames - dstOffset, srcTotalFrames - srcOffset});
  // Each side keeps its own plane length, so the spacing may differ. With destination planes of 8
  // and source planes of 6, offsets 5 and 4, channel 1 is read from src[6 + 4] = src[10] and
  // written to dst[8 + 5] = dst[13]. Samples outside the window keep their values.
  kernel::ConvertGrid(PlanarGrid(dst, dstOffset, dstTotalFrames),
                      PlanarGrid(src, srcOffset, srcTotalFrames), n, channels);
  return n;
}

template <SampleType D>
std::uint64_t CopyConvertPlanarWithOffset(D* dst, std::uint64_t dstOffset,
                                          std::uint64_t dstTotalFrames, const void* src,
                                          unsigned srcBits, bool srcFloat, std::uint64_t srcOffset,
                                          std::uint64_t srcTotalFrames, unsigned channels,
                                          std::uint64_t maxFrames) {
  // The typed zero matches what the lambda returns, so the rejected and the accepted path have one
  // result type.
  return DispatchSampleType(srcBits, srcFloat, std::uint64_t{0}, [&](auto tag) {
    using S = typename decltype(tag)::type;
    return CopyConvertPlanarWithOffset(dst, dstOffset, dstTotalFrames, static_cast<const S*>(src),
                                       srcOffset, srcTotalFrames, channels, maxFrames);
  });
}

template <SampleType S>
std::uint64_t CopyConvertPlanarWithOffset(void* dst, unsigned dstBits, bool dstFloat,
                                          std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                                          const S* src, std::uint64_t srcOffset,
                                          std::uint64_t srcTotalFrames, unsigned channels,
                                          std::uint64_t maxFrames) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertPlanarWithOffset(static_cast<D*>(dst), dstOffset, dstTotalFrames, src,
                                       srcOffset, srcTotalFrames, channels, maxFrames);
  });
}

std::uint64_t CopyConvertPlanarWithOffset(void* dst, unsigned dstBits, bool dstFloat,
                                          std::uint64_t dstOffset, std::uint64_t dstTotalFrames,
                                          const void* src, unsigned srcBits, bool srcFloat,
                                          std::uint64_t srcOffset, std::uint64_t srcTotalFrames,
                                          unsigned channels, std::uint64_t maxFrames) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    // The cast fixes D, and the twelve run-time arguments shrink to ten. The source format is
    // still open, so the 0 for a bad source comes from the overload called here.
    return CopyConvertPlanarWithOffset(static_cast<D*>(dst), dstOffset, dstTotalFrames, src,
                                       srcBits, srcFloat, srcOffset, srcTotalFrames, channels,
                                       maxFrames);
  });
}

template <SampleType D, SampleType S>
std::uint64_t CopyConvertInterleavedToPlanarWithOffset(D* dst, std::uint64_t dstOffset,
                                                       std::uint64_t dstTotalFrames, const S* src,
                                                       std::uint64_t srcFrames, unsigned channels) {
  // Here the destination has the offset, so dstOffset is the value that must be below its total
  // before the subtraction. Full planes, with dstOffset equal to dstTotalFrames, return 0 without
  // a write.
  if (channels == 0 || srcFrames == 0 || dstOffset >= dstTotalFrames) return 0;
  // A source of 5 frames and planes of 4 at offset 2 give min(5, 2) = 2, and three source frames
  // stay unread. The caller must go on from the returned count and not assume that the whole
  // source was taken.
  const std::uint64_t n = std::min(srcFrames, dstTotalFrames - dstOffset);
  // Reading starts at the first interleaved frame; only the planes are offset. Stereo {100, 200,
  // 101, 201, ...} into planes of 4 at offset 2 puts 100 and 101 at dst[2] and dst[3], 200 and 201
  // at dst[6] and dst[7].
  kernel::ConvertGrid(PlanarGrid(dst, dstOffset, dstTotalFrames), InterleavedGrid(src, channels),
                      n, channels);
  return n;
}

template <SampleType D>
std::uint64_t CopyConvertInterleavedToPlanarWithOffset(D* dst, std::uint64_t dstOffset,
                                                       std::uint64_t dstTotalFrames,
                                                       const void* src, unsigned srcBits,
                                                       bool srcFloat, std::uint64_t srcFrames,
                                                       unsigned channels) {
  return DispatchSampleType(srcBits, srcFloat, std::uint64_t{0}, [&](auto tag) {
    using S = typename decltype(tag)::type;
    // src is cast to const S*, which selects the six-argument typed pair. That overload does the
    // clipping, so this level needs no window arithmetic.
    return CopyConvertInterleavedToPlanarWithOffset(dst, dstOffset, dstTotalFrames,
                                                    static_cast<const S*>(src), srcFrames, channels);
  });
}

template <SampleType S>
std::uint64_t CopyConvertInterleavedToPlanarWithOffset(void* dst, unsigned dstBits, bool dstFloat,
                                                       std::uint64_t dstOffset,
                                                       std::uint64_t dstTotalFrames, const S* src,
                                                       std::uint64_t srcFrames, unsigned channels) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    return CopyConvertInterleavedToPlanarWithOffset(static_cast<D*>(dst), dstOffset,
                                                    dstTotalFrames, src, srcFrames, channels);
  });
}

std::uint64_t CopyConvertInterleavedToPlanarWithOffset(void* dst, unsigned dstBits, bool dstFloat,
                                                       std::uint64_t dstOffset,
                                                       std::uint64_t dstTotalFrames,
                                                       const void* src, unsigned srcBits,
                                                       bool srcFloat, std::uint64_t srcFrames,
                                                       unsigned channels) {
  return DispatchSampleType(dstBits, dstFloat, std::uint64_t{0}, [&](auto tag) {
    using D = typename decltype(tag)::type;
    // Destination format first, then source, as in the other run-time forms. The returned count is
    // the one from the typed pair, so partial copies are reported through both levels.
    return CopyConvertInterleavedToPlanarWithOffset(static_cast<D*>(dst), dstOffset,
                                                    dstTotalFrames, src, srcBits, srcFloat,
                                                    srcFrames, channels);
  });
}

// The template bodies are in this source file, so a typed call from another one links against
// these instantiations. The signatures must repeat the definitions above; a parameter changed
// there and not here no longer matches a template and fails to compile.
#define VELMAR_DSP_INSTANTIATE_PAIR(D, S)                                                        \
  template void CopyConvertInterleavedToPlanar<D, S>(D*, const S*, std::uint64_t, unsigned);   \
  template void CopyConvertPlanarToInterleaved<D, S>(D*, const S*, std::uint64_t, unsigned);   \
  template std::uint64_t CopyConvertPlanarToInterleavedWithOffset<D, S>(                       \
      D*, std::uint64_t, const S*, std::uint64_t, std::uint64_t, unsigned);                    \
  template std::uint64_t CopyConvertPlanarWithOffset<D, S>(D*, std::uint64_t, std::uint64_t,   \
                                                           const S*, std::uint64_t,            \
                                                           std::uint64_t, unsigned,            \
                                                           std::uint64_t);                     \
  template std::uint64_t CopyConvertInterleavedToPlanarWithOffset<D, S>(                       \
      D*, std::uint64_t, std::uint64_t, const S*, std::uint64_t, unsigned);
// Has to stand below the definitions, because an explicit instantiation needs the template body in
// view. The macro text ends with its own semicolon, so none follows here.
VELMAR_DSP_EACH_PAIR(VELMAR_DSP_INSTANTIATE_PAIR)
#undef VELMAR_DSP_INSTANTIATE_PAIR

#define VELMAR_DSP_INSTANTIATE(T)                                                                 \
  template bool CopyConvertInterleavedToPlanar<T>(T*, const void*, std::uint64_t, unsigned,       \
                                                  unsigned, bool);                                \
  template bool CopyConvertInterleavedToPlanar<T>(void*, unsigned, bool, const T*, std::uint64_t, \
                                                  unsigned);                                      \
  template bool CopyConvertPlanarToInterleaved<T>(T*, const void*, std::uint64_t, unsigned,       \
                                                  unsigned, bool);                                \
  template bool CopyConvertPlanarToInterleaved<T>(void*, unsigned, bool, const T*, std::uint64_t, \
                                                  unsigned);                                      \
  template std::uint64_t CopyConvertPlanarToInterleavedWithOffset<T>(                             \
      T*, std::uint64_t, const void*, unsigned, bool, std::uint64_t, std::uint64_t, unsigned);    \
  template std::uint64_t CopyConvertPlanarToInterleavedWithOffset<T>(                             \
      void*, unsigned, bool, std::uint64_t, const T*, std::uint64_t, std::uint64_t, unsigned);    \
  template std::uint64_t CopyConvertPlanarWithOffset<T>(T*, std::uint64_t, std::uint64_t,         \
                                                        const void*, unsigned, bool,              \
                                                        std::uint64_t, std::uint64_t, unsigned,   \
                                                        std::uint64_t);                           \
  template std::uint64_t CopyConvertPlanarWithOffset<T>(void*, unsigned, bool, std::uint64_t,     \
                                                        std::uint64_t, const T*, std::uint64_t,   \
                                                        std::uint64_t, unsigned, std::uint64_t);  \
  template std::uint64_t CopyConvertInterleavedToPlanarWithOffset<T>(                             \
      T*, std::uint64_t, std::uint64_t, const void*, unsigned, bool, std::uint64_t, unsigned);    \
  template std::uint64_t CopyConvertInterleavedToPlanarWithOffset<T>(                             \
      void*, unsigned, bool, std::uint64_t, std::uint64_t, const T*, std::uint64_t, unsigned);
VELMAR_DSP_EACH_TYPE(VELMAR_DSP_INSTANTIATE)
#undef VELMAR_DSP_INSTANTIATE

}  // namespace dsp
