// route_reference.h
//
// A slow reference for every channel-routing family, written from each family's loops (guards
// in their order, index formulas of each layout, one sample at a time through the reference
// per-sample rule), and a harness that runs one random case through every shape of the family:
// every destination buffer is compared byte by byte, guard bytes included, every source buffer
// must be unchanged, and masked families get exactly k channel pointers.
//
//   dsp::testing::CaseRandom random(seed);              // or bytes from a fuzzer
//   const auto c = dsp::testing::MakeRandomRouteCase(random);
//   std::string failure = dsp::testing::RunRouteCase(c);  // empty when every shape agrees
//
// Header-only so that the unit test and the fuzz target share it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/sample_convert_copy.h"
#include "dsp/testing/convert_reference.h"

namespace dsp::testing {

// The order of the values is load-bearing: RouteName indexes its table by them, SourceIsArray and
// DestinationIsArray compare against the ends of ranges, and MakeRandomRouteCase draws below
// Count. A new route has to be placed inside the range it belongs to and named at the same
// position in the table, with Count kept last.
enum class Route {
  GatherInterleave,
  GatherInterleaveIns,
  GatherPlanar,
  GatherPlanarIns,
  ScatterPlanar,
  ScatterPlanarSel,
  ScatterInterleaved,
  ScatterInterleavedSel,
  InterleavedSel,
  InterleavedIns,
  PlanarSel,
  PlanarIns,
  InterleavedToPlanarSel,
  InterleavedToPlanarIns,
  PlanarToInterleavedSel,
  PlanarToInterleavedIns,
  Count
};

// Valid for the real routes only; Count would index one past the end of the table.
inline const char* RouteName(Route r) {
  static const char* const names[] = {
      "ConvertGatherChannelsToInterleave", "ConvertGatherChannelsToInterleaveIns",
      "ConvertGatherChannelsToPlanar", "ConvertGatherChannelsToPlanarIns",
      "ConvertScatterPlanarChannels", "ConvertScatterPlanarChannelsSel",
      "ConvertScatterInterleavedChannels", "ConvertScatterInterleavedChannelsSel",
      "CopyConvertInterleavedChannelsSelByMask", "CopyConvertInterleavedChannelsInsByMask",
      "CopyConvertPlanarChannelsSelByMask", "CopyConvertPlanarChannelsInsByMask",
      "CopyConvertInterleavedChannelsToPlanarSelByMask",
      "CopyConvertInterleavedChannelsToPlanarInsByMask",
      "CopyConvertPlanarChannelsToInterleavedSelByMask",
      "CopyConvertPlanarChannelsToInterleavedInsByMask"};
  return names[static_cast<int>(r)];
}

// True for the routes that read through an array of channel pointers. It holds because the four
// gather routes come first in the enum.
inline bool SourceIsArray(Route r) { return r <= Route::GatherPlanarIns; }
inline bool DestinationIsArray(Route r) { return r >= Route::ScatterPlanar && r <= Route::ScatterInterleavedSel; }
// Whole-block routes take frame offsets and may meet null pointers, but take no mask. The masked
// routes are the opposite, so the case generator, the buffer sizes and the null handling all
// branch on this.
inline bool IsWholeBlock(Route r) {
  return r == Route::GatherInterleave || r == Route::GatherPlanar || r == Route::ScatterPlanar ||
         r == Route::ScatterInterleaved;
}
// In a selection the destination is the compact side, holding just the k selected channels, and
// the source holds all of them. In the remaining masked routes, the insertions, the source is
// compact and the destination has full width.
inline bool IsSelection(Route r) {
  return r == Route::ScatterPlanarSel || r == Route::ScatterInterleavedSel || r == Route::InterleavedSel ||
         r == Route::PlanarSel || r == Route::InterleavedToPlanarSel || r == Route::PlanarToInterleavedSel;
}

// One complete input for the harness. The fields depend on each other: srcBytes must match the
// sizes SrcBufferElements computes from route, frames, channels, mask and srcOffset, because the
// reference indexes those bytes without checking bounds.
struct RouteCase {
  Route route = Route::GatherInterleave;
  Format dst{16, false}, src{16, false};
  std::uint64_t frames = 0, dstOffset = 0, srcOffset = 0;
  unsigned channels = 0, mask = 0;
  // Stays empty for masked families; an index past its end counts as not null.
  std::vector<bool> nullChannel;     // whole-block families: channel pointer i is null
  bool nullDst = false, nullSrc = false;  // whole-block families: null block or pointer array
  // In bytes. The generator sets these to 0, 1 or 2 for 8-bit and 24-bit formats and leaves 0 for
  // the others.
  std::size_t dstMisalign = 0, srcMisalign = 0;
  unsigned char dstFill = 0x5A;
  std::vector<std::vector<unsigned char>> srcBytes;  // one per source buffer
};

// Builds the tail of a failure message. The mask is printed in hex and the stream is switched back
// to decimal, since otherwise the offsets after it would come out in hex too. Source bytes, fill
// and misalignments are not part of the text.
inline std::string Describe(const RouteCase& c) {
  std::ostringstream s;
  s << RouteName(c.route) << " dst " << c.dst.bits << (c.dst.isFloat ? "f" : "i") << " src " << c.src.bits
    << (c.src.isFloat ? "f" : "i") << " frames " << c.frames << " channels " << c.channels << " mask 0x"
    << std::hex << c.mask << std::dec << " dstOffset " << c.dstOffset << " srcOffset " << c.srcOffset
    << " nullDst " << c.nullDst << " nullSrc " << c.nullSrc << " null channels";
  for (std::size_t i = 0; i < c.nullChannel.size(); ++i)
    if (c.nullChannel[i]) s << " " << i;
  return s.str();
}

// Selected channels in ascending order, read as the families read a mask.
inline std::vector<unsigned> SelectedChannels(unsigned channels, unsigned mask) {
  std::vector<unsigned> out;
  // Zero channels or more than 32 select nothing, which also keeps the shift below the width of
  // the mask. Mask bits at or above the channel count are ignored: 4 channels with mask 0xB2 (bits
  // 1, 4, 5 and 7) give just channel 1.
  if (channels == 0 || channels > 32) return out;
  for (unsigned i = 0; i < channels; ++i)
    if (mask >> i & 1) out.push_back(i);
  return out;
}

// Buffer sizes in elements, one entry per buffer of the side.
inline std::vector<std::uint64_t> DstBufferElements(const RouteCase& c) {
  // F, C and k are 64-bit, so the products below are not computed in 32 bits. For more than 32
  // channels k is 0, which gives the masked selections empty destinations.
  const std::uint64_t F = c.frames, C = c.channels, k = SelectedChannels(c.channels, c.mask).size();
  const std::uint64_t dO = c.dstOffset;
  switch (c.route) {
    // The frames before the offset are part of the buffer, so a write that ignores dstOffset lands
    // in bytes that are compared. With offset 2, 3 frames and 4 channels the block has (2 + 3) * 4
    // = 20 elements.
    case Route::GatherInterleave: return {(dO + F) * C};
    case Route::GatherPlanar: return {C * (dO + F)};
    case Route::ScatterPlanar:
    // Parentheses build C entries of dO + F each, while the braces in the neighbouring cases build
    // a single entry.
    case Route::ScatterInterleaved: return std::vector<std::uint64_t>(C, dO + F);
    case Route::ScatterPlanarSel:
    case Route::ScatterInterleavedSel: return std::vector<std::uint64_t>(k, F);
    // The remaining routes write one block without offsets: F * k elements when it is the compact
    // side, F * C when it has full width.
    default: return {IsSelection(c.route) ? F * k : F * C};
  }
}

// Mirror image of DstBufferElements: here the insertions have the compact side, either as k
// separate buffers of F elements or as one block of F * k.
inline std::vector<std::uint64_t> SrcBufferElements(const RouteCase& c) {
  const std::uint64_t F = c.frames, C = c.channels, k = SelectedChannels(c.channels, c.mask).size();
  const std::uint64_t sO = c.srcOffset;
  switch (c.route) {
    case Route::GatherInterleave:
    case Route::GatherPlanar: return std::vector<std::uint64_t>(C, sO + F);
    case Route::GatherInterleaveIns:
    case Route::GatherPlanarIns: return std::vector<std::uint64_t>(k, F);
    case Route::ScatterPlanar: return {C * (sO + F)};
    case Route::ScatterInterleaved: return {(sO + F) * C};
    default: return {IsSelection(c.route) ? F * C : F * k};
  }
}

// ---- The reference.

struct RouteExpected {
  // Results of the typed-destination form, the typed-source form and the run-time entry
  // (typed pairs have none); differ only for the planar family's early answers.
  bool typedDestination = false, typedSource = false, runtime = false;
  // Begins as a copy of the filled destinations, so whatever the reference does not write is
  // expected to keep the fill.
  std::vector<std::vector<unsigned char>> dst;
};

// Decides the expected return values first and then writes the expected bytes. A guard that stops
// the work returns e as it stands, so a route can be expected to answer true and still leave the
// destination untouched.
inline RouteExpected ReferenceRoute(const RouteCase& c, const std::vector<std::vector<unsigned char>>& before) {
  RouteExpected e{false, false, false, before};
  const bool dstOk = IsSupported(c.dst), srcOk = IsSupported(c.src);
  const std::uint64_t F = c.frames, dO = c.dstOffset, sO = c.srcOffset;
  const unsigned C = c.channels;
  const std::size_t ds = SampleSize(c.dst), ss = SampleSize(c.src);
  // Buffer numbers and element indexes go in; scaling by the two sample sizes happens here. It is
  // reached only after both formats have been found supported.
  auto convert = [&](std::size_t dBuf, std::uint64_t d, std::size_t sBuf, std::uint64_t s) {
    ReferenceConvert(c.dst, c.src, c.srcBytes[sBuf].data() + s * ss, e.dst[dBuf].data() + d * ds);
  };
  const std::vector<unsigned> sel = SelectedChannels(C, c.mask);
  const std::uint64_t k = sel.size();
  auto nullChannel = [&](unsigned i) { return i < c.nullChannel.size() && c.nullChannel[i]; };

  // The planar pair is handled apart because its early answers come before some of the format
  // checks, so the three forms can return different values for the same case.
  if (c.route == Route::PlanarSel || c.route == Route::PlanarIns) {
    // These cases are answered true without looking at the run-time format. With 0 frames and an
    // unsupported source, the typed-destination form still answers true.
    const bool degenerate = F == 0 || c.mask == 0 || C == 0 || C > 32;
    const bool full = !degenerate && k == C;
    // A mask that is not zero but has no bit below C, such as 0xC with 2 channels, also counts as
    // success with nothing written.
    const bool empty = !degenerate && !full && k == 0;
    e.typedDestination = degenerate || empty || srcOk;
    e.typedSource = degenerate || empty || dstOk;
    // The run-time entry looks at the destination format before anything else. With 0 frames and
    // an unsupported destination it answers false, while the typed-source form answers true.
    e.runtime = dstOk && e.typedDestination;
    if (degenerate || empty || !dstOk || !srcOk) return e;
    for (std::uint64_t j = 0; j < k; ++j)
      for (std::uint64_t f = 0; f < F; ++f) {
        // With 3 frames and mask 0b1010 over 4 channels, sel is {1, 3}. For j = 1 and f = 2 the
        // full index is 3 * 3 + 2 = 11 and the compact one 1 * 3 + 2 = 5. Selection and insertion
        // use the same two indexes with their roles swapped.
        const std::uint64_t fullIndex = sel[j] * F + f, compact = j * F + f;
        if (c.route == Route::PlanarSel) convert(0, compact, 0, fullIndex);
        else convert(0, fullIndex, 0, compact);
      }
    return e;
  }
  // For the other routes the formats are checked before every guard, so an unsupported format
  // answers false even with no frames, and supported formats answer true even when a null or an
  // empty mask stops the work.
  e.typedDestination = e.typedSource = e.runtime = dstOk && srcOk;
  if (!dstOk || !srcOk) return e;

  switch (c.route) {
    case Route::GatherInterleave:
    case Route::GatherInterleaveIns: {
      const bool whole = c.route == Route::GatherInterleave;
      if (C == 0 || F == 0) return e;
      // A single channel depends on bit 0 of the mask alone; mask 0b10 writes nothing.
      if (!whole && C == 1) {
        if (c.mask & 1)
          for (std::uint64_t f = 0; f < F; ++f) convert(0, f, 0, f);
        return e;
      }
      // The 32-channel limit belongs to the mask, so the whole-block form is not held to it.
      if (!whole && (C > 32 || k == 0)) return e;
      // A full mask behaves like the whole-block form with both offsets at 0, so the two share
      // these loops. For offset 2, 3 channels, f = 1 and i = 2 the destination index is (2 + 1) *
      // 3 + 2 = 11.
      if (whole || k == C) {
        const std::uint64_t o = whole ? dO : 0, so = whole ? sO : 0;
        if (c.nullDst || c.nullSrc) return e;
        for (unsigned i = 0; i < C; ++i)
          if (!nullChannel(i))
            for (std::uint64_t f = 0; f < F; ++f) convert(0, (o + f) * C + i, i, so + f);
        return e;
      }
      // Source pointers are compact, destination positions are not: pointer j feeds channel sel[j]
      // of every frame, and the unselected channels keep the fill.
      for (std::uint64_t j = 0; j < k; ++j)
        for (std::uint64_t f = 0; f < F; ++f) convert(0, f * C + sel[j], j, f);
      return e;
    }
    // Each plane is dO + F elements long, including its leading gap. With offset 2 and 4 frames,
    // channel 1 starts writing at 1 * 6 + 2 = 8. A null channel skips its plane without moving the
    // later ones.
    case Route::GatherPlanar:
      if (C == 0 || F == 0) return e;
      for (unsigned i = 0; i < C; ++i)
        if (!nullChannel(i))
          for (std::uint64_t f = 0; f < F; ++f) convert(0, i * (dO + F) + dO + f, i, sO + f);
      return e;
    case Route::GatherPlanarIns:
      // The k == 0 test adds the masks whose bits all lie at or above C, which the mask == 0 test
      // lets through.
      if (F == 0 || c.mask == 0 || C == 0 || C > 32 || k == 0) return e;
      for (std::uint64_t j = 0; j < k; ++j)
        for (std::uint64_t f = 0; f < F; ++f) convert(0, sel[j] * F + f, j, f);
      return e;
    case Route::ScatterPlanar:
    case Route::ScatterInterleaved:
      // A null block or pointer array writes nothing but still answers true, as the result was
      // settled by the formats. A single null channel is skipped in the loop below.
      if (c.nullDst || c.nullSrc || C == 0 || F == 0) return e;
      for (unsigned i = 0; i < C; ++i)
        if (!nullChannel(i))
          for (std::uint64_t f = 0; f < F; ++f)
            convert(i, dO + f, 0, c.route == Route::ScatterPlanar ? i * (sO + F) + sO + f : (sO + f) * C + i);
      return e;
    case Route::ScatterPlanarSel:
    case Route::ScatterInterleavedSel:
      if (F == 0 || c.mask == 0 || C == 0 || C > 32 || k == 0) return e;
      // Destination buffers are numbered by j, the rank among the selected channels. With mask
      // 0b0110, 4 channels and 3 frames, j = 1 is channel 2, and its frame 2 is read from 2 * 3 +
      // 2 = 8 in planar layout or 2 * 4 + 2 = 10 in interleaved layout.
      for (std::uint64_t j = 0; j < k; ++j)
        for (std::uint64_t f = 0; f < F; ++f)
          convert(j, f, 0, c.route == Route::ScatterPlanarSel ? sel[j] * F + f : f * C + sel[j]);
      return e;
    case Route::InterleavedSel:
    case Route::InterleavedIns: {
      // No guard for zero frames or an empty mask is needed here, because the loops below then do
      // nothing.
      if (C == 0 || C > 32) return e;
      if (C == 1) {
        if (c.mask & 1)
          for (std::uint64_t f = 0; f < F; ++f) convert(0, f, 0, f);
        return e;
      }
      // Counts through the compact side across all frames without a reset, so it equals f * k + j:
      // with 2 selected channels, the second one of frame 2 is element 5.
      std::uint64_t next = 0;
      for (std::uint64_t f = 0; f < F; ++f)
        for (unsigned i : sel) {
          if (c.route == Route::InterleavedSel) convert(0, next++, 0, f * C + i);
          else convert(0, f * C + i, 0, next++);
        }
      return e;
    }
    case Route::InterleavedToPlanarSel:
    case Route::InterleavedToPlanarIns:
    case Route::PlanarToInterleavedSel:
    case Route::PlanarToInterleavedIns: {
      // The single-channel case is decided before the 32-channel limit, and both after the empty
      // cases. All of them answer true.
      if (F == 0 || c.mask == 0 || C == 0) return e;
      if (C == 1) {
        if (c.mask & 1)
          for (std::uint64_t f = 0; f < F; ++f) convert(0, f, 0, f);
        return e;
      }
      if (C > 32) return e;
      if (c.route == Route::InterleavedToPlanarSel) {
        for (std::uint64_t f = 0; f < F; ++f) {
          // Starts at the frame's place in the first compact plane and steps one plane of F
          // elements per selected channel. With 3 frames, frame 1 of two selected channels goes to
          // elements 1 and 4. The comma keeps the step inside the loop body.
          std::uint64_t w = f;
          for (unsigned i : sel) convert(0, w, 0, f * C + i), w += F;
        }
      } else if (c.route == Route::InterleavedToPlanarIns) {
        // The compact source is interleaved, so it is read straight through, while the destination
        // plane is found by the real channel number i and not by its rank.
        std::uint64_t next = 0;
        for (std::uint64_t f = 0; f < F; ++f)
          for (unsigned i : sel) convert(0, i * F + f, 0, next++);
      } else if (c.route == Route::PlanarToInterleavedSel) {
        // The compact destination is interleaved with a stride of k, not C: rank j of frame f goes
        // to f * k + j.
        for (std::uint64_t j = 0; j < k; ++j)
          for (std::uint64_t f = 0; f < F; ++f) convert(0, f * k + j, 0, sel[j] * F + f);
      } else {
        // The reverse of the selection above: compact planes of F elements are read, and the
        // destination uses the full stride C, leaving the unselected channels of each frame alone.
        for (std::uint64_t j = 0; j < k; ++j)
          for (std::uint64_t f = 0; f < F; ++f) convert(0, sel[j] + f * C, 0, j * F + f);
      }
      return e;
    }
    default: return e;
  }
}

// ---- Calling the library.

// The destination and source as the shapes take them: block pointers and pointer arrays, typed
// views made from the same buffers. Masked families get arrays of exactly k pointers.
struct RouteBuffers {
  // Owns the guarded memory; the pointer lists only refer to it. The copies made in RunRouteCase
  // leave src empty and borrow the source pointers of another RouteBuffers, which has to outlive
  // them.
  std::vector<std::unique_ptr<GuardedBuffer>> dst, src;
  std::vector<void*> dstPointers;
  std::vector<const void*> srcPointers;
};

// Builds real arrays of D* and const S*, since an array of void* cannot be used as an array of
// another pointer type. The pointers still refer to the buffers in RouteBuffers, so b has to stay
// alive during the call.
template <class D, class S>
struct Typed {
  std::vector<D*> dst;
  std::vector<const S*> src;
  explicit Typed(const RouteBuffers& b) {
    for (void* p : b.dstPointers) dst.push_back(static_cast<D*>(p));
    for (const void* p : b.srcPointers) src.push_back(static_cast<const S*>(p));
    dst.shrink_to_fit();  // so that reading past the k pointers of a masked call is caught
    src.shrink_to_fit();
  }
};

// The side can have no buffers at all, for example a masked scatter with nothing selected, and the
// block pointer is then null.
inline void* Block(std::vector<void*>& v) { return v.empty() ? nullptr : v[0]; }
inline const void* Block(std::vector<const void*>& v) { return v.empty() ? nullptr : v[0]; }
template <class T>
T** Array(std::vector<T*>& v, bool null) { return null ? nullptr : v.data(); }

// Returns nothing, so only the bytes can be compared afterwards. The two planar-to-planar routes
// have no typed pair and fall to the default, and RunRouteCase does not call this for them.
template <class D, class S>
void CallRoutePair(const RouteCase& c, Typed<D, S>& t) {
  // db and sb matter only where that side is a single block. On an array side element 0 may be a
  // null channel, and the routes concerned pass da or sa instead.
  D* db = t.dst.empty() ? nullptr : t.dst[0];
  const S* sb = t.src.empty() ? nullptr : t.src[0];
  D** da = Array(t.dst, c.nullDst);
  const S** sa = Array(t.src, c.nullSrc);
  const std::uint64_t F = c.frames, dO = c.dstOffset, sO = c.srcOffset;
  const unsigned C = c.channels, M = c.mask;
  switch (c.route) {
    case Route::GatherInterleave: ConvertGatherChannelsToInterleave(c.nullDst ? nullptr : db, dO, sa, sO, F, C); break;
    case Route::GatherInterleaveIns: ConvertGatherChannelsToInterleaveIns(db, sa, F, C, M); break;
    case Route::GatherPlanar: ConvertGatherChannelsToPlanar<D, const S>(db, dO, sa, sO, F, C); break;
    case Route::GatherPlanarIns: ConvertGatherChannelsToPlanarIns<D, const S>(db, sa, F, C, M); break;
    case Route::ScatterPlanar: ConvertScatterPlanarChannels<D, const S>(da, dO, c.nullSrc ? nullptr : sb, sO, F, C); break;
    case Route::ScatterPlanarSel: ConvertScatterPlanarChannelsSel<D, const S>(da, sb, F, C, M); break;
    case Route::ScatterInterleaved: ConvertScatterInterleavedChannels(da, dO, c.nullSrc ? nullptr : sb, sO, F, C); break;
    case Route::ScatterInterleavedSel: ConvertScatterInterleavedChannelsSel(da, sb, F, C, M); break;
    case Route::InterleavedSel: CopyConvertInterleavedChannelsSelByMask(db, sb, F, C, M); break;
    case Route::InterleavedIns: CopyConvertInterleavedChannelsInsByMask(db, sb, F, C, M); break;
    case Route::InterleavedToPlanarSel: CopyConvertInterleavedChannelsToPlanarSelByMask(db, sb, F, C, M); break;
    case Route::InterleavedToPlanarIns: CopyConvertInterleavedChannelsToPlanarInsByMask(db, sb, F, C, M); break;
    case Route::PlanarToInterleavedSel: CopyConvertPlanarChannelsToInterleavedSelByMask(db, sb, F, C, M); break;
    case Route::PlanarToInterleavedIns: CopyConvertPlanarChannelsToInterleavedInsByMask(db, sb, F, C, M); break;
    default: break;
  }
}

// D fixes the destination type at compile time while the source format travels as bits and a float
// flag. The returned bool is compared with typedDestination of the reference.
template <class D>
bool CallRouteTypedDestination(const RouteCase& c, RouteBuffers& b) {
  std::vector<D*> dst;
  for (void* p : b.dstPointers) dst.push_back(static_cast<D*>(p));
  dst.shrink_to_fit();
  D* db = dst.empty() ? nullptr : dst[0];
  D** da = Array(dst, c.nullDst);
  const void* sb = c.nullSrc ? nullptr : Block(b.srcPointers);
  const void** sa = Array(b.srcPointers, c.nullSrc);
  const std::uint64_t F = c.frames, dO = c.dstOffset, sO = c.srcOffset;
  // Mind the argument order below: the mask and the bit count are both unsigned, so swapping them
  // still compiles. The masked gather and scatter calls take the format before the mask, the
  // CopyConvert calls take it after.
  const unsigned C = c.channels, M = c.mask, B = c.src.bits;
  const bool fl = c.src.isFloat;
  switch (c.route) {
    case Route::GatherInterleave: return ConvertGatherChannelsToInterleave(c.nullDst ? nullptr : db, dO, sa, B, fl, sO, F, C);
    case Route::GatherInterleaveIns: return ConvertGatherChannelsToInterleaveIns(db, sa, F, C, B, fl, M);
    case Route::GatherPlanar: return ConvertGatherChannelsToPlanar(db, dO, sa, B, fl, sO, F, C);
    case Route::GatherPlanarIns: return ConvertGatherChannelsToPlanarIns(db, sa, F, C, B, fl, M);
    case Route::ScatterPlanar: return ConvertScatterPlanarChannels(da, dO, sb, B, fl, sO, F, C);
    case Route::ScatterPlanarSel: return ConvertScatterPlanarChannelsSel(da, sb, F, C, B, fl, M);
    case Route::ScatterInterleaved: return ConvertScatterInterleavedChannels(da, dO, sb, B, fl, sO, F, C);
    case Route::ScatterInterleavedSel: return ConvertScatterInterleavedChannelsSel(da, sb, F, C, B, fl, M);
    case Route::InterleavedSel: return CopyConvertInterleavedChannelsSelByMask(db, sb, F, C, M, B, fl);
    case Route::InterleavedIns: return CopyConvertInterleavedChannelsInsByMask(db, sb, F, C, M, B, fl);
    case Route::PlanarSel: return CopyConvertPlanarChannelsSelByMask(db, sb, F, C, M, B, fl);
    case Route::PlanarIns: return CopyConvertPlanarChannelsInsByMask(db, sb, F, C, M, B, fl);
    case Route::InterleavedToPlanarSel: return CopyConvertInterleavedChannelsToPlanarSelByMask(db, sb, F, C, M, B, fl);
    case Route::InterleavedToPlanarIns: return CopyConvertInterleavedChannelsToPlanarInsByMask(db, sb, F, C, M, B, fl);
    case Route::PlanarToInterleavedSel: return CopyConvertPlanarChannelsToInterleavedSelByMask(db, sb, F, C, M, B, fl);
    case Route::PlanarToInterleavedIns: return CopyConvertPlanarChannelsToInterleavedInsByMask(db, sb, F, C, M, B, fl);
    default: return false;
  }
}

// The mirror of CallRouteTypedDestination: S is fixed, and the destination format follows the
// destination pointer directly in every call.
template <class S>
bool CallRouteTypedSource(const RouteCase& c, RouteBuffers& b) {
  std::vector<const S*> src;
  for (const void* p : b.srcPointers) src.push_back(static_cast<const S*>(p));
  src.shrink_to_fit();
  const S* sb = c.nullSrc || src.empty() ? nullptr : src[0];
  const S** sa = Array(src, c.nullSrc);
  void* db = c.nullDst ? nullptr : Block(b.dstPointers);
  void** da = Array(b.dstPointers, c.nullDst);
  const std::uint64_t F = c.frames, dO = c.dstOffset, sO = c.srcOffset;
  const unsigned C = c.channels, M = c.mask, B = c.dst.bits;
  const bool fl = c.dst.isFloat;
  switch (c.route) {
    case Route::GatherInterleave: return ConvertGatherChannelsToInterleave(db, B, fl, dO, sa, sO, F, C);
    case Route::GatherInterleaveIns: return ConvertGatherChannelsToInterleaveIns(db, B, fl, sa, F, C, M);
    case Route::GatherPlanar: return ConvertGatherChannelsToPlanar(db, B, fl, dO, sa, sO, F, C);
    case Route::GatherPlanarIns: return ConvertGatherChannelsToPlanarIns(db, B, fl, sa, F, C, M);
    case Route::ScatterPlanar: return ConvertScatterPlanarChannels(da, B, fl, dO, sb, sO, F, C);
    case Route::ScatterPlanarSel: return ConvertScatterPlanarChannelsSel(da, B, fl, sb, F, C, M);
    case Route::ScatterInterleaved: return ConvertScatterInterleavedChannels(da, B, fl, dO, sb, sO, F, C);
    case Route::ScatterInterleavedSel: return ConvertScatterInterleavedChannelsSel(da, B, fl, sb, F, C, M);
    case Route::InterleavedSel: return CopyConvertInterleavedChannelsSelByMask(db, B, fl, sb, F, C, M);
    case Route::InterleavedIns: return CopyConvertInterleavedChannelsInsByMask(db, B, fl, sb, F, C, M);
    case Route::PlanarSel: return CopyConvertPlanarChannelsSelByMask(db, B, fl, sb, F, C, M);
    case Route::PlanarIns: return CopyConvertPlanarChannelsInsByMask(db, B, fl, sb, F, C, M);
    case Route::InterleavedToPlanarSel: return CopyConvertInterleavedChannelsToPlanarSelByMask(db, B, fl, sb, F, C, M);
    case Route::InterleavedToPlanarIns: return CopyConvertInterleavedChannelsToPlanarInsByMask(db, B, fl, sb, F, C, M);
    case Route::PlanarToInterleavedSel: return CopyConvertPlanarChannelsToInterleavedSelByMask(db, B, fl, sb, F, C, M);
    case Route::PlanarToInterleavedIns: return CopyConvertPlanarChannelsToInterleavedInsByMask(db, B, fl, sb, F, C, M);
    default: return false;
  }
}

// Both formats are run-time values here. In the gather and scatter calls the source format follows
// the source pointer, while in the CopyConvert calls it comes last, after the mask.
inline bool CallRouteRuntime(const RouteCase& c, RouteBuffers& b) {
  void* db = c.nullDst ? nullptr : Block(b.dstPointers);
  void** da = Array(b.dstPointers, c.nullDst);
  const void* sb = c.nullSrc ? nullptr : Block(b.srcPointers);
  const void** sa = Array(b.srcPointers, c.nullSrc);
  const std::uint64_t F = c.frames, dO = c.dstOffset, sO = c.srcOffset;
  const unsigned C = c.channels, M = c.mask, DB = c.dst.bits, SB = c.src.bits;
  const bool DF = c.dst.isFloat, SF = c.src.isFloat;
  switch (c.route) {
    case Route::GatherInterleave: return ConvertGatherChannelsToInterleave(db, DB, DF, dO, sa, SB, SF, sO, F, C);
    case Route::GatherInterleaveIns: return ConvertGatherChannelsToInterleaveIns(db, DB, DF, sa, SB, SF, F, C, M);
    case Route::GatherPlanar: return ConvertGatherChannelsToPlanar(db, DB, DF, dO, sa, SB, SF, sO, F, C);
    case Route::GatherPlanarIns: return ConvertGatherChannelsToPlanarIns(db, DB, DF, sa, SB, SF, F, C, M);
    case Route::ScatterPlanar: return ConvertScatterPlanarChannels(da, DB, DF, dO, sb, SB, SF, sO, F, C);
    case Route::ScatterPlanarSel: return ConvertScatterPlanarChannelsSel(da, DB, DF, sb, SB, SF, F, C, M);
    case Route::ScatterInterleaved: return ConvertScatterInterleavedChannels(da, DB, DF, dO, sb, SB, SF, sO, F, C);
    case Route::ScatterInterleavedSel: return ConvertScatterInterleavedChannelsSel(da, DB, DF, sb, SB, SF, F, C, M);
    case Route::InterleavedSel: return CopyConvertInterleavedChannelsSelByMask(db, DB, DF, sb, F, C, M, SB, SF);
    case Route::InterleavedIns: return CopyConvertInterleavedChannelsInsByMask(db, DB, DF, sb, F, C, M, SB, SF);
    case Route::PlanarSel: return CopyConvertPlanarChannelsSelByMask(db, DB, DF, sb, F, C, M, SB, SF);
    case Route::PlanarIns: return CopyConvertPlanarChannelsInsByMask(db, DB, DF, sb, F, C, M, SB, SF);
    case Route::InterleavedToPlanarSel: return CopyConvertInterleavedChannelsToPlanarSelByMask(db, DB, DF, sb, F, C, M, SB, SF);
    case Route::InterleavedToPlanarIns: return CopyConvertInterleavedChannelsToPlanarInsByMask(db, DB, DF, sb, F, C, M, SB, SF);
    case Route::PlanarToInterleavedSel: return CopyConvertPlanarChannelsToInterleavedSelByMask(db, DB, DF, sb, F, C, M, SB, SF);
    case Route::PlanarToInterleavedIns: return CopyConvertPlanarChannelsToInterleavedInsByMask(db, DB, DF, sb, F, C, M, SB, SF);
    default: return false;
  }
}

// Runs the case in every shape its formats allow; returns "" or what went wrong.
inline std::string RunRouteCase(const RouteCase& c) {
  const std::vector<std::uint64_t> dstElements = DstBufferElements(c), srcElements = SrcBufferElements(c);
  const std::size_t ds = SampleSize(c.dst);
  // Null channels apply only to the side that is a pointer array, and only in whole-block routes;
  // a single block must not lose its pointer because entry 0 is marked.
  auto nullChannel = [&](std::size_t i, bool arraySide) {
    return arraySide && IsWholeBlock(c.route) && i < c.nullChannel.size() && c.nullChannel[i];
  };
  std::vector<std::vector<unsigned char>> before;
  // The same fill goes into the fresh destinations below, so a byte the library should not touch
  // compares equal only if it still holds the fill.
  for (std::uint64_t n : dstElements) before.emplace_back(n * ds, c.dstFill);
  const RouteExpected expected = ReferenceRoute(c, before);

  RouteBuffers sources;
  for (std::size_t i = 0; i < c.srcBytes.size(); ++i) {
    // The sources are made once and shared by all shapes; check looks at them after each call, so
    // a change is reported under the first shape after which it is seen.
    sources.src.push_back(std::make_unique<GuardedBuffer>(c.srcBytes[i].size(), 0, c.srcMisalign));
    // An empty vector may give a null data pointer, which memcpy does not accept even for zero
    // bytes.
    if (!c.srcBytes[i].empty()) std::memcpy(sources.src[i]->data(), c.srcBytes[i].data(), c.srcBytes[i].size());
    sources.srcPointers.push_back(nullChannel(i, SourceIsArray(c.route)) ? nullptr : sources.src[i]->data());
  }
  // Every shape gets new destinations. Reusing them would let the correct output of one shape hide
  // a missing write in the next.
  auto fresh = [&] {
    RouteBuffers b;
    b.srcPointers = sources.srcPointers;
    for (std::size_t i = 0; i < dstElements.size(); ++i) {
      b.dst.push_back(std::make_unique<GuardedBuffer>(dstElements[i] * ds, c.dstFill, c.dstMisalign));
      // The buffer exists even when its pointer is handed over as null, so check still verifies
      // that it was left untouched.
      b.dstPointers.push_back(nullChannel(i, DestinationIsArray(c.route)) ? nullptr : b.dst[i]->data());
    }
    b.dstPointers.shrink_to_fit();
    b.srcPointers.shrink_to_fit();
    return b;
  };

  std::string failure;
  auto check = [&](const char* shape, bool result, bool expectedResult, const RouteBuffers& b) {
    // Only the first failing shape is reported; later shapes still run but are no longer compared.
    if (!failure.empty()) return;
    std::ostringstream s;
    if (result != expectedResult) s << "result " << result << ", expected " << expectedResult << "; ";
    // Each destination reports its first differing byte and then stops, which keeps the message
    // short when a whole buffer is off.
    for (std::size_t i = 0; i < b.dst.size(); ++i) {
      if (!b.dst[i]->GuardsIntact()) s << "wrote outside destination " << i << "; ";
      for (std::size_t at = 0; at < expected.dst[i].size(); ++at)
        if (b.dst[i]->data()[at] != expected.dst[i][at]) {
          s << "destination " << i << " byte " << at << " is " << int(b.dst[i]->data()[at]) << ", expected "
            << int(expected.dst[i][at]) << "; ";
          break;
        }
    }
    for (std::size_t i = 0; i < sources.src.size(); ++i)
      if (!sources.src[i]->GuardsIntact() ||
          (!c.srcBytes[i].empty() && std::memcmp(sources.src[i]->data(), c.srcBytes[i].data(), c.srcBytes[i].size())))
        s << "source " << i << " changed; ";
    if (!s.str().empty()) failure = std::string(shape) + ": " + s.str() + Describe(c);
  };

  const bool hasPairs = c.route != Route::PlanarSel && c.route != Route::PlanarIns;
  // Only the type of the pointer argument is used, to recover D; its value is ignored.
  WithType(c.dst, [&](auto* d) {
    using D = std::remove_pointer_t<decltype(d)>;
    if (hasPairs)
      WithType(c.src, [&](auto* s) {
        using S = std::remove_pointer_t<decltype(s)>;
        RouteBuffers b = fresh();
        Typed<D, S> t(b);
        CallRoutePair(c, t);
        // A typed pair has no result to test, so the two equal values leave just the buffer
        // comparison.
        check("typed pair", true, true, b);
      });
    RouteBuffers b = fresh();
    // The library call is an argument, so it has finished before check reads b through its
    // reference.
    check("typed destination", CallRouteTypedDestination<D>(c, b), expected.typedDestination, b);
  });
  WithType(c.src, [&](auto* s) {
    using S = std::remove_pointer_t<decltype(s)>;
    RouteBuffers b = fresh();
    check("typed source", CallRouteTypedSource<S>(c, b), expected.typedSource, b);
  });
  // This shape is called for every case, including unsupported formats, where the reference
  // expects false and untouched destinations, apart from the planar family's early answers.
  RouteBuffers b = fresh();
  check("run-time entry", CallRouteRuntime(c, b), expected.runtime, b);
  return failure;
}

// ---- Random cases.

inline unsigned RandomMask(CaseRandom& r, unsigned channels) {
  // Shifting a 32-bit value by 32 is undefined, so 32 or more channels get all ones directly. For
  // 3 channels the value is 0b111, and for none it is 0.
  const unsigned below = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
  switch (r.Below(6)) {
    case 0: return below;                                            // full
    case 1: return 0;                                                // empty
    case 2: return static_cast<unsigned>(r.Next()) & ~below;         // bits at or above only
    case 3: return 0xFFFFFFFFu;
    default: return static_cast<unsigned>(r.Next());
  }
}

// Every choice is drawn from r in sequence, so adding or moving a draw changes which case a given
// seed or fuzzer input produces.
inline RouteCase MakeRandomRouteCase(CaseRandom& r) {
  RouteCase c;
  c.route = static_cast<Route>(r.Below(static_cast<int>(Route::Count)));
  c.dst = kFormats[r.Below(6)];
  c.src = kFormats[r.Below(6)];
  if (r.OneIn(25)) c.dst = kUnsupportedFormats[r.Below(6)];
  if (r.OneIn(25)) c.src = kUnsupportedFormats[r.Below(6)];
  c.channels = RandomChannels(r);
  if (r.OneIn(8)) c.channels = 30 + static_cast<unsigned>(r.Below(4));  // around the 32-channel limit
  c.frames = RandomFrames(r);
  // Must follow the final channel count, because the full and the out-of-range masks are built
  // from it.
  c.mask = RandomMask(r, c.channels);
  if (IsWholeBlock(c.route)) {
    c.dstOffset = r.OneIn(3) ? 0 : r.Below(70);
    c.srcOffset = r.OneIn(3) ? 0 : r.Below(70);
    c.nullChannel.resize(c.channels);
    if (r.OneIn(3))
      for (unsigned i = 0; i < c.channels; ++i) c.nullChannel[i] = r.OneIn(3);
    const bool nullsTested = c.route != Route::GatherPlanar;  // it tests only the channel pointers
    // The conditional picks one of the two fields and sets it, so the generator never makes both
    // null in one case.
    if (nullsTested && r.OneIn(15)) (r.OneIn(2) ? c.nullDst : c.nullSrc) = true;
  }
  c.dstFill = static_cast<unsigned char>(r.Next());
  if (c.dst.bits == 24 || c.dst.bits == 8) c.dstMisalign = r.Below(3);
  if (c.src.bits == 24 || c.src.bits == 8) c.srcMisalign = r.Below(3);
  // Sources: pseudo-random bits with the edges of the float rule, as for the conversion families.
  Case fill;
  fill.src = c.src;
  fill.family = Family::Samples;
  fill.dstChannels = 1;
  // Runs last because the sizes depend on route, frames, channels, mask and offsets. Each buffer
  // is described to FillSource as one channel of n frames, whatever its real layout, since only
  // the number of samples matters for filling it.
  for (std::uint64_t n : SrcBufferElements(c)) {
    fill.dstFrames = n;
    FillSource(r, fill);
    c.srcBytes.push_back(fill.srcBytes);
  }
  return c;
}

}  // namespace dsp::testing
