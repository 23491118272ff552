// Shared by the conversion conformance test and its shards: every named member of the conversion
// library, generated from the element type lists, its address taken with its exact type, then one
// call on a small block. The typed pairs are spread over several files so that no one compile unit
// instantiates them all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dsp/sample_convert_copy.h"
#include "dsp/sample_manip.h"

namespace dsp::convert_conformance {

using u64 = std::uint64_t;

// Builds a flat table of library calls, each stored with a name and the result it should give. The
// two macros expand where a MemberList named add is in scope: an expansion casts one overload to
// an exact function pointer type, so a changed signature stops the build, and wraps the call in a
// lambda that becomes an entry of this type. Running an entry works on the two shared buffers and
// returns a number to hold against the expected one; an entry carries no expected output bytes.
// The functions declared last divide the typed pairs by destination type.
struct Member {
  // Made by stringizing the macro arguments, so a pair reads "CopyConvertAudio<float, short>". The
  // forms with one typed side share a template argument and differ only in parameter order, so
  // their names end in " dst" or " src" to tell which side is typed; without the suffix two
  // entries would have the same name.
  std::string name;
  // A plain function pointer, so the lambda behind it may capture nothing; the buffers and sizes
  // it uses are at namespace scope and need no capture. A bool result is widened to u64: true
  // becomes 1 and false becomes 0, so a run-time format that the library turns down shows up as 0
  // against an expected 1.
  u64 (*call)();  // returns the member's result, 1 for members without one
  // Either 1, for members that return bool or nothing, or kF for members that return a frame
  // count. The lambda around a void member returns 1 by itself, so for those the comparison holds
  // as soon as the call comes back; what is checked there is that the exact signature exists,
  // links and runs.
  u64 expected;
};

// Destination shared by the entries and not reset between calls, so its content depends on what
// ran before and entries must not run at the same time. The largest use is kF * kC = 4 doubles, 32
// bytes, well inside the 512. Being inline, it is one object for all the files that include this
// header, and 16-byte alignment covers the strictest element type, double.
alignas(16) inline unsigned char gDst[512];
// Has static storage, so it starts as zero bytes, and the calls reach it only through pointers to
// const. Integer and floating-point sources therefore read valid samples without any setup. As in
// the destination, four elements of 8 bytes are the most that an entry asks for, so a larger kF or
// kC must still fit here.
alignas(16) inline unsigned char gSrc[512];

// Views the destination bytes as an array of T. The cast checks nothing: alignment comes from the
// alignas on the buffer, and the room from keeping the frame and channel counts small. Sample24
// has alignment 1 and size 3, so its four samples take 12 bytes with no padding.
template <class T>
T* Dst() { return reinterpret_cast<T*>(gDst); }
// The source counterpart returns a pointer to const, which matches the const S* parameter in the
// exact signatures. The run-time forms skip this helper and pass gSrc or gDst directly, since an
// array of bytes converts to void pointers without a cast.
template <class T>
const T* Src() { return reinterpret_cast<const T*>(gSrc); }
// Reads the width from SampleTraits, which is specialised only for the six element types; another
// T fails to compile here instead of producing a wrong width. The width alone does not identify a
// type: int and float both give 32, so it has to travel together with kFloat.
template <class T>
constexpr unsigned kBits = SampleTraits<T>::bits;
// Completes the pair that names a format at run time. kBits<int> with kFloat<int> is 32 and false,
// while kBits<float> with kFloat<float> is 32 and true; passing the width with the wrong flag
// would select the other 32-bit element type in ResolveSampleFormat.
template <class T>
constexpr bool kFloat = SampleTraits<T>::isFloat;

// Serves as the frame count, the plane length and the expected result of the members that return
// frames. The copying calls with offsets start at 0 and are limited by kF on both sides, so the
// full 2 frames are expected back. The offset zeroing calls start at frame 1 with a count of 1,
// which ends exactly at this total.
constexpr u64 kF = 2;       // frames (and plane lengths)
// Typed unsigned, not u64, because the signatures in the macros take channel counts as unsigned
// and frame counts as u64. The same count goes to both sides, so no call has a destination channel
// without a source. The typed pair of CopyConvertSamples has no channel parameter and gets the
// product kF * kC = 4 samples.
constexpr unsigned kC = 2;  // channels
// Short names for the two layouts, needed only by CopyConvertAudio, which takes a placement for
// each side. The entries mix them: the pair and typed-source forms go from planar to interleaved,
// and the typed-destination form from interleaved to planar, so both directions are called.
constexpr AudioChannelPlacement kP = Planar, kI = Interleaved;

// Appends one member: its name, its expected result and the call.
class MemberList {
 public:
  // Keeps a reference and copies nothing, so the vector must outlive this object. The constructor
  // is explicit so that a vector is not turned into a list by accident where a function expects
  // one. Entries already in the vector stay, which lets several functions fill the same table one
  // after another.
  explicit MemberList(std::vector<Member>& members) : _members(members) {}
  // Being a call operator, it lets the macros write add(name, expected, lambda) like a function
  // call. The lambda converts to the function pointer parameter implicitly, which works only while
  // it captures nothing. Names are not checked for duplicates: expanding a macro twice for the
  // same types gives two equal entries, in the order of the calls.
  void operator()(std::string name, u64 expected, u64 (*call)()) {
    // The braces follow the field order of Member, with the call before the expected value, while
    // the parameters have them the other way round so that the long lambda comes last in the
    // macros. A change to the order of the fields has to be repeated here. The name was taken by
    // value, so moving it avoids a second copy of the text.
    _members.push_back({std::move(name), call, expected});
  }

 private:
  // A reference member also means that the object cannot be assigned to and stays tied to one
  // vector. Growth of the vector is harmless here, because the reference is to the vector itself
  // and not to its elements; a pointer to a Member kept by a caller would not survive further
  // additions.
  std::vector<Member>& _members;
};

// Typed pairs: 36 per family.
#define PAIR_MEMBERS(D, S)                                                                              \
  add("CopyConvertSamples<" #D ", " #S ">", 1, [] {                                                     \
    static_cast<void (*)(D*, const S*, u64)>(&CopyConvertSamples)(Dst<D>(), Src<S>(), kF * kC);       \
    return u64{1};                                                                                      \
  });                                                                                                   \
  add("CopyConvertInterleavedToPlanar<" #D ", " #S ">", 1, [] {                                         \
    static_cast<void (*)(D*, const S*, u64, unsigned)>(&CopyConvertInterleavedToPlanar<D, S>)(          \
        Dst<D>(), Src<S>(), kF, kC);                                                                    \
    return u64{1};                                                                                      \
  });                                                                                                   \
  add("CopyConvertPlanarToInterleaved<" #D ", " #S ">", 1, [] {                                         \
    static_cast<void (*)(D*, const S*, u64, unsigned)>(&CopyConvertPlanarToInterleaved<D, S>)(          \
        Dst<D>(), Src<S>(), kF, kC);                                                                    \
    return u64{1};                                                                                      \
  });                                                                                                   \
  add("CopyConvertPlanarToInterleavedWithOffset<" #D ", " #S ">", kF, [] {                              \
    return static_cast<u64 (*)(D*, u64, const S*, u64, u64, unsigned)>(                                 \
        &CopyConvertPlanarToInterleavedWithOffset<D, S>)(Dst<D>(), kF, Src<S>(), 0, kF, kC);            \
  });                                                                                                   \
  add("CopyConvertPlanarWithOffset<" #D ", " #S ">", kF, [] {                                           \
    return static_cast<u64 (*)(D*, u64, u64, const S*, u64, u64, unsigned, u64)>(                      \
        &CopyConvertPlanarWithOffset<D, S>)(Dst<D>(), 0, kF, Src<S>(), 0, kF, kC, kF);                  \
  });                                                                                                   \
  add("CopyConvertInterleavedToPlanarWithOffset<" #D ", " #S ">", kF, [] {                              \
    return static_cast<u64 (*)(D*, u64, u64, const S*, u64, unsigned)>(                                 \
        &CopyConvertInterleavedToPlanarWithOffset<D, S>)(Dst<D>(), 0, kF, Src<S>(), kF, kC);            \
  });                                                                                                   \
  add("CopyConvertInterleavedAudio<" #D ", " #S ">", kF, [] {                                           \
    return static_cast<u64 (*)(D*, u64, unsigned, const S*, u64, unsigned)>(                            \
        &CopyConvertInterleavedAudio<D, S>)(Dst<D>(), kF, kC, Src<S>(), kF, kC);                        \
  });                                                                                                   \
  add("CopyConvertPlanarToInterleavedAudio<" #D ", " #S ">", kF, [] {                                   \
    return static_cast<u64 (*)(D*, u64, unsigned, const S*, u64, u64, unsigned)>(                       \
        &CopyConvertPlanarToInterleavedAudio<D, S>)(Dst<D>(), kF, kC, Src<S>(), 0, kF, kC);             \
  });                                                                                                   \
  add("CopyConvertPlanarAudio<" #D ", " #S ">", kF, [] {                                                \
    return static_cast<u64 (*)(D*, u64, u64, unsigned, const S*, u64, u64, unsigned, u64)>(             \
        &CopyConvertPlanarAudio<D, S>)(Dst<D>(), 0, kF, kC, Src<S>(), 0, kF, kC, kF);                   \
  });                                                                                                   \
  add("CopyConvertInterleavedToPlanarAudio<" #D ", " #S ">", kF, [] {                                   \
    return static_cast<u64 (*)(D*, u64, u64, unsigned, const S*, u64, unsigned)>(                       \
        &CopyConvertInterleavedToPlanarAudio<D, S>)(Dst<D>(), 0, kF, kC, Src<S>(), kF, kC);             \
  });                                                                                                   \
  add("CopyConvertAudio<" #D ", " #S ">", kF, [] {                                                      \
    return static_cast<u64 (*)(D*, u64, u64, unsigned, AudioChannelPlacement, const S*, u64, u64,      \
                               unsigned, AudioChannelPlacement, u64)>(&CopyConvertAudio<D, S>)(         \
        Dst<D>(), 0, kF, kC, kI, Src<S>(), 0, kF, kC, kP, kF);                                          \
  });

// Typed-destination forms (source format at run time), typed-source forms (destination format
// at run time) and the typed zeroing forms: six each. The run-time side is float 32 here.
#define TYPED_MEMBERS(T)                                                                                 \
  add("CopyConvertSamples<" #T "> dst", 1, [] {                                                         \
    return u64{static_cast<bool (*)(T*, const void*, u64, unsigned, unsigned, bool)>(                  \
        &CopyConvertSamples<T>)(Dst<T>(), gSrc, kF, kC, 32, true)};                                     \
  });                                                                                                   \
  add("CopyConvertSamples<" #T "> src", 1, [] {                                                         \
    return u64{static_cast<bool (*)(void*, unsigned, bool, const T*, u64, unsigned)>(                  \
        &CopyConvertSamples<T>)(gDst, 32, true, Src<T>(), kF, kC)};                                     \
  });                                                                                                   \
  add("CopyConvertInterleavedToPlanar<" #T "> dst", 1, [] {                                             \
    return u64{static_cast<bool (*)(T*, const void*, u64, unsigned, unsigned, bool)>(                  \
        &CopyConvertInterleavedToPlanar<T>)(Dst<T>(), gSrc, kF, kC, 32, true)};                         \
  });                                                                                                   \
  add("CopyConvertInterleavedToPlanar<" #T "> src", 1, [] {                                             \
    return u64{static_cast<bool (*)(void*, unsigned, bool, const T*, u64, unsigned)>(                  \
        &CopyConvertInterleavedToPlanar<T>)(gDst, 32, true, Src<T>(), kF, kC)};                         \
  });                                                                                                   \
  add("CopyConvertPlanarToInterleaved<" #T "> dst", 1, [] {                                             \
    return u64{static_cast<bool (*)(T*, const void*, u64, unsigned, unsigned, bool)>(                  \
        &CopyConvertPlanarToInterleaved<T>)(Dst<T>(), gSrc, kF, kC, 32, true)};                         \
  });                                                                                                   \
  add("CopyConvertPlanarToInterleaved<" #T "> src", 1, [] {                                             \
    return u64{static_cast<bool (*)(void*, unsigned, bool, const T*, u64, unsigned)>(                  \
        &CopyConvertPlanarToInterleaved<T>)(gDst, 32, true, Src<T>(), kF, kC)};                         \
  });                                                                                                   \
  add("CopyConvertPlanarToInterleavedWithOffset<" #T "> dst", kF, [] {                                  \
    return static_cast<u64 (*)(T*, u64, const void*, unsigned, bool, u64, u64, unsigned)>(             \
        &CopyConvertPlanarToInterleavedWithOffset<T>)(Dst<T>(), kF, gSrc, 32, true, 0, kF, kC);         \
  });                                                                                                   \
  add("CopyConvertPlanarToInterleavedWithOffset<" #T "> src", kF, [] {                                  \
    return static_cast<u64 (*)(void*, unsigned, bool, u64, const T*, u64, u64, unsigned)>(             \
        &CopyConvertPlanarToInterleavedWithOffset<T>)(gDst, 32, true, kF, Src<T>(), 0, kF, kC);         \
  });                                                                                                   \
  add("CopyConvertPlanarWithOffset<" #T "> dst", kF, [] {                                               \
    return static_cast<u64 (*)(T*, u64, u64, const void*, unsigned, bool, u64, u64, unsigned, u64)>(   \
        &CopyConvertPlanarWithOffset<T>)(Dst<T>(), 0, kF, gSrc, 32, true, 0, kF, kC, kF);               \
  });                                                                                                   \
  add("CopyConvertPlanarWithOffset<" #T "> src", kF, [] {                                               \
    return static_cast<u64 (*)(void*, unsigned, bool, u64, u64, const T*, u64, u64, unsigned, u64)>(   \
        &CopyConvertPlanarWithOffset<T>)(gDst, 32, true, 0, kF, Src<T>(), 0, kF, kC, kF);               \
  });                                                                                                   \
  add("CopyConvertInterleavedToPlanarWithOffset<" #T "> dst", kF, [] {                                  \
    return static_cast<u64 (*)(T*, u64, u64, const void*, unsigned, bool, u64, unsigned)>(             \
        &CopyConvertInterleavedToPlanarWithOffset<T>)(Dst<T>(), 0, kF, gSrc, 32, true, kF, kC);         \
  });                                                                                                   \
  add("CopyConvertInterleavedToPlanarWithOffset<" #T "> src", kF, [] {                                  \
    return static_cast<u64 (*)(void*, unsigned, bool, u64, u64, const T*, u64, unsigned)>(             \
        &CopyConvertInterleavedToPlanarWithOffset<T>)(gDst, 32, true, 0, kF, Src<T>(), kF, kC);         \
  });                                                                                                   \
  add("CopyConvertInterleavedAudio<" #T "> dst", kF, [] {                                               \
    return static_cast<u64 (*)(T*, u64, unsigned, const void*, unsigned, bool, u64, unsigned)>(        \
        &CopyConvertInterleavedAudio<T>)(Dst<T>(), kF, kC, gSrc, 32, true, kF, kC);                     \
  });                                                                                                   \
  add("CopyConvertInterleavedAudio<" #T "> src", kF, [] {                                               \
    return static_cast<u64 (*)(void*, unsigned, bool, u64, unsigned, const T*, u64, unsigned)>(        \
        &CopyConvertInterleavedAudio<T>)(gDst, 32, true, kF, kC, Src<T>(), kF, kC);                    \
  });                                                                                                   \
  add("CopyConvertPlanarToInterleavedAudio<" #T "> dst", kF, [] {                                       \
    return static_cast<u64 (*)(T*, u64, unsigned, const void*, unsigned, bool, u64, u64, unsigned)>(   \
        &CopyConvertPlanarToInterleavedAudio<T>)(Dst<T>(), kF, kC, gSrc, 32, true, 0, kF, kC);          \
  });                                                                                                   \
  add("CopyConvertPlanarToInterleavedAudio<" #T "> src", kF, [] {                                       \
    return static_cast<u64 (*)(void*, unsigned, bool, u64, unsigned, const T*, u64, u64, unsigned)>(   \
        &CopyConvertPlanarToInterleavedAudio<T>)(gDst, 32, true, kF, kC, Src<T>(), 0, kF, kC);          \
  });                                                                                                   \
  add("CopyConvertPlanarAudio<" #T "> dst", kF, [] {                                                    \
    return static_cast<u64 (*)(T*, u64, u64, unsigned, const void*, unsigned, bool, u64, u64,         \
                               unsigned, u64)>(&CopyConvertPlanarAudio<T>)(Dst<T>(), 0, kF, kC, gSrc,   \
                                                                           32, true, 0, kF, kC, kF);    \
  });                                                                                                   \
  add("CopyConvertPlanarAudio<" #T "> src", kF, [] {                                                    \
    return static_cast<u64 (*)(void*, unsigned, bool, u64, u64, unsigned, const T*, u64, u64,          \
                               unsigned, u64)>(&CopyConvertPlanarAudio<T>)(gDst, 32, true, 0, kF, kC,   \
                                                                           Src<T>(), 0, kF, kC, kF);    \
  });                                                                                                   \
  add("CopyConvertInterleavedToPlanarAudio<" #T "> dst", kF, [] {                                       \
    return static_cast<u64 (*)(T*, u64, u64, unsigned, const void*, unsigned, bool, u64, unsigned)>(   \
        &CopyConvertInterleavedToPlanarAudio<T>)(Dst<T>(), 0, kF, kC, gSrc, 32, true, kF, kC);          \
  });                                                                                                   \
  add("CopyConvertInterleavedToPlanarAudio<" #T "> src", kF, [] {                                       \
    return static_cast<u64 (*)(void*, unsigned, bool, u64, u64, unsigned, const T*, u64, unsigned)>(   \
        &CopyConvertInterleavedToPlanarAudio<T>)(gDst, 32, true, 0, kF, kC, Src<T>(), kF, kC);          \
  });                                                                                                   \
  add("CopyConvertAudio<" #T "> dst", kF, [] {                                                          \
    return static_cast<u64 (*)(T*, u64, u64, unsigned, AudioChannelPlacement, const void*, unsigned,   \
                               bool, u64, u64, unsigned, AudioChannelPlacement, u64)>(                  \
        &CopyConvertAudio<T>)(Dst<T>(), 0, kF, kC, kP, gSrc, 32, true, 0, kF, kC, kI, kF);              \
  });                                                                                                   \
  add("CopyConvertAudio<" #T "> src", kF, [] {                                                          \
    return static_cast<u64 (*)(void*, unsigned, bool, u64, u64, unsigned, AudioChannelPlacement,       \
                               const T*, u64, u64, unsigned, AudioChannelPlacement, u64)>(              \
        &CopyConvertAudio<T>)(gDst, 32, true, 0, kF, kC, kI, Src<T>(), 0, kF, kC, kP, kF);              \
  });                                                                                                   \
  add("ZeroInterleavedSamples<" #T ">", 1, [] {                                                         \
    static_cast<void (*)(T*, u64, unsigned, unsigned)>(&ZeroInterleavedSamples<T>)(Dst<T>(), kF, kC, 1); \
    return u64{1};                                                                                      \
  });                                                                                                   \
  add("ZeroPlanarSamples<" #T ">", 1, [] {                                                              \
    static_cast<void (*)(T*, u64, unsigned, unsigned)>(&ZeroPlanarSamples<T>)(Dst<T>(), kF, kC, 1);     \
    return u64{1};                                                                                      \
  });                                                                                                   \
  add("ZeroInterleavedSamplesWithOffset<" #T ">", 1, [] {                                               \
    static_cast<void (*)(T*, u64, u64, u64, unsigned)>(&ZeroInterleavedSamplesWithOffset<T>)(           \
        Dst<T>(), 1, 1, kF, kC);                                                                        \
    return u64{1};                                                                                      \
  });                                                                                                   \
  add("ZeroPlanarSamplesWithOffset<" #T ">", 1, [] {                                                    \
    static_cast<void (*)(T*, u64, u64, u64, unsigned)>(&ZeroPlanarSamplesWithOffset<T>)(Dst<T>(), 1, 1, \
                                                                                        kF, kC);        \
    return u64{1};                                                                                      \
  });

// The typed pairs by destination type, one group a file.
void AddPairsIntoWideTypes(std::vector<Member>& members);    // double, float, int
// The two destination groups do not overlap, so a caller that wants all 36 pairs has to call both
// functions on the same vector. Each group has 3 destination types against 6 source types, 18
// pairs; with the eleven entries that PAIR_MEMBERS adds for a pair, that makes 198 entries a
// group.
void AddPairsIntoNarrowTypes(std::vector<Member>& members);  // Sample24, short, unsigned char

}  // namespace dsp::convert_conformance
