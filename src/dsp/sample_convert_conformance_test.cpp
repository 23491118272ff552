// Every named member of the conversion library (the typed pairs from the shard files beside this
// one): its address taken with its exact type, then one call on a small block.
#include <gtest/gtest.h>

#include "dsp/testing/convert_conformance.h"

namespace dsp::convert_conformance {
namespace {

// Builds the table that the test below walks: a name, the expected result and a lambda without
// captures that makes the call. The calls go through a function pointer cast because a direct call
// would also accept arguments by implicit conversion, so a changed parameter type could go
// unnoticed. With the cast, such a change no longer compiles.
std::vector<Member> AllMembers() {
  std::vector<Member> members;
  MemberList add(members);
  AddPairsIntoWideTypes(members);
  AddPairsIntoNarrowTypes(members);
  VELMAR_DSP_EACH_TYPE(TYPED_MEMBERS)

  // Run-time dispatchers: both formats at run time (int 32 from short 16 here).
  add("CopyConvertSamples", 1, [] {
    // The bool result is widened to u64 so that flag and frame-count functions fit one table; true
    // becomes the expected 1.
    return u64{static_cast<bool (*)(void*, unsigned, bool, const void*, unsigned, bool, u64, unsigned)>(
        &CopyConvertSamples)(gDst, 32, false, gSrc, 16, false, kF, kC)};
  });
  add("CopyConvertInterleavedToPlanar", 1, [] {
    // Here 16 and false follow the counts, while the CopyConvertSamples entry passes them before.
    // The written-out pointer type pins that order, which adjacent unsigned parameters would
    // otherwise hide.
    return u64{static_cast<bool (*)(void*, unsigned, bool, const void*, u64, unsigned, unsigned, bool)>(
        &CopyConvertInterleavedToPlanar)(gDst, 32, false, gSrc, kF, kC, 16, false)};
  });
  add("CopyConvertPlanarToInterleaved", 1, [] {
    return u64{static_cast<bool (*)(void*, unsigned, bool, const void*, u64, unsigned, unsigned, bool)>(
        &CopyConvertPlanarToInterleaved)(gDst, 32, false, gSrc, kF, kC, 16, false)};
  });
  // From here on the copies return frames rather than a flag. Both sides offer kF frames, so kF is
  // the expected result.
  add("CopyConvertPlanarToInterleavedWithOffset", kF, [] {
    return static_cast<u64 (*)(void*, unsigned, bool, u64, const void*, unsigned, bool, u64, u64, unsigned)>(
        &CopyConvertPlanarToInterleavedWithOffset)(gDst, 32, false, kF, gSrc, 16, false, 0, kF, kC);
  });
  add("CopyConvertPlanarWithOffset", kF, [] {
    // Three values limit this copy: the destination total, the source total and the final maximum.
    // All are kF and both offsets are 0, so none of them shortens it.
    return static_cast<u64 (*)(void*, unsigned, bool, u64, u64, const void*, unsigned, bool, u64, u64, unsigned,
                               u64)>(&CopyConvertPlanarWithOffset)(gDst, 32, false, 0, kF, gSrc, 16, false, 0,
                                                                   kF, kC, kF);
  });
  add("CopyConvertInterleavedToPlanarWithOffset", kF, [] {
    return static_cast<u64 (*)(void*, unsigned, bool, u64, u64, const void*, unsigned, bool, u64, unsigned)>(
        &CopyConvertInterleavedToPlanarWithOffset)(gDst, 32, false, 0, kF, gSrc, 16, false, kF, kC);
  });
  add("CopyConvertInterleavedAudio", kF, [] {
    return static_cast<u64 (*)(void*, unsigned, bool, u64, unsigned, const void*, unsigned, bool, u64, unsigned)>(
        &CopyConvertInterleavedAudio)(gDst, 32, false, kF, kC, gSrc, 16, false, kF, kC);
  });
  add("CopyConvertPlanarToInterleavedAudio", kF, [] {
    return static_cast<u64 (*)(void*, unsigned, bool, u64, unsigned, const void*, unsigned, bool, u64, u64,
                               unsigned)>(&CopyConvertPlanarToInterleavedAudio)(gDst, 32, false, kF, kC, gSrc,
                                                                                16, false, 0, kF, kC);
  });
  add("CopyConvertPlanarAudio", kF, [] {
    return static_cast<u64 (*)(void*, unsigned, bool, u64, u64, unsigned, const void*, unsigned, bool, u64, u64,
                               unsigned, u64)>(&CopyConvertPlanarAudio)(gDst, 32, false, 0, kF, kC, gSrc, 16,
                                                                        false, 0, kF, kC, kF);
  });
  add("CopyConvertInterleavedToPlanarAudio", kF, [] {
    return static_cast<u64 (*)(void*, unsigned, bool, u64, u64, unsigned, const void*, unsigned, bool, u64,
                               unsigned)>(&CopyConvertInterleavedToPlanarAudio)(gDst, 32, false, 0, kF, kC,
                                                                                gSrc, 16, false, kF, kC);
  });
  add("CopyConvertAudio", kF, [] {
    // Both sides pass the same placement, and the frame limit comes last, after the source
    // placement.
    return static_cast<u64 (*)(void*, unsigned, bool, u64, u64, unsigned, AudioChannelPlacement, const void*,
                               unsigned, bool, u64, u64, unsigned, AudioChannelPlacement, u64)>(
        &CopyConvertAudio)(gDst, 32, false, 0, kF, kC, kI, gSrc, 16, false, 0, kF, kC, kI, kF);
  });
  add("ZeroInterleavedSamples", 1, [] {
    // Mask 3 selects channels 0 and 1. The result is 1 because 16-bit integer is a supported
    // format.
    return u64{static_cast<bool (*)(void*, unsigned, bool, u64, unsigned, unsigned)>(&ZeroInterleavedSamples)(
        gDst, 16, false, kF, kC, 3)};
  });
  add("ZeroPlanarSamples", 1, [] {
    return u64{static_cast<bool (*)(void*, unsigned, bool, u64, unsigned, unsigned)>(&ZeroPlanarSamples)(
        gDst, 16, false, kF, kC, 3)};
  });
  add("ZeroInterleavedSamplesWithOffset", 1, [] {
    // This form returns nothing, so the lambda supplies the 1 itself; the entry proves the exact
    // type and that the call returns, not what it cleared.
    static_cast<void (*)(void*, unsigned, bool, u64, u64, u64, unsigned)>(&ZeroInterleavedSamplesWithOffset)(
        gDst, 16, false, 0, 1, kF, kC);
    return u64{1};
  });
  add("ZeroPlanarSamplesWithOffset", 1, [] {
    static_cast<void (*)(void*, unsigned, bool, u64, u64, u64, unsigned)>(&ZeroPlanarSamplesWithOffset)(
        gDst, 16, false, 0, 1, kF, kC);
    return u64{1};
  });

  // Sample reads, decibels and peaks.
  add("GetSampleAsShort", 1, [] {
    const short one = 1;
    return u64(static_cast<short (*)(const void*, unsigned, bool)>(&GetSampleAsShort)(&one, 16, false));
  });
  add("GetSampleAsFloat", 1, [] {
    // The value 1 survives the cast to u64, whereas a fraction such as 0.5 would be cut to 0 and
    // could not be told from a failed read.
    const float one = 1;
    return u64(static_cast<float (*)(const void*, unsigned, bool)>(&GetSampleAsFloat)(&one, 32, true));
  });
  add("GetSampleAsDouble", 1, [] {
    const double one = 1;
    return u64(static_cast<double (*)(const void*, unsigned, bool)>(&GetSampleAsDouble)(&one, 64, true));
  });
  // A gain of 1.0 is 0 dB. The comparison turns that zero into the 1 the table expects, and it
  // demands exact equality.
  add("ValueToDb(double)", 1, [] { return u64(static_cast<double (*)(double)>(&ValueToDb)(1.0) == 0.0); });
  add("ValueToDb(float)", 1, [] { return u64(static_cast<float (*)(float)>(&ValueToDb)(1.0f) == 0.0f); });
  // The cast truncates, so a result even slightly below 1.0 would become 0 and fail the entry.
  add("DbToValue(double)", 1, [] { return u64(static_cast<double (*)(double)>(&DbToValue)(0.0)); });
  add("DbToValue(float)", 1, [] { return u64(static_cast<float (*)(float)>(&DbToValue)(0.0f)); });
  add("PlainPeakSearch", 1, [] {
    // The vector is created inside the lambda, so each call starts with an empty one. Only the
    // returned flag is checked, not the peaks stored.
    std::vector<double> peaks;
    return u64{static_cast<bool (*)(std::vector<double>&, const void*, unsigned, unsigned, unsigned, bool)>(
        &PlainPeakSearch)(peaks, gSrc, 2, 2, 16, false)};
  });
  return members;
}

TEST(SampleConvertConformanceTest, EveryMemberHasItsExactTypeAndRuns) {
  const std::vector<Member> members = AllMembers();
  // The total guards against entries that silently vanish, for example when a type drops out of a
  // macro list. Adding or removing a member means changing this number too.
  EXPECT_EQ(members.size(), 575u);
  // Only return values are compared here; the samples written to the destination are not examined.
  // The name identifies the failing entry, as they all share this line.
  for (const auto& m : members) EXPECT_EQ(m.call(), m.expected) << m.name;
}

// The typed forms accept the six element types only.
template <class T>
concept TypedPairAccepts = requires(T* d, const float* s) { CopyConvertInterleavedToPlanar(d, s, u64{1}, 1u); };
// The run-time overload takes six arguments, so this four-argument call can match only the
// template, and its SampleType constraint decides the answer.
template <class T>
concept ZeroingAccepts = requires(T* d) { ZeroInterleavedSamples(d, u64{1}, 1u, 1u); };
static_assert(TypedPairAccepts<short> && TypedPairAccepts<Sample24>);
// These are near misses: long is a distinct type from int even where both have 32 bits, and signed
// char and unsigned differ from the accepted unsigned char and int.
static_assert(!TypedPairAccepts<long> && !TypedPairAccepts<signed char> && !TypedPairAccepts<unsigned>);
static_assert(ZeroingAccepts<double> && !ZeroingAccepts<long double>);
// Renumbering or resizing the enumeration stops the build here.
static_assert(sizeof(AudioChannelPlacement) == 4 && Planar == 0 && Interleaved == 1);

}  // namespace
}  // namespace dsp::convert_conformance
