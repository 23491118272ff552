// route_shapes.h
//
// Definitions of the typed pairs and dispatching shapes of the channel-routing families, each
// generated from one internal template IMPL<D, S> of the family, which takes the typed element
// pointers of a block and a pointer array as it stands (typed or void: its entries are cast one
// by one, so no array of void pointers is read through another pointer type).
#pragma once

#include <cstdint>

#include "dsp/internal/channel_routes.h"
#include "dsp/sample_convert_copy.h"

namespace dsp::kernel {

// The typed view of a side whose format is given at run time: a block pointer becomes typed;
// a pointer array stays as it is.
template <SampleType T>
T* Typed(void* p) { return static_cast<T*>(p); }
// Keeps the const of a source block: the macros below name the element type without const, so
// Typed<S> on a const void* must add it to the result. T appears in no parameter and cannot be
// deduced, so every call has to spell it out.
template <SampleType T>
const T* Typed(const void* p) { return static_cast<const T*>(p); }
// A void** also converts implicitly to void*, so without this exact match a pointer array would
// pick the block overload and its table of pointers would be read as samples. T plays no part in
// the result; it is there so that the macros can write Typed<D>(dst) for blocks and pointer arrays
// alike.
template <SampleType T>
void** Typed(void** p) { return p; }
// The same protection for source arrays, since const void** would otherwise convert to void* and
// be cast to T*. The match has to be exact: an array whose entries are themselves const (const
// void* const*) converts to neither pointer-array overload and falls to the const void* one, which
// would treat it as a block.
template <SampleType T>
const void** Typed(const void** p) { return p; }

}  // namespace dsp::kernel

// The element type carried by a dispatch tag. The tag is the auto parameter of a generic lambda,
// so its type depends on the instantiation and typename is required. Only the type of the tag is
// used, never its value. Lambdas must take the tag by value: with auto& the decltype would be a
// reference, which has no member ::type.
#define VELMAR_DSP_TAG_TYPE(tag) typename decltype(tag)::type

// M(args..., T) for each of the six element types.
#define VELMAR_DSP_EACH_TYPE_WITH(M, ...)                                                   \
  M(__VA_ARGS__, double) M(__VA_ARGS__, float) M(__VA_ARGS__, int) M(__VA_ARGS__, Sample24) \
  M(__VA_ARGS__, short) M(__VA_ARGS__, unsigned char)
// M(args..., D, S) for all 36 pairs. The outer type is appended first, so it lands in the D
// position and the inner list supplies S: the second line yields M(args..., float, double), then
// M(args..., float, float) and so on. The six outer types are written out because a macro is not
// expanded again inside its own expansion, so the one-type list cannot be nested in itself. The
// args must not be empty, or M would receive an empty first argument.
#define VELMAR_DSP_EACH_PAIR_WITH(M, ...)                                            \
  VELMAR_DSP_EACH_TYPE_WITH(M, __VA_ARGS__, double)                                 \
  VELMAR_DSP_EACH_TYPE_WITH(M, __VA_ARGS__, float)                                  \
  VELMAR_DSP_EACH_TYPE_WITH(M, __VA_ARGS__, int)                                    \
  VELMAR_DSP_EACH_TYPE_WITH(M, __VA_ARGS__, Sample24)                               \
  VELMAR_DSP_EACH_TYPE_WITH(M, __VA_ARGS__, short)                                  \
  VELMAR_DSP_EACH_TYPE_WITH(M, __VA_ARGS__, unsigned char)

// ---- Whole-block families with offsets.

#define VELMAR_DSP_DEFINE_OFFSET_PAIR(NAME, IMPL, DSTP, SRCP, D, S)                            \
  void NAME(DSTP(D) dst, std::uint64_t dstOffset, SRCP(S) src, std::uint64_t srcOffset,       \
            std::uint64_t frames, unsigned channels) {                                        \
    IMPL<D, S>(dst, dstOffset, src, srcOffset, frames, channels);                             \
  }

// Three overloads of NAME: typed destination, typed source, and both formats at run time. In each,
// an unsupported format returns false before IMPL is called, so nothing is written. True means
// only that the formats were resolved and IMPL returned, which includes a call with zero frames.
// The last overload resolves the destination first and the source inside it, so formats resolving
// to Int16 and Float32 end in IMPL<short, float>. It is an ordinary non-inline function, so expand
// this macro for a given NAME and signature in one source file only.
#define VELMAR_DSP_DEFINE_OFFSET_SHAPES(NAME, IMPL, DSTP, SRCP)                                \
  template <SampleType D>                                                                     \
  bool NAME(DSTP(D) dst, std::uint64_t dstOffset, SRCP(void) src, unsigned srcBits,           \
            bool srcFloat, std::uint64_t srcOffset, std::uint64_t frames, unsigned channels) { \
    return kernel::DispatchSampleType(srcBits, srcFloat, false, [&](auto s) {                 \
      using S = VELMAR_DSP_TAG_TYPE(s);                                                       \
      IMPL<D, S>(dst, dstOffset, kernel::Typed<S>(src), srcOffset, frames, channels);         \
      return true;                                                                            \
    });                                                                                       \
  }                                                                                           \
  template <SampleType S>                                                                     \
  bool NAME(DSTP(void) dst, unsigned dstBits, bool dstFloat, std::uint64_t dstOffset,         \
            SRCP(S) src, std::uint64_t srcOffset, std::uint64_t frames, unsigned channels) {  \
    return kernel::DispatchSampleType(dstBits, dstFloat, false, [&](auto d) {                 \
      using D = VELMAR_DSP_TAG_TYPE(d);                                                       \
      IMPL<D, S>(kernel::Typed<D>(dst), dstOffset, src, srcOffset, frames, channels);         \
      return true;                                                                            \
    });                                                                                       \
  }                                                                                           \
  bool NAME(DSTP(void) dst, unsigned dstBits, bool dstFloat, std::uint64_t dstOffset,         \
            SRCP(void) src, unsigned srcBits, bool srcFloat, std::uint64_t srcOffset,         \
            std::uint64_t frames, unsigned channels) {                                        \
    return kernel::DispatchSampleType(dstBits, dstFloat, false, [&](auto d) {                 \
      using D = VELMAR_DSP_TAG_TYPE(d);                                                       \
      return kernel::DispatchSampleType(srcBits, srcFloat, false, [&](auto s) {               \
        using S = VELMAR_DSP_TAG_TYPE(s);                                                     \
        IMPL<D, S>(kernel::Typed<D>(dst), dstOffset, kernel::Typed<S>(src), srcOffset, frames, \
                   channels);                                                                 \
        return true;                                                                          \
      });                                                                                     \
    });                                                                                       \
  }                                                                                           \
  VELMAR_DSP_EACH_TYPE_WITH(VELMAR_DSP_INSTANTIATE_OFFSET_SHAPES, NAME, DSTP, SRCP)

// Two explicit instantiations per element type, so callers that see only the declarations of the
// templates can link to them. The parameter list decides which template is meant: a typed first
// argument selects the D form, a typed source the S form. Both lists must therefore follow the
// definitions above exactly. The run-time overload is not a template and needs no entry. Standing
// below its use is fine, because macros are looked up when they are expanded.
#define VELMAR_DSP_INSTANTIATE_OFFSET_SHAPES(NAME, DSTP, SRCP, T)                               \
  template bool NAME<T>(DSTP(T), std::uint64_t, SRCP(void), unsigned, bool, std::uint64_t,     \
                        std::uint64_t, unsigned);                                              \
  template bool NAME<T>(DSTP(void), unsigned, bool, std::uint64_t, SRCP(T), std::uint64_t,     \
                        std::uint64_t, unsigned);

// ---- Masked families.

#define VELMAR_DSP_DEFINE_MASK_PAIR(NAME, IMPL, DSTP, SRCP, D, S)                              \
  void NAME(DSTP(D) dst, SRCP(S) src, std::uint64_t frames, unsigned channels, unsigned mask) { \
    IMPL<D, S>(dst, src, frames, channels, mask);                                             \
  }

// Typed source, destination format at run time. Both mask layouts share this form: with the source
// typed there is no source format to place, so their parameter orders agree here. Channels and
// mask go to IMPL unchanged, and an unsupported destination format returns false without calling
// it.
#define VELMAR_DSP_DEFINE_MASK_SOURCE_FORM(NAME, IMPL, DSTP, SRCP)                             \
  template <SampleType S>                                                                     \
  bool NAME(DSTP(void) dst, unsigned dstBits, bool dstFloat, SRCP(S) src,                     \
            std::uint64_t frames, unsigned channels, unsigned mask) {                         \
    return kernel::DispatchSampleType(dstBits, dstFloat, false, [&](auto d) {                 \
      using D = VELMAR_DSP_TAG_TYPE(d);                                                       \
      IMPL<D, S>(kernel::Typed<D>(dst), src, frames, channels, mask);                         \
      return true;                                                                            \
    });                                                                                       \
  }

// Source format before the mask (typed-destination form) and beside the source (run time).
#define VELMAR_DSP_DEFINE_MASK_SHAPES_BESIDE(NAME, IMPL, DSTP, SRCP)                           \
  template <SampleType D>                                                                     \
  bool NAME(DSTP(D) dst, SRCP(void) src, std::uint64_t frames, unsigned channels,             \
            unsigned srcBits, bool srcFloat, unsigned mask) {                                 \
    return kernel::DispatchSampleType(srcBits, srcFloat, false, [&](auto s) {                 \
      using S = VELMAR_DSP_TAG_TYPE(s);                                                       \
      IMPL<D, S>(dst, kernel::Typed<S>(src), frames, channels, mask);                         \
      return true;                                                                            \
    });                                                                                       \
  }                                                                                           \
  VELMAR_DSP_DEFINE_MASK_SOURCE_FORM(NAME, IMPL, DSTP, SRCP)                                  \
  bool NAME(DSTP(void) dst, unsigned dstBits, bool dstFloat, SRCP(void) src, unsigned srcBits, \
            bool srcFloat, std::uint64_t frames, unsigned channels, unsigned mask) {          \
    return kernel::DispatchSampleType(dstBits, dstFloat, false, [&](auto d) {                 \
      using D = VELMAR_DSP_TAG_TYPE(d);                                                       \
      return kernel::DispatchSampleType(srcBits, srcFloat, false, [&](auto s) {               \
        using S = VELMAR_DSP_TAG_TYPE(s);                                                     \
        IMPL<D, S>(kernel::Typed<D>(dst), kernel::Typed<S>(src), frames, channels, mask);     \
        return true;                                                                          \
      });                                                                                     \
    });                                                                                       \
  }                                                                                           \
  VELMAR_DSP_EACH_TYPE_WITH(VELMAR_DSP_INSTANTIATE_MASK_BESIDE, NAME, DSTP, SRCP)

// Here the mask follows srcFloat in the typed-destination form, whereas the layout with the source
// format last puts it before srcBits. Since unsigned and bool convert to each other implicitly, a
// caller that mixes up the two orders still compiles, so check the argument order when moving a
// call between families.
#define VELMAR_DSP_INSTANTIATE_MASK_BESIDE(NAME, DSTP, SRCP, T)                                \
  template bool NAME<T>(DSTP(T), SRCP(void), std::uint64_t, unsigned, unsigned, bool,         \
                        unsigned);                                                            \
  template bool NAME<T>(DSTP(void), unsigned, bool, SRCP(T), std::uint64_t, unsigned, unsigned);

// Block to block: the source format comes last; the run-time entry calls the typed-destination
// form, whose own early answers (if any) stand.
#define VELMAR_DSP_DEFINE_MASK_RUNTIME_LAST(NAME)                                               \
  bool NAME(void* dst, unsigned dstBits, bool dstFloat, const void* src, std::uint64_t frames, \
            unsigned channels, unsigned mask, unsigned srcBits, bool srcFloat) {               \
    return kernel::DispatchSampleType(dstBits, dstFloat, false, [&](auto d) {                  \
      using D = VELMAR_DSP_TAG_TYPE(d);                                                        \
      return NAME(static_cast<D*>(dst), src, frames, channels, mask, srcBits, srcFloat);       \
    });                                                                                        \
  }                                                                                            \
  VELMAR_DSP_EACH_TYPE_WITH(VELMAR_DSP_INSTANTIATE_MASK_LAST, NAME)

// Serves blocks only, hence the plain static_cast in place of kernel::Typed. The order of the
// parts matters: the run-time entry calls the typed-destination form by its unqualified name, and
// the instantiations at its end need both templates defined, so it has to come last. A source
// format that is unsupported makes the inner call return false, and the run-time entry passes that
// on even though the destination was resolved.
#define VELMAR_DSP_DEFINE_MASK_SHAPES_LAST(NAME, IMPL)                                          \
  template <SampleType D>                                                                      \
  bool NAME(D* dst, const void* src, std::uint64_t frames, unsigned channels, unsigned mask,   \
            unsigned srcBits, bool srcFloat) {                                                 \
    return kernel::DispatchSampleType(srcBits, srcFloat, false, [&](auto s) {                  \
      using S = VELMAR_DSP_TAG_TYPE(s);                                                        \
      IMPL<D, S>(dst, static_cast<const S*>(src), frames, channels, mask);                     \
      return true;                                                                             \
    });                                                                                        \
  }                                                                                            \
  VELMAR_DSP_DEFINE_MASK_SOURCE_FORM(NAME, IMPL, VELMAR_DSP_BLOCK, VELMAR_DSP_CBLOCK)          \
  VELMAR_DSP_DEFINE_MASK_RUNTIME_LAST(NAME)

// The four trailing parameters of the first line are channels, mask, srcBits and srcFloat; the
// second line ends in channels and mask. VELMAR_DSP_DEFINE_MASK_RUNTIME_LAST expands this for each
// element type, so a family that uses that macro directly with its own typed-destination form must
// also have defined the typed-source template beforehand, with exactly these signatures.
#define VELMAR_DSP_INSTANTIATE_MASK_LAST(NAME, T)                                              \
  template bool NAME<T>(T*, const void*, std::uint64_t, unsigned, unsigned, unsigned, bool);  \
  template bool NAME<T>(void*, unsigned, bool, const T*, std::uint64_t, unsigned, unsigned);
