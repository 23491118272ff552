// Shared by the channel-routing conformance test and its shards: every named member of the
// routing families, its address taken with its exact type, then one call whose arguments expose
// a swap (frames 5, channels 3, mask 3, offsets 1 and 2, a 32-bit run-time side), compared byte
// for byte with the run-time entry of its family for the same formats. The families are spread
// over several files so that no one compile unit instantiates them all.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/internal/route_shapes.h"
#include "dsp/sample_convert_copy.h"

namespace dsp::route_conformance {

using u64 = std::uint64_t;

// The values are small and mostly distinct, so that two swapped arguments tend to change which
// bytes are written: exchanging the offsets 1 and 2, or passing 5 as the channel count, gives
// another result.
constexpr u64 kF = 5;          // frames
// The three rows of bufs and the three-entry pointer arrays below are sized for this count by a
// literal 3. Raising it without widening them would let a member read past the pointer array.
constexpr unsigned kC = 3;     // channels
constexpr unsigned kM = 3;     // mask: channels 0 and 1 of 3
constexpr u64 kDO = 1, kSO = 2;  // dstOffset, srcOffset
// In 8-byte samples a buffer holds 16 and a block holds 64, against 5 frames of 3 channels (15
// samples), which leaves spare room around the offsets. Keep both sizes multiples of 16: the
// alignment of the rows and the padding-free comparison below depend on it.
constexpr std::size_t kBuf = 128, kBlock = 512;

// Sources: a block and three per-channel buffers of pseudo-random bytes (NaNs, huge values and
// all integer patterns included). Destinations: a block and three buffers.
struct Sources {
  alignas(16) unsigned char block[kBlock];
  // Alignment applies to the array as a whole. Rows 1 and 2 are 16-byte aligned too only because
  // kBuf, 128, is a multiple of 16.
  alignas(16) unsigned char bufs[3][kBuf];
  // The seed is a fixed local value, so each run sees the same bytes and a failure can be
  // reproduced. Block and buffers take successive stretches of one stream, so reading the wrong
  // channel or the wrong source picks up different data.
  Sources() {
    std::uint32_t x = 0x12345678;
    // A 32-bit xorshift step that hands out the low byte of the new state. The seed must not be
    // zero, because zero maps to itself and would fill the sources with zeros.
    auto next = [&] { x ^= x << 13; x ^= x >> 17; x ^= x << 5; return static_cast<unsigned char>(x); };
    for (auto& b : block) b = next();
    for (auto& buf : bufs)
      for (auto& b : buf) b = next();
  }
};
// Being inline, this is one object shared by the including compile units, filled once during
// start-up. It is const, so both calls of a Member read identical input.
inline const Sources gSrc;

// Holds the output of one call. The typed and the run-time call of a Member write to the same
// object, so the first result has to be copied out before Reset and the second call, and members
// must run one at a time.
struct Destinations {
  alignas(16) unsigned char block[kBlock];
  alignas(16) unsigned char bufs[3][kBuf];
  // Gives both calls the same starting bytes, so that bytes neither call touches compare equal
  // while a stray write inside the arrays shows up. A non-zero fill also tells a written zero from
  // a byte left alone. Needed before the first call as well, since the global starts out zeroed.
  void Reset() {
    std::memset(block, 0x5A, sizeof block);
    std::memset(bufs, 0x5A, sizeof bufs);
  }
  // Compares raw bytes, so equal NaN patterns match and +0 differs from -0, unlike a comparison of
  // floats. The whole object can be compared because it has no padding: 512 + 3 * 128 = 896 bytes,
  // a multiple of the 16-byte alignment.
  bool operator==(const Destinations& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};
inline Destinations gDst;

// Typed and void accessors return the same address. A typed member and its run-time entry
// therefore work on the same memory and differ only in how the format is conveyed.
template <class T>
T* DstBlock() { return reinterpret_cast<T*>(gDst.block); }
inline void* DstBlockVoid() { return gDst.block; }
template <class T>
const T* SrcBlock() { return reinterpret_cast<const T*>(gSrc.block); }
inline const void* SrcBlockVoid() { return gSrc.block; }

// Pointer arrays live in static storage so that the pointers outlive the call.
template <class T>
T** DstPtrs() {
  // One array for each T, refilled on every call, so a member that altered the pointers in it
  // could not disturb the next one.
  static T* p[3];
  for (int i = 0; i < 3; ++i) p[i] = reinterpret_cast<T*>(gDst.bufs[i]);
  return p;
}
inline void** DstPtrsVoid() {
  static void* p[3];
  for (int i = 0; i < 3; ++i) p[i] = gDst.bufs[i];
  return p;
}
// Yields const T**, the exact parameter type the casts below ask for. A T** would not convert to
// it implicitly.
template <class T>
const T** SrcPtrs() {
  static const T* p[3];
  for (int i = 0; i < 3; ++i) p[i] = reinterpret_cast<const T*>(gSrc.bufs[i]);
  return p;
}
inline const void** SrcPtrsVoid() {
  static const void* p[3];
  for (int i = 0; i < 3; ++i) p[i] = gSrc.bufs[i];
  return p;
}

// The run-time format is derived from the same T that selects the typed member, so the two sides
// of a comparison cannot drift apart when a type is added.
template <class T>
constexpr unsigned kBits = SampleTraits<T>::bits;
template <class T>
constexpr bool kFloat = SampleTraits<T>::isFloat;

// Plain function pointers are enough because the lambdas stored here capture nothing: their
// arguments are constants and globals. Both return a flag, so the results can be compared as well
// as the bytes; a typed pair returns void and reports true, which the run-time entry has to match.
struct Member {
  std::string name;
  bool (*call)();      // the member's result (true for a typed pair)
  bool (*expected)();  // the run-time entry for the same formats
};

// Inline, so members added from different compile units land in one list, in the order of the Add
// calls. Nothing removes duplicates: registering a family twice lists it twice.
inline std::vector<Member> gMembers;
inline void Add(std::string name, bool (*call)(), bool (*expected)()) {
  gMembers.push_back({std::move(name), call, expected});
}

// The address of a typed pair: a plain overload, or a template instance over (D, const S).
#define PLAIN(NAME, D, S) &NAME
// The source type carries its const in the template argument: for (int, float) this is &NAME<int,
// const float>. PLAIN ignores the types and leaves the choice of overload to the cast around it.
#define TEMPLATE(NAME, D, S) &NAME<D, const S>

// Run-time entries of each argument layout, for formats (db, df) and (sb, sf).
#define RT_OFFSET_GATHER(NAME, db, df, sb, sf) \
  NAME(DstBlockVoid(), db, df, kDO, SrcPtrsVoid(), sb, sf, kSO, kF, kC)
// In the offset layouts each offset follows the format of its own side, and frames and channels
// close the list.
#define RT_OFFSET_SCATTER(NAME, db, df, sb, sf) \
  NAME(DstPtrsVoid(), db, df, kDO, SrcBlockVoid(), sb, sf, kSO, kF, kC)
#define RT_MASK_GATHER(NAME, db, df, sb, sf) NAME(DstBlockVoid(), db, df, SrcPtrsVoid(), sb, sf, kF, kC, kM)
#define RT_MASK_SCATTER(NAME, db, df, sb, sf) NAME(DstPtrsVoid(), db, df, SrcBlockVoid(), sb, sf, kF, kC, kM)
// Unlike the other mask layouts, the source format comes last, after the mask. Many of these
// parameters are integers that convert silently, so a misplaced argument can still compile.
#define RT_MASK_BLOCK(NAME, db, df, sb, sf) NAME(DstBlockVoid(), db, df, SrcBlockVoid(), kF, kC, kM, sb, sf)

// KIND is pasted onto RT_ to pick the argument layout, so it must be one of the five layout names
// above. For D = int and S = float the entry gets the bits and float flag of int, then those of
// float.
#define EXPECT_RT(KIND, NAME, D, S) [] { return RT_##KIND(NAME, kBits<D>, kFloat<D>, kBits<S>, kFloat<S>); }

// ---- Typed pairs.
#define PAIR_OFFSET_GATHER(NAME, ADDR, D, S)                                                      \
  Add(#NAME "<" #D ", " #S ">", [] {                                                              \
    static_cast<void (*)(D*, u64, const S**, u64, u64, unsigned)>(ADDR(NAME, D, S))(             \
        DstBlock<D>(), kDO, SrcPtrs<S>(), kSO, kF, kC);                                           \
    return true;                                                                                  \
  }, EXPECT_RT(OFFSET_GATHER, NAME, D, S));
// As in the other pair macros, the static_cast picks one overload and pins its signature: if no
// member has exactly these parameters and a void return, the line does not compile. ADDR is the
// bare name PLAIN or TEMPLATE, which expands only once it meets its argument list here.
#define PAIR_OFFSET_SCATTER(NAME, ADDR, D, S)                                                     \
  Add(#NAME "<" #D ", " #S ">", [] {                                                              \
    static_cast<void (*)(D**, u64, const S*, u64, u64, unsigned)>(ADDR(NAME, D, S))(             \
        DstPtrs<D>(), kDO, SrcBlock<S>(), kSO, kF, kC);                                           \
    return true;                                                                                  \
  }, EXPECT_RT(OFFSET_SCATTER, NAME, D, S));
#define PAIR_MASK_GATHER(NAME, ADDR, D, S)                                                        \
  Add(#NAME "<" #D ", " #S ">", [] {                                                              \
    static_cast<void (*)(D*, const S**, u64, unsigned, unsigned)>(ADDR(NAME, D, S))(             \
        DstBlock<D>(), SrcPtrs<S>(), kF, kC, kM);                                                 \
    return true;                                                                                  \
  }, EXPECT_RT(MASK_GATHER, NAME, D, S));
#define PAIR_MASK_SCATTER(NAME, ADDR, D, S)                                                       \
  Add(#NAME "<" #D ", " #S ">", [] {                                                              \
    static_cast<void (*)(D**, const S*, u64, unsigned, unsigned)>(ADDR(NAME, D, S))(             \
        DstPtrs<D>(), SrcBlock<S>(), kF, kC, kM);                                                 \
    return true;                                                                                  \
  }, EXPECT_RT(MASK_SCATTER, NAME, D, S));
#define PAIR_MASK_BLOCK(NAME, ADDR, D, S)                                                         \
  Add(#NAME "<" #D ", " #S ">", [] {                                                              \
    static_cast<void (*)(D*, const S*, u64, unsigned, unsigned)>(ADDR(NAME, D, S))(              \
        DstBlock<D>(), SrcBlock<S>(), kF, kC, kM);                                                \
    return true;                                                                                  \
  }, EXPECT_RT(MASK_BLOCK, NAME, D, S));

// ---- Typed-destination forms (source float 32 at run time) and typed-source forms
// (destination int 32 at run time).
#define TYPED_OFFSET_GATHER(NAME, T)                                                               \
  Add(#NAME "<" #T "> dst", [] {                                                                   \
    return static_cast<bool (*)(T*, u64, const void**, unsigned, bool, u64, u64, unsigned)>(     \
        &NAME<T>)(DstBlock<T>(), kDO, SrcPtrsVoid(), 32, true, kSO, kF, kC);                      \
  }, EXPECT_RT(OFFSET_GATHER, NAME, T, float));                                                   \
  Add(#NAME "<" #T "> src", [] {                                                                   \
    return static_cast<bool (*)(void*, unsigned, bool, u64, const T**, u64, u64, unsigned)>(     \
        &NAME<T>)(DstBlockVoid(), 32, false, kDO, SrcPtrs<T>(), kSO, kF, kC);                     \
  }, EXPECT_RT(OFFSET_GATHER, NAME, int, T));
// Adds two members. Both are written &NAME<T>, and only the cast tells them apart: T sits on the
// destination in the first and on the source in the second. The literals 32, true and 32, false
// correspond to float and int on the expected side.
#define TYPED_OFFSET_SCATTER(NAME, T)                                                              \
  Add(#NAME "<" #T "> dst", [] {                                                                   \
    return static_cast<bool (*)(T**, u64, const void*, unsigned, bool, u64, u64, unsigned)>(     \
        &NAME<T>)(DstPtrs<T>(), kDO, SrcBlockVoid(), 32, true, kSO, kF, kC);                      \
  }, EXPECT_RT(OFFSET_SCATTER, NAME, T, float));                                                  \
  Add(#NAME "<" #T "> src", [] {                                                                   \
    return static_cast<bool (*)(void**, unsigned, bool, u64, const T*, u64, u64, unsigned)>(     \
        &NAME<T>)(DstPtrsVoid(), 32, false, kDO, SrcBlock<T>(), kSO, kF, kC);                     \
  }, EXPECT_RT(OFFSET_SCATTER, NAME, int, T));
// In the dst form the source format stands between the channel count and the mask, whereas the
// fully run-time entry has it right after the source pointers. The src form keeps the destination
// format next to its pointer.
#define TYPED_MASK_GATHER(NAME, T)                                                                 \
  Add(#NAME "<" #T "> dst", [] {                                                                   \
    return static_cast<bool (*)(T*, const void**, u64, unsigned, unsigned, bool, unsigned)>(     \
        &NAME<T>)(DstBlock<T>(), SrcPtrsVoid(), kF, kC, 32, true, kM);                            \
  }, EXPECT_RT(MASK_GATHER, NAME, T, float));                                                     \
  Add(#NAME "<" #T "> src", [] {                                                                   \
    return static_cast<bool (*)(void*, unsigned, bool, const T**, u64, unsigned, unsigned)>(     \
        &NAME<T>)(DstBlockVoid(), 32, false, SrcPtrs<T>(), kF, kC, kM);                           \
  }, EXPECT_RT(MASK_GATHER, NAME, int, T));
#define TYPED_MASK_SCATTER(NAME, T)                                                                \
  Add(#NAME "<" #T "> dst", [] {                                                                   \
    return static_cast<bool (*)(T**, const void*, u64, unsigned, unsigned, bool, unsigned)>(     \
        &NAME<T>)(DstPtrs<T>(), SrcBlockVoid(), kF, kC, 32, true, kM);                            \
  }, EXPECT_RT(MASK_SCATTER, NAME, T, float));                                                    \
  Add(#NAME "<" #T "> src", [] {                                                                   \
    return static_cast<bool (*)(void**, unsigned, bool, const T*, u64, unsigned, unsigned)>(     \
        &NAME<T>)(DstPtrsVoid(), 32, false, SrcBlock<T>(), kF, kC, kM);                           \
  }, EXPECT_RT(MASK_SCATTER, NAME, int, T));
// Here the dst form puts the source format after the mask, as the run-time entry of this layout
// does, and not before it as in the gather and scatter forms.
#define TYPED_MASK_BLOCK(NAME, T)                                                                  \
  Add(#NAME "<" #T "> dst", [] {                                                                   \
    return static_cast<bool (*)(T*, const void*, u64, unsigned, unsigned, unsigned, bool)>(      \
        &NAME<T>)(DstBlock<T>(), SrcBlockVoid(), kF, kC, kM, 32, true);                           \
  }, EXPECT_RT(MASK_BLOCK, NAME, T, float));                                                      \
  Add(#NAME "<" #T "> src", [] {                                                                   \
    return static_cast<bool (*)(void*, unsigned, bool, const T*, u64, unsigned, unsigned)>(      \
        &NAME<T>)(DstBlockVoid(), 32, false, SrcBlock<T>(), kF, kC, kM);                          \
  }, EXPECT_RT(MASK_BLOCK, NAME, int, T));

// ---- Run-time entries: int 32 from float 32, checked against the typed pair (int, float).
#define RUNTIME_OFFSET_GATHER(NAME)                                                               \
  Add(#NAME, [] {                                                                                 \
    return static_cast<bool (*)(void*, unsigned, bool, u64, const void**, unsigned, bool, u64,   \
                                u64, unsigned)>(&NAME)(DstBlockVoid(), 32, false, kDO,           \
                                                       SrcPtrsVoid(), 32, true, kSO, kF, kC);    \
  }, EXPECT_RT(OFFSET_GATHER, NAME, int, float));
// The run-time entry is not a template, so its address is taken by name alone and the cast selects
// it from among the overloads of that name.
#define RUNTIME_OFFSET_SCATTER(NAME)                                                              \
  Add(#NAME, [] {                                                                                 \
    return static_cast<bool (*)(void**, unsigned, bool, u64, const void*, unsigned, bool, u64,   \
                                u64, unsigned)>(&NAME)(DstPtrsVoid(), 32, false, kDO,            \
                                                       SrcBlockVoid(), 32, true, kSO, kF, kC);   \
  }, EXPECT_RT(OFFSET_SCATTER, NAME, int, float));
#define RUNTIME_MASK_GATHER(NAME)                                                                 \
  Add(#NAME, [] {                                                                                 \
    return static_cast<bool (*)(void*, unsigned, bool, const void**, unsigned, bool, u64,        \
                                unsigned, unsigned)>(&NAME)(DstBlockVoid(), 32, false,           \
                                                            SrcPtrsVoid(), 32, true, kF, kC, kM); \
  }, EXPECT_RT(MASK_GATHER, NAME, int, float));
#define RUNTIME_MASK_SCATTER(NAME)                                                                \
  Add(#NAME, [] {                                                                                 \
    return static_cast<bool (*)(void**, unsigned, bool, const void*, unsigned, bool, u64,        \
                                unsigned, unsigned)>(&NAME)(DstPtrsVoid(), 32, false,            \
                                                            SrcBlockVoid(), 32, true, kF, kC, kM); \
  }, EXPECT_RT(MASK_SCATTER, NAME, int, float));
// Three unsigned values follow the frame count: channels, mask, source bits. The cast fixes their
// types but not their meaning, so the order has to be kept by hand.
#define RUNTIME_MASK_BLOCK(NAME)                                                                  \
  Add(#NAME, [] {                                                                                 \
    return static_cast<bool (*)(void*, unsigned, bool, const void*, u64, unsigned, unsigned,     \
                                unsigned, bool)>(&NAME)(DstBlockVoid(), 32, false,               \
                                                        SrcBlockVoid(), kF, kC, kM, 32, true);   \
  }, EXPECT_RT(MASK_BLOCK, NAME, int, float));

// A whole family: 36 pairs (unless PAIRS is NO_PAIRS), 12 typed forms, the run-time entry.
#define FAMILY_PAIR(NAME, ADDR, KIND, D, S) PAIR_##KIND(NAME, ADDR, D, S)
// These two wrappers give the type-list macros one name to call: the leading arguments are passed
// through, the types come last, and KIND is pasted here to reach the macro for the layout.
#define FAMILY_TYPED(NAME, KIND, T) TYPED_##KIND(NAME, T)
// Expands to a run of complete Add statements, so it belongs inside a function body and needs no
// semicolon after it. With the counts above it adds 36 + 12 + 1 = 49 members.
#define FAMILY(NAME, ADDR, KIND)                                      \
  VELMAR_DSP_EACH_PAIR_WITH(FAMILY_PAIR, NAME, ADDR, KIND)            \
  VELMAR_DSP_EACH_TYPE_WITH(FAMILY_TYPED, NAME, KIND)                 \
  RUNTIME_##KIND(NAME)
// For families that have no typed pairs to register; ADDR is dropped because only the pairs use
// it. Adds 12 + 1 = 13 members.
#define FAMILY_WITHOUT_PAIRS(NAME, KIND)              \
  VELMAR_DSP_EACH_TYPE_WITH(FAMILY_TYPED, NAME, KIND) \
  RUNTIME_##KIND(NAME)

// The families, one group a file.
void AddGatherFamilies();
void AddScatterFamilies();
void AddInterleavedMaskFamilies();
void AddPlanarMaskFamilies();

}  // namespace dsp::route_conformance
