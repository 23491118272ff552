// convert_reference.h
//
// A slow reference for every conversion and zeroing family, written from the rules alone
// (plain double and 64-bit integer arithmetic, the index formulas of each layout), and a
// harness that runs one random case through every shape of a family and compares all bytes of
// the destination, guard bytes included, and the result with the reference.
//
//   dsp::testing::CaseRandom random(seed);           // or bytes from a fuzzer
//   const auto c = dsp::testing::MakeRandomCase(random);
//   std::string failure = dsp::testing::RunCase(c);   // empty when every shape agrees
//
// Header-only so that the unit test and the fuzz target share it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/sample_convert_copy.h"
#include "dsp/testing/sample_bytes.h"

namespace dsp::testing {

// ---- The per-sample rule, from its description.

inline bool IsSupported(Format f) {
  // The flag decides which widths count, so both parts of the format matter: 64 bits is accepted
  // as float and refused as integer, and 16 bits the other way round. ReferenceRun asks this
  // before any conversion, because the shifts in ReferenceConvert need a real width.
  return f.isFloat ? (f.bits == 32 || f.bits == 64)
                   : (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32);
}

// Signed value of an integer sample (8-bit: byte - 128).
inline std::int64_t ReferenceSignedValue(Format f, const unsigned char* in) {
  // Integers of up to 32 bits fit a double exactly, so taking the decoded value through floating
  // point loses nothing.
  const auto stored = static_cast<std::int64_t>(DecodeSample(f, in));
  // Moves unsigned 8-bit samples to a range centred on zero: byte 0 becomes -128, 128 becomes 0
  // and 255 becomes 127. After this, all integer widths scale by the same power-of-two rule.
  return f.bits == 8 ? stored - 128 : stored;
}

// Rounds towards minus infinity for a positive d, as an arithmetic right shift would.
inline std::int64_t FloorDivide(std::int64_t v, std::int64_t d) {
  std::int64_t q = v / d;
  // C++ division truncates towards zero, so a negative value with a remainder is one too high. For
  // -1 / 256 the quotient is 0 and becomes -1; -256 / 256 has no remainder and stays -1.
  if (v % d != 0 && v < 0) --q;
  return q;
}

// Picks one of four routes: equal formats, integer to float, integer to integer, and float to
// either kind. Integer results gather in value as signed numbers and are encoded once at the end.
// Both formats must be supported.
inline void ReferenceConvert(Format dst, Format src, const unsigned char* in, unsigned char* out) {
  // Equal formats are copied as bytes and not decoded, so a NaN keeps its bits and a float beyond
  // full scale is not clamped.
  if (dst.bits == src.bits && dst.isFloat == src.isFloat) {
    std::memcpy(out, in, SampleSize(src));
    return;
  }
  // Full scale of an integer destination, 32768 for 16 bits. It is 0 for a float destination,
  // where no route reads it.
  const std::int64_t dstFull = dst.isFloat ? 0 : std::int64_t{1} << (dst.bits - 1);
  std::int64_t value = 0;  // signed integer result when dst is an integer
  if (!src.isFloat) {
    const std::int64_t v = ReferenceSignedValue(src, in);
    if (dst.isFloat) {
      // Dividing by a power of two is exact for these integers in a double: a 16-bit -32768 gives
      // -1.0 and 16384 gives 0.5. The largest positive value stays just below 1.0.
      const double x = static_cast<double>(v) / static_cast<double>(std::int64_t{1} << (src.bits - 1));
      EncodeSample(dst, x, out);  // a float destination rounds the exact product once
      return;
    }
    // Widening multiplies and narrowing takes the floor. From 8 to 16 bits, 127 becomes 127 * 256
    // = 32512, not 32767. From 16 to 8 bits, -1 becomes -1 and is stored as byte 127, where
    // truncation would have given 128.
    value = dst.bits >= src.bits ? v * (std::int64_t{1} << (dst.bits - src.bits))
                                 : FloorDivide(v, std::int64_t{1} << (src.bits - dst.bits));
  } else {
    const double x = DecodeSample(src, in);
    if (dst.isFloat) {
      EncodeSample(dst, x, out);
      return;
    }
    // Scaling by a power of two may overflow to infinity, as 1e300 does for a 32-bit destination;
    // the clamps below still turn that into full scale.
    const double y = x * static_cast<double>(dstFull);
    // NaN goes first because its comparisons are false and it would otherwise reach the integer
    // cast, which is undefined for it. For 16 bits, 1.0 scales to 32768 and is clamped to 32767,
    // while -1.0 gives -32768 and fits. Values in range lose their fraction towards zero, so -0.5
    // becomes 0, unlike the floor used between integers.
    if (std::isnan(x)) value = 0;
    else if (y > static_cast<double>(dstFull - 1)) value = dstFull - 1;
    else if (y < -static_cast<double>(dstFull)) value = -dstFull;
    else value = static_cast<std::int64_t>(std::trunc(y));
  }
  // Undoes the centring for 8-bit output: silence, 0, is stored as 128, and the clamped limits
  // -128 and 127 as 0 and 255.
  EncodeSample(dst, static_cast<double>(dst.bits == 8 ? value + 128 : value), out);
}

// ---- Cases.

enum class Family {
  // The order of these values carries meaning: FamilyName indexes a table with them, and IsZeroing
  // and RunCase compare them as ranges. The first three report success as a flag, not a frame
  // count.
  Samples,
  InterleavedToPlanar,
  PlanarToInterleaved,
  // From here to Audio the result is the number of frames copied. The three WithOffset families
  // share one channel count between the two sides.
  PlanarToInterleavedWithOffset,
  PlanarWithOffset,
  InterleavedToPlanarWithOffset,
  // The Audio families have a channel count for each side, so destination channels without a
  // source are cleared.
  InterleavedAudio,
  PlanarToInterleavedAudio,
  PlanarAudio,
  InterleavedToPlanarAudio,
  // The only family whose layouts are chosen by the placement fields; the others have them fixed.
  Audio,
  // Has to stay the first zeroing family, with only zeroing families and Count after it, because
  // IsZeroing tests with >=.
  ZeroInterleaved,
  ZeroPlanar,
  ZeroInterleavedWithOffset,
  ZeroPlanarWithOffset,
  // Number of families, used as the bound of the random draw. It is not a family and has no entry
  // in the name table.
  Count
};

inline const char* FamilyName(Family f) {
  // One name per enumerator before Count, in the same order; a family inserted in only one of the
  // two places would shift the names in failure messages. Passing Count would read past the end.
  static const char* const names[] = {
      "CopyConvertSamples", "CopyConvertInterleavedToPlanar", "CopyConvertPlanarToInterleaved",
      "CopyConvertPlanarToInterleavedWithOffset", "CopyConvertPlanarWithOffset",
      "CopyConvertInterleavedToPlanarWithOffset", "CopyConvertInterleavedAudio",
      "CopyConvertPlanarToInterleavedAudio", "CopyConvertPlanarAudio",
      "CopyConvertInterleavedToPlanarAudio", "CopyConvertAudio", "ZeroInterleavedSamples",
      "ZeroPlanarSamples", "ZeroInterleavedSamplesWithOffset", "ZeroPlanarSamplesWithOffset"};
  return names[static_cast<int>(f)];
}

inline bool IsZeroing(Family f) { return f >= Family::ZeroInterleaved; }

// Every argument any family takes; each family reads the ones it names. For families with one
// channel count it is dstChannels; zeroing uses dstFrames (or dstOffset, count = maxFrames and
// total = dstTotalFrames) and `mask`.
struct Case {
  Family family = Family::Samples;
  // Kept as run-time formats so that a case can also hold an unsupported one, which the typed
  // shapes cannot express on their typed side.
  Format dst{16, false}, src{16, false};
  // Counted in frames, not samples or bytes. An offset may equal or exceed its total; the families
  // then copy or clear nothing.
  std::uint64_t dstFrames = 0, dstOffset = 0, dstTotalFrames = 0;
  std::uint64_t srcFrames = 0, srcOffset = 0, srcTotalFrames = 0;
  // Upper limit on the frames handled. UINT64_MAX acts as no limit, since the room left on each
  // side is smaller.
  std::uint64_t maxFrames = 0;
  unsigned dstChannels = 0, srcChannels = 0;
  // Raw integers and not the enum, so that values outside the two layouts can be stored and
  // printed.
  std::uint32_t dstPlacement = Planar, srcPlacement = Planar;
  // Bit i selects channel i for clearing, so channels from 32 on cannot be selected.
  unsigned mask = 0;
  // Handed to GuardedBuffer for each side; nonzero only for formats whose element type has
  // alignment 1.
  std::size_t dstMisalign = 0, srcMisalign = 0;
  std::vector<unsigned char> srcBytes;
  // Value the destination holds before a call, so that samples which must stay untouched can be
  // told from written ones.
  unsigned char dstFill = 0x5A;
};

// Prints the formats and geometry for a failure message, for example "dst 16i src 32f". Source
// bytes, fill and misalignment are left out, so repeating a case exactly takes the seed or the
// input bytes it came from.
inline std::string Describe(const Case& c) {
  std::ostringstream s;
  s << FamilyName(c.family) << " dst " << c.dst.bits << (c.dst.isFloat ? "f" : "i") << " src "
    << c.src.bits << (c.src.isFloat ? "f" : "i") << " dstFrames " << c.dstFrames << " dstOffset "
    << c.dstOffset << " dstTotal " << c.dstTotalFrames << " dstCh " << c.dstChannels
    << " dstPl " << c.dstPlacement << " srcFrames " << c.srcFrames << " srcOffset " << c.srcOffset
    << " srcTotal " << c.srcTotalFrames << " srcCh " << c.srcChannels << " srcPl "
    << c.srcPlacement << " max " << c.maxFrames << " mask " << c.mask;
  return s.str();
}

// Frames an interleaved side given as "up to F frames" is allocated with: a huge F is a
// promise of room, but only what the other side can fill is ever needed.
inline constexpr std::uint64_t kRoomCap = 6000;
// RandomFrames gives at most 5000, so the cap lies above what the other side can supply. Without
// it, UINT64_MAX frames times the channel count would wrap around in the size calculation.
inline std::uint64_t Room(std::uint64_t frames) { return std::min(frames, kRoomCap); }

// Elements of each side's buffer, as the family's geometry describes it.
inline std::uint64_t DstElements(const Case& c) {
  // Counts samples, not bytes; RunCase multiplies by the sample size. The count must cover the
  // largest index that ReferenceRun can form for the family.
  const std::uint64_t dc = c.dstChannels;
  switch (c.family) {
    case Family::Samples:
    case Family::InterleavedToPlanar:
    case Family::PlanarToInterleaved:
    case Family::ZeroInterleaved:
    case Family::ZeroPlanar: return c.dstFrames * dc;
    case Family::PlanarToInterleavedWithOffset:
    case Family::InterleavedAudio:
    // These interleaved destinations may be promised without a limit, so only the capped room is
    // allocated.
    case Family::PlanarToInterleavedAudio: return Room(c.dstFrames) * dc;
    // Destinations addressed by offset are allocated for their full total and not just the part
    // written, so that writes before the offset or after the end of the range show up as changed
    // bytes.
    default: return c.dstTotalFrames * dc;
  }
}

inline std::uint64_t SrcElements(const Case& c) {
  switch (c.family) {
    case Family::Samples:
    case Family::InterleavedToPlanar:
    // With no separate source geometry, both sides hold the same number of samples and the
    // destination fields describe them.
    case Family::PlanarToInterleaved: return c.dstFrames * c.dstChannels;
    case Family::PlanarToInterleavedWithOffset:
    case Family::PlanarWithOffset: return c.srcTotalFrames * c.dstChannels;
    // This family has one channel count, kept in dstChannels, so srcChannels must not be used for
    // the size.
    case Family::InterleavedToPlanarWithOffset: return Room(c.srcFrames) * c.dstChannels;
    case Family::InterleavedAudio:
    case Family::InterleavedToPlanarAudio: return Room(c.srcFrames) * c.srcChannels;
    case Family::PlanarToInterleavedAudio:
    case Family::PlanarAudio:
    case Family::Audio: return c.srcTotalFrames * c.srcChannels;
    // Zeroing reads no source, which leaves srcBytes empty.
    default: return 0;
  }
}

// ---- The reference result of a case, from the index formulas of each family.

struct Expected {
  // Stays 0 for the offset zeroing families, which report nothing; the callers return 0 for them
  // to match.
  std::uint64_t result = 0;  // frames, or 1/0 for flag families
  std::vector<unsigned char> dst;
};

// Frames from the offset to the end, without wrapping: Left(10, 67) is 57, while Left(67, 67) and
// Left(68, 67) are 0.
inline std::uint64_t Left(std::uint64_t offset, std::uint64_t total) {
  return offset < total ? total - offset : 0;
}

// Starts from a copy of the destination as it was and changes only the samples the family should
// write. The bytes left alone thus become part of the expectation. An early return means that the
// call must leave the destination as it is and report 0.
inline Expected ReferenceRun(const Case& c, const std::vector<unsigned char>& dstBefore) {
  Expected e{0, dstBefore};
  // Zeroing families ignore the source format, so an unsupported one there must not count as a
  // refusal.
  const bool supported = IsSupported(c.dst) && (IsZeroing(c.family) || IsSupported(c.src));
  const std::size_t ds = SampleSize(c.dst), ss = SampleSize(c.src);
  // Both indexes count samples from the start of their buffer; the byte offset is formed here with
  // the size of each side's own format.
  auto convert = [&](std::uint64_t d, std::uint64_t s) {
    ReferenceConvert(c.dst, c.src, c.srcBytes.data() + s * ss, e.dst.data() + d * ds);
  };
  auto zero = [&](std::uint64_t d) {
    // An unsupported format can reach this through the offset zeroing families, so a sample size
    // of 0 is skipped.
    if (ds) std::memset(e.dst.data() + d * ds, 0, ds);
  };
  const std::uint64_t dF = c.dstFrames, dO = c.dstOffset, dT = c.dstTotalFrames;
  const std::uint64_t sF = c.srcFrames, sO = c.srcOffset, sT = c.srcTotalFrames;
  const unsigned ch = c.dstChannels, dc = c.dstChannels, sc = c.srcChannels;

  switch (c.family) {
    case Family::Samples:
    case Family::InterleavedToPlanar:
    case Family::PlanarToInterleaved:
      if (!supported) return e;
      // Set before the loops: zero frames or zero channels still count as success in these
      // families.
      e.result = 1;
      for (std::uint64_t k = 0; k < dF; ++k)
        for (unsigned i = 0; i < ch; ++i) {
          // Index of channel i in frame k for both layouts. With 2 channels and 3 frames, channel
          // 1 of frame 1 is sample 1 * 2 + 1 = 3 interleaved and 1 * 3 + 1 = 4 planar.
          const std::uint64_t inter = k * ch + i, plane = i * dF + k;
          if (c.family == Family::Samples) convert(inter, inter);
          else if (c.family == Family::InterleavedToPlanar) convert(plane, inter);
          else convert(inter, plane);
        }
      return e;
    case Family::PlanarToInterleavedWithOffset:
    case Family::PlanarWithOffset:
    case Family::InterleavedToPlanarWithOffset: {
      if (!supported || ch == 0) return e;
      std::uint64_t n = 0;
      if (c.family == Family::PlanarToInterleavedWithOffset) {
        // An offset at or past the end is turned away before the subtraction below, which would
        // wrap to a huge count.
        if (sT == 0 || dF == 0 || sO >= sT) return e;
        n = std::min(dF, sT - sO);
      } else if (c.family == Family::PlanarWithOffset) {
        if (dT == 0 || sT == 0 || dO >= dT || sO >= sT) return e;
        // With 10 frames left in the destination, 6 in the source and a limit of UINT64_MAX, 6
        // frames are copied.
        n = std::min({c.maxFrames, dT - dO, sT - sO});
      } else {
        if (sF == 0 || dT == 0 || dO >= dT) return e;
        n = std::min(sF, dT - dO);
      }
      for (unsigned i = 0; i < ch; ++i)
        for (std::uint64_t k = 0; k < n; ++k) {
          // The distance between planes is the total length, not the number of frames copied. With
          // a total of 10 and offset 4, channel 1 of frame 2 is read at 1 * 10 + 4 + 2 = 16. The
          // interleaved side has no offset and starts at frame 0.
          if (c.family == Family::PlanarToInterleavedWithOffset) convert(k * ch + i, i * sT + sO + k);
          else if (c.family == Family::PlanarWithOffset) convert(i * dT + dO + k, i * sT + sO + k);
          else convert(i * dT + dO + k, k * ch + i);
        }
      e.result = n;
      return e;
    }
    case Family::InterleavedAudio:
    case Family::PlanarToInterleavedAudio:
    case Family::PlanarAudio:
    case Family::InterleavedToPlanarAudio:
    case Family::Audio: {
      if (!supported || dc == 0 || sc == 0) return e;
      bool dstPlanar = false, srcPlanar = false;
      std::uint64_t n = 0, dstStart = 0, srcStart = 0;
      // Reduces the five families to the same few variables, layout, start and frame count, so
      // that one loop below serves them all. What a case does not set stays interleaved and starts
      // at 0.
      switch (c.family) {
        case Family::InterleavedAudio: n = std::min(dF, sF); break;
        case Family::PlanarToInterleavedAudio:
          srcPlanar = true, srcStart = sO;
          n = std::min(dF, Left(sO, sT));
          break;
        case Family::PlanarAudio:
          dstPlanar = srcPlanar = true, dstStart = dO, srcStart = sO;
          // Left gives 0 for an offset past the end, so that case falls through to an empty loop
          // and a result of 0 without its own test.
          n = std::min({Left(dO, dT), Left(sO, sT), c.maxFrames});
          break;
        case Family::InterleavedToPlanarAudio:
          dstPlanar = true, dstStart = dO;
          n = std::min(sF, Left(dO, dT));
          break;
        default:
          // Values other than the two placements are refused before anything is written, for
          // either side; after this test, not planar means interleaved.
          if (c.dstPlacement > 1 || c.srcPlacement > 1) return e;
          dstPlanar = c.dstPlacement == Planar, srcPlanar = c.srcPlacement == Planar;
          dstStart = dO, srcStart = sO;
          n = std::min({Left(dO, dT), Left(sO, sT), c.maxFrames});
          break;
      }
      for (std::uint64_t k = 0; k < n; ++k)
        for (unsigned i = 0; i < dc; ++i) {
          // An offset counts frames, so it is multiplied by the channel count only when
          // interleaved. With 2 channels, a total of 8, start 3, frame 1 and channel 1, the sample
          // is 8 + 3 + 1 = 12 planar and (3 + 1) * 2 + 1 = 9 interleaved.
          const std::uint64_t d = dstPlanar ? i * dT + dstStart + k : (dstStart + k) * dc + i;
          // Destination channels beyond the source's are filled with zero bytes, for 8-bit samples
          // too, where byte 0 is not the midpoint. Source channels beyond the destination's are
          // never visited.
          if (i >= sc) {
            zero(d);
            continue;
          }
          convert(d, srcPlanar ? i * sT + srcStart + k : (srcStart + k) * sc + i);
        }
      e.result = n;
      return e;
    }
    case Family::ZeroInterleaved:
    case Family::ZeroPlanar:
      if (!supported) return e;
      e.result = 1;
      // The channel loop stops at 32 because shifting the mask by its full width is undefined;
      // channels above that stay unchanged. A mask of 5 with 3 channels clears channels 0 and 2.
      for (std::uint64_t k = 0; k < dF; ++k)
        for (unsigned i = 0; i < std::min(ch, 32u); ++i)
          if (c.mask >> i & 1) zero(c.family == Family::ZeroPlanar ? i * dF + k : k * ch + i);
      return e;
    case Family::ZeroInterleavedWithOffset:
    case Family::ZeroPlanarWithOffset:
      // Support is not checked here, since these forms clear by sample size for whatever format is
      // given. The test also keeps dT - dO from wrapping.
      if (dO >= dT) return e;
      // Taking the minimum before adding the offset keeps the end from overflowing: with a limit
      // of UINT64_MAX it is exactly dT.
      for (std::uint64_t k = dO; k < dO + std::min(c.maxFrames, dT - dO); ++k)
        for (unsigned i = 0; i < ch; ++i)
          zero(c.family == Family::ZeroPlanarWithOffset ? i * dT + k : k * ch + i);
      return e;
    case Family::Count: break;
  }
  return e;
}

// ---- Calling the library in each shape.

enum class Shape { TypedPair, TypedDestination, TypedSource, Dispatcher };

// Turns a run-time format into a compile-time type by calling fn with a null pointer of that type.
// The pointer is only a tag and must not be read through. For an unsupported format fn is not
// called and the result is false.
template <class F>
bool WithType(Format f, F&& fn) {
  // The comma runs fn, drops whatever it returns and yields true, so fn may also return void.
  if (f.isFloat && f.bits == 32) return fn(static_cast<float*>(nullptr)), true;
  if (f.isFloat && f.bits == 64) return fn(static_cast<double*>(nullptr)), true;
  if (f.isFloat) return false;
  switch (f.bits) {
    case 8: return fn(static_cast<unsigned char*>(nullptr)), true;
    case 16: return fn(static_cast<short*>(nullptr)), true;
    case 24: return fn(static_cast<Sample24*>(nullptr)), true;
    case 32: return fn(static_cast<int*>(nullptr)), true;
  }
  return false;
}

// The enum has a fixed 32-bit underlying type, so a value such as 4 survives the cast and reaches
// the library's own check.
inline AudioChannelPlacement PlacementOf(std::uint32_t p) {
  return static_cast<AudioChannelPlacement>(p);
}

// Typed pair: D* dst, const S* src.
template <class D, class S>
std::uint64_t CallPair(const Case& c, D* dst, const S* src) {
  // One count stands for both sides in the families that take a single one.
  const unsigned ch = c.dstChannels;
  switch (c.family) {
    // This form takes a number of samples, so frames and channels are multiplied here. It returns
    // nothing, hence the constant 1, as for the next two.
    case Family::Samples: CopyConvertSamples(dst, src, c.dstFrames * ch); return 1;
    case Family::InterleavedToPlanar: CopyConvertInterleavedToPlanar(dst, src, c.dstFrames, ch); return 1;
    case Family::PlanarToInterleaved: CopyConvertPlanarToInterleaved(dst, src, c.dstFrames, ch); return 1;
    case Family::PlanarToInterleavedWithOffset:
      return CopyConvertPlanarToInterleavedWithOffset(dst, c.dstFrames, src, c.srcOffset, c.srcTotalFrames, ch);
    case Family::PlanarWithOffset:
      return CopyConvertPlanarWithOffset(dst, c.dstOffset, c.dstTotalFrames, src, c.srcOffset,
                                         c.srcTotalFrames, ch, c.maxFrames);
    case Family::InterleavedToPlanarWithOffset:
      return CopyConvertInterleavedToPlanarWithOffset(dst, c.dstOffset, c.dstTotalFrames, src, c.srcFrames, ch);
    case Family::InterleavedAudio:
      return CopyConvertInterleavedAudio(dst, c.dstFrames, c.dstChannels, src, c.srcFrames, c.srcChannels);
    case Family::PlanarToInterleavedAudio:
      return CopyConvertPlanarToInterleavedAudio(dst, c.dstFrames, c.dstChannels, src, c.srcOffset,
                                                 c.srcTotalFrames, c.srcChannels);
    case Family::PlanarAudio:
      return CopyConvertPlanarAudio(dst, c.dstOffset, c.dstTotalFrames, c.dstChannels, src, c.srcOffset,
                                    c.srcTotalFrames, c.srcChannels, c.maxFrames);
    case Family::InterleavedToPlanarAudio:
      return CopyConvertInterleavedToPlanarAudio(dst, c.dstOffset, c.dstTotalFrames, c.dstChannels, src,
                                                 c.srcFrames, c.srcChannels);
    case Family::Audio:
      return CopyConvertAudio(dst, c.dstOffset, c.dstTotalFrames, c.dstChannels, PlacementOf(c.dstPlacement),
                              src, c.srcOffset, c.srcTotalFrames, c.srcChannels,
                              PlacementOf(c.srcPlacement), c.maxFrames);
    // Zeroing has no typed pair form, and RunCase does not come here for it.
    default: return 0;
  }
}

// Typed destination (also the typed zeroing forms): D* dst, source format at run time.
template <class D>
std::uint64_t CallTypedDestination(const Case& c, D* dst, const void* src) {
  const unsigned ch = c.dstChannels, sb = c.src.bits;
  const bool sf = c.src.isFloat;
  switch (c.family) {
    // In the first three families the source format follows the counts, while in the others it
    // follows the source pointer. The bool result becomes 1 or 0, as in Expected.
    case Family::Samples: return CopyConvertSamples(dst, src, c.dstFrames, ch, sb, sf);
    case Family::InterleavedToPlanar: return CopyConvertInterleavedToPlanar(dst, src, c.dstFrames, ch, sb, sf);
    case Family::PlanarToInterleaved: return CopyConvertPlanarToInterleaved(dst, src, c.dstFrames, ch, sb, sf);
    case Family::PlanarToInterleavedWithOffset:
      return CopyConvertPlanarToInterleavedWithOffset(dst, c.dstFrames, src, sb, sf, c.srcOffset,
                                                      c.srcTotalFrames, ch);
    case Family::PlanarWithOffset:
      return CopyConvertPlanarWithOffset(dst, c.dstOffset, c.dstTotalFrames, src, sb, sf, c.srcOffset,
                                         c.srcTotalFrames, ch, c.maxFrames);
    case Family::InterleavedToPlanarWithOffset:
      return CopyConvertInterleavedToPlanarWithOffset(dst, c.dstOffset, c.dstTotalFrames, src, sb, sf,
                                                      c.srcFrames, ch);
    case Family::InterleavedAudio:
      return CopyConvertInterleavedAudio(dst, c.dstFrames, c.dstChannels, src, sb, sf, c.srcFrames,
                                         c.srcChannels);
    case Family::PlanarToInterleavedAudio:
      return CopyConvertPlanarToInterleavedAudio(dst, c.dstFrames, c.dstChannels, src, sb, sf, c.srcOffset,
                                                 c.srcTotalFrames, c.srcChannels);
    case Family::PlanarAudio:
      return CopyConvertPlanarAudio(dst, c.dstOffset, c.dstTotalFrames, c.dstChannels, src, sb, sf,
                                    c.srcOffset, c.srcTotalFrames, c.srcChannels, c.maxFrames);
    case Family::InterleavedToPlanarAudio:
      return CopyConvertInterleavedToPlanarAudio(dst, c.dstOffset, c.dstTotalFrames, c.dstChannels, src, sb,
                                                 sf, c.srcFrames, c.srcChannels);
    case Family::Audio:
      return CopyConvertAudio(dst, c.dstOffset, c.dstTotalFrames, c.dstChannels, PlacementOf(c.dstPlacement),
                              src, sb, sf, c.srcOffset, c.srcTotalFrames, c.srcChannels,
                              PlacementOf(c.srcPlacement), c.maxFrames);
    // The typed zeroing forms return nothing; RunCase replaces these constants with the expected
    // result, so only the bytes are compared.
    case Family::ZeroInterleaved: ZeroInterleavedSamples(dst, c.dstFrames, ch, c.mask); return 1;
    case Family::ZeroPlanar: ZeroPlanarSamples(dst, c.dstFrames, ch, c.mask); return 1;
    case Family::ZeroInterleavedWithOffset:
      ZeroInterleavedSamplesWithOffset(dst, c.dstOffset, c.maxFrames, c.dstTotalFrames, ch);
      return 0;
    case Family::ZeroPlanarWithOffset:
      ZeroPlanarSamplesWithOffset(dst, c.dstOffset, c.maxFrames, c.dstTotalFrames, ch);
      return 0;
    default: return 0;
  }
}

// Typed source: destination format at run time, const S* src.
template <class S>
std::uint64_t CallTypedSource(const Case& c, void* dst, const S* src) {
  // The destination format comes right after the destination pointer in each of the calls below,
  // before any offset or count.
  const unsigned ch = c.dstChannels, db = c.dst.bits;
  const bool df = c.dst.isFloat;
  switch (c.family) {
    case Family::Samples: return CopyConvertSamples(dst, db, df, src, c.dstFrames, ch);
    case Family::InterleavedToPlanar: return CopyConvertInterleavedToPlanar(dst, db, df, src, c.dstFrames, ch);
    case Family::PlanarToInterleaved: return CopyConvertPlanarToInterleaved(dst, db, df, src, c.dstFrames, ch);
    case Family::PlanarToInterleavedWithOffset:
      return CopyConvertPlanarToInterleavedWithOffset(dst, db, df, c.dstFrames, src, c.srcOffset,
                                                      c.srcTotalFrames, ch);
    case Family::PlanarWithOffset:
      return CopyConvertPlanarWithOffset(dst, db, df, c.dstOffset, c.dstTotalFrames, src, c.srcOffset,
                                         c.srcTotalFrames, ch, c.maxFrames);
    case Family::InterleavedToPlanarWithOffset:
      return CopyConvertInterleavedToPlanarWithOffset(dst, db, df, c.dstOffset, c.dstTotalFrames, src,
                                                      c.srcFrames, ch);
    case Family::InterleavedAudio:
      return CopyConvertInterleavedAudio(dst, db, df, c.dstFrames, c.dstChannels, src, c.srcFrames,
                                         c.srcChannels);
    case Family::PlanarToInterleavedAudio:
      return CopyConvertPlanarToInterleavedAudio(dst, db, df, c.dstFrames, c.dstChannels, src, c.srcOffset,
                                                 c.srcTotalFrames, c.srcChannels);
    case Family::PlanarAudio:
      return CopyConvertPlanarAudio(dst, db, df, c.dstOffset, c.dstTotalFrames, c.dstChannels, src,
                                    c.srcOffset, c.srcTotalFrames, c.srcChannels, c.maxFrames);
    case Family::InterleavedToPlanarAudio:
      return CopyConvertInterleavedToPlanarAudio(dst, db, df, c.dstOffset, c.dstTotalFrames, c.dstChannels,
                                                 src, c.srcFrames, c.srcChannels);
    case Family::Audio:
      return CopyConvertAudio(dst, db, df, c.dstOffset, c.dstTotalFrames, c.dstChannels,
                              PlacementOf(c.dstPlacement), src, c.srcOffset, c.srcTotalFrames,
                              c.srcChannels, PlacementOf(c.srcPlacement), c.maxFrames);
    // Zeroing has no source to be typed, so it has no form here.
    default: return 0;
  }
}

// Run-time dispatcher (also the run-time zeroing forms).
inline std::uint64_t CallDispatcher(const Case& c, void* dst, const void* src) {
  const unsigned ch = c.dstChannels, db = c.dst.bits, sb = c.src.bits;
  const bool df = c.dst.isFloat, sf = c.src.isFloat;
  switch (c.family) {
    // Here each format directly follows its pointer. The next two families put the source format
    // at the end, after the frame and channel counts.
    case Family::Samples: return CopyConvertSamples(dst, db, df, src, sb, sf, c.dstFrames, ch);
    case Family::InterleavedToPlanar: return CopyConvertInterleavedToPlanar(dst, db, df, src, c.dstFrames, ch, sb, sf);
    case Family::PlanarToInterleaved: return CopyConvertPlanarToInterleaved(dst, db, df, src, c.dstFrames, ch, sb, sf);
    case Family::PlanarToInterleavedWithOffset:
      return CopyConvertPlanarToInterleavedWithOffset(dst, db, df, c.dstFrames, src, sb, sf, c.srcOffset,
                                                      c.srcTotalFrames, ch);
    case Family::PlanarWithOffset:
      return CopyConvertPlanarWithOffset(dst, db, df, c.dstOffset, c.dstTotalFrames, src, sb, sf, c.srcOffset,
                                         c.srcTotalFrames, ch, c.maxFrames);
    case Family::InterleavedToPlanarWithOffset:
      return CopyConvertInterleavedToPlanarWithOffset(dst, db, df, c.dstOffset, c.dstTotalFrames, src, sb, sf,
                                                      c.srcFrames, ch);
    case Family::InterleavedAudio:
      return CopyConvertInterleavedAudio(dst, db, df, c.dstFrames, c.dstChannels, src, sb, sf, c.srcFrames,
                                         c.srcChannels);
    case Family::PlanarToInterleavedAudio:
      return CopyConvertPlanarToInterleavedAudio(dst, db, df, c.dstFrames, c.dstChannels, src, sb, sf,
                                                 c.srcOffset, c.srcTotalFrames, c.srcChannels);
    case Family::PlanarAudio:
      return CopyConvertPlanarAudio(dst, db, df, c.dstOffset, c.dstTotalFrames, c.dstChannels, src, sb, sf,
                                    c.srcOffset, c.srcTotalFrames, c.srcChannels, c.maxFrames);
    case Family::InterleavedToPlanarAudio:
      return CopyConvertInterleavedToPlanarAudio(dst, db, df, c.dstOffset, c.dstTotalFrames, c.dstChannels,
                                                 src, sb, sf, c.srcFrames, c.srcChannels);
    case Family::Audio:
      return CopyConvertAudio(dst, db, df, c.dstOffset, c.dstTotalFrames, c.dstChannels,
                              PlacementOf(c.dstPlacement), src, sb, sf, c.srcOffset, c.srcTotalFrames,
                              c.srcChannels, PlacementOf(c.srcPlacement), c.maxFrames);
    // Unlike the typed zeroing form, this one reports whether the format was accepted, so its
    // result is really compared.
    case Family::ZeroInterleaved: return ZeroInterleavedSamples(dst, db, df, c.dstFrames, ch, c.mask);
    case Family::ZeroPlanar: return ZeroPlanarSamples(dst, db, df, c.dstFrames, ch, c.mask);
    case Family::ZeroInterleavedWithOffset:
      // No result comes back, so 0 is returned, which is what the reference leaves for this
      // family.
      ZeroInterleavedSamplesWithOffset(dst, db, df, c.dstOffset, c.maxFrames, c.dstTotalFrames, ch);
      return 0;
    case Family::ZeroPlanarWithOffset:
      ZeroPlanarSamplesWithOffset(dst, db, df, c.dstOffset, c.maxFrames, c.dstTotalFrames, ch);
      return 0;
    default: return 0;
  }
}

// Runs the case in every shape its formats allow; returns "" or what went wrong.
inline std::string RunCase(const Case& c) {
  const std::size_t dstBytes = DstElements(c) * SampleSize(c.dst);
  // Only supplies the state before a call; no shape writes to it. Each shape gets a buffer of its
  // own with the same fill, against which the one reference result is valid.
  GuardedBuffer initial(dstBytes, c.dstFill, c.dstMisalign);
  // One source serves all the shapes, so a shape that wrote to it would spoil the later ones;
  // check looks at it after each call.
  GuardedBuffer source(c.srcBytes.size(), 0, c.srcMisalign);
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!c.srcBytes.empty()) std::memcpy(source.data(), c.srcBytes.data(), c.srcBytes.size());
  const std::vector<unsigned char> before(initial.data(), initial.data() + dstBytes);
  const Expected expected = ReferenceRun(c, before);

  std::string failure;
  // Compares result, guards, destination and source after one call and puts what differs into one
  // message. The reference outlives the calls, as the lambda holds everything by reference.
  auto check = [&](const char* shape, std::uint64_t result, const GuardedBuffer& out) {
    // Only the first failing shape is reported; later shapes still run, but their outcome is
    // dropped.
    if (!failure.empty()) return;
    std::ostringstream s;
    if (result != expected.result) s << "result " << result << ", expected " << expected.result << "; ";
    if (!out.GuardsIntact()) s << "wrote outside the destination; ";
    // Compares the full destination, untouched samples included, and stops at the first wrong byte
    // to keep the message short.
    for (std::size_t b = 0; b < dstBytes; ++b)
      if (out.data()[b] != expected.dst[b]) {
        s << "byte " << b << " is " << int(out.data()[b]) << ", expected " << int(expected.dst[b]) << "; ";
        break;
      }
    if (!source.GuardsIntact() ||
        (!c.srcBytes.empty() && std::memcmp(source.data(), c.srcBytes.data(), c.srcBytes.size()) != 0))
      s << "source changed; ";
    if (!s.str().empty()) failure = std::string(shape) + ": " + s.str() + Describe(c);
  };
  auto fresh = [&] {
    GuardedBuffer out(dstBytes, c.dstFill, c.dstMisalign);
    return out;
  };
  // Relies on the first three enumerators being flag families. Their typed pair forms return
  // nothing, so the expected result stands in for them below.
  const bool flagFamily = c.family <= Family::PlanarToInterleaved || c.family == Family::ZeroInterleaved ||
                          c.family == Family::ZeroPlanar;

  if (!IsZeroing(c.family)) {
    // The nested calls instantiate the inner body for all 36 type pairs, and at run time one of
    // them is entered. If either format is unsupported, the typed pair is skipped, as no type
    // could express it.
    WithType(c.dst, [&](auto* d) {
      using D = std::remove_pointer_t<decltype(d)>;
      WithType(c.src, [&](auto* s) {
        using S = std::remove_pointer_t<decltype(s)>;
        auto out = fresh();
        const std::uint64_t r = CallPair(c, reinterpret_cast<D*>(out.data()), reinterpret_cast<const S*>(source.data()));
        check("typed pair", flagFamily ? expected.result : r, out);
      });
    });
    // Depends only on the source format, so a case with a supported source and an unsupported
    // destination also checks that the run-time side is refused.
    WithType(c.src, [&](auto* s) {
      using S = std::remove_pointer_t<decltype(s)>;
      auto out = fresh();
      // The library call is an argument and finishes before check starts, and out is passed by
      // reference, so check sees the written bytes.
      check("typed source", CallTypedSource(c, out.data(), reinterpret_cast<const S*>(source.data())), out);
    });
  }
  WithType(c.dst, [&](auto* d) {
    using D = std::remove_pointer_t<decltype(d)>;
    auto out = fresh();
    const std::uint64_t r = CallTypedDestination(c, reinterpret_cast<D*>(out.data()), source.data());
    // Typed zeroing forms have no result.
    check("typed destination", IsZeroing(c.family) ? expected.result : r, out);
  });
  // The run-time offset zeroing forms take any format and clear bits / 8 bytes per sample,
  // which is what the reference does for them.
  auto out = fresh();
  // Runs for every case, since both formats are run-time values; for two unsupported formats it is
  // the only shape left.
  check("dispatcher", CallDispatcher(c, out.data(), source.data()), out);
  return failure;
}

// ---- Random cases.

// Source of randomness: a seeded generator in tests, the fuzzer's bytes in the fuzz target.
class CaseRandom {
 public:
  explicit CaseRandom(std::uint64_t seed) : _state(seed) {}
  // Keeps the pointer without copying, so the bytes must outlive the object. A null pointer
  // selects the seeded generator with state 0, whatever the size.
  CaseRandom(const unsigned char* bytes, std::size_t size) : _bytes(bytes), _size(size) {}

  std::uint64_t Next() {
    if (_bytes) {
      std::uint64_t v = 0;
      // Takes up to 8 bytes, lowest first: with only 01 and 02 left the value is 0x0201 = 513.
      // Once the input is used up the result is 0 on each call, so case building still ends.
      for (int i = 0; i < 8 && _pos < _size; ++i) v |= std::uint64_t{_bytes[_pos++]} << (8 * i);
      return v;
    }
    // splitmix64
    std::uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
    // Unsigned arithmetic wraps modulo 2^64 by definition, which the mixing depends on.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. A bound of 0 returns 0 without dividing and without taking a draw.
  std::uint64_t Below(std::uint64_t n) { return n ? Next() % n : 0; }
  // True once in n draws on average, and always true when the input bytes have run out.
  bool OneIn(std::uint64_t n) { return Below(n) == 0; }

 private:
  std::uint64_t _state = 0;
  const unsigned char* _bytes = nullptr;
  std::size_t _size = 0, _pos = 0;
};

// Floating-point samples that sit on the edges of the rule: NaN, infinities, signed zeros,
// subnormals, full scale and the saturation edges of every integer width with neighbours.
inline double EdgeValue(CaseRandom& r) {
  const double inf = std::numeric_limits<double>::infinity();
  static const double fixed[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                                 inf, -inf, 0.0, -0.0, 1.0, -1.0, 5e-324, -5e-324, 1e-40, -1e-40, 1e30, -1e30, 3.0e38,
                                 1e300, 0.5, -0.5};
  // Half of the draws use the fixed list; the rest are built around the full scale of a random
  // integer width.
  if (r.OneIn(2)) return fixed[r.Below(std::size(fixed))];
  const int bits[] = {8, 16, 24, 32};
  const double full = std::ldexp(1.0, bits[r.Below(4)] - 1);
  // Gives full scale, or one, a half or no step below it, divided back to sample range. For 16
  // bits that is 32767 / 32768, 32767.5 / 32768 or 1.0, the places where clamping and truncation
  // change the result.
  double v = (r.Below(3) == 0 ? full : full - 1 + 0.5 * static_cast<double>(r.Below(3))) / full;
  if (r.OneIn(2)) v = -v;
  // Moves to the next double up or down, so that a comparison with the wrong strictness at the
  // edge is noticed.
  if (r.OneIn(3)) v = std::nextafter(v, r.OneIn(2) ? inf : -inf);
  // Rounds to float precision, which can cross the edge: the value one step below 32-bit full
  // scale becomes 1.0.
  if (r.OneIn(4)) v = static_cast<double>(static_cast<float>(v));
  return v;
}

inline void FillSource(CaseRandom& r, Case& c) {
  // Reads the family, counts and formats, so these must be final before this call. New bytes start
  // as zero.
  c.srcBytes.resize(SrcElements(c) * SampleSize(c.src));
  const std::size_t size = SampleSize(c.src);
  // A sample size of 0 would keep the loop below from advancing.
  if (size == 0) return;
  const bool edges = c.src.isFloat && IsSupported(c.src);
  for (std::size_t at = 0; at + size <= c.srcBytes.size(); at += size) {
    // For float sources about a third of the samples are edge values, a third ordinary values and
    // a third raw bits. Integer sources take only raw bits, where any pattern is a valid sample.
    if (edges && r.OneIn(3)) {
      EncodeSample(c.src, EdgeValue(r), c.srcBytes.data() + at);
    } else if (edges && r.OneIn(2)) {
      // Gives -2.0 to 2.0 in steps of 0.001, so 3500 becomes 1.5; about half of these lie beyond
      // full scale and must be clamped.
      EncodeSample(c.src, (static_cast<double>(r.Below(4001)) - 2000.0) / 1000.0, c.srcBytes.data() + at);
    } else {
      const std::uint64_t bits = r.Next();
      // Copies at most the 8 bytes that were drawn; a wider unsupported format keeps zeros in the
      // rest.
      std::memcpy(c.srcBytes.data() + at, &bits, std::min<std::size_t>(size, 8));
    }
  }
}

inline std::uint64_t RandomFrames(CaseRandom& r) {
  // One draw in 80 gives 1000 to 5000 frames. The others give 0 to 67, which keeps cases quick and
  // includes empty ones. Raising the upper end needs a look at kRoomCap.
  if (r.OneIn(80)) return 1000 + r.Below(4001);
  return r.Below(68);
}

inline unsigned RandomChannels(CaseRandom& r) {
  // Up to 40 channels now and then, past the 32 that the zeroing mask can address; otherwise 0 to
  // 6, with 0 as a case of its own.
  if (r.OneIn(10)) return static_cast<unsigned>(r.Below(41));
  return static_cast<unsigned>(r.Below(7));
}

// An offset inside [0, total], now and then exactly at or past the end.
inline std::uint64_t RandomOffset(CaseRandom& r, std::uint64_t total) {
  // Returns the total or one more, the two nearest offsets at which nothing is left to copy.
  if (r.OneIn(12)) return total + r.Below(2);
  return total ? r.Below(total) : 0;
}

// A frame limit: small, exact, or the largest value (no limit).
inline std::uint64_t RandomLimit(CaseRandom& r) {
  if (r.OneIn(4)) return UINT64_MAX;
  return RandomFrames(r);
}

// Each draw depends on the ones before it, so adding, removing or moving one changes the case that
// a given seed or input produces.
inline Case MakeRandomCase(CaseRandom& r) {
  Case c;
  c.family = static_cast<Family>(r.Below(static_cast<int>(Family::Count)));
  c.dst = kFormats[r.Below(6)];
  c.src = kFormats[r.Below(6)];
  if (r.OneIn(25)) c.dst = kUnsupportedFormats[r.Below(6)];
  if (r.OneIn(25)) c.src = kUnsupportedFormats[r.Below(6)];
  c.dstChannels = RandomChannels(r);
  // Independent draws would seldom agree, so a third of the cases force equal channel counts.
  c.srcChannels = r.OneIn(3) ? c.dstChannels : RandomChannels(r);
  c.dstTotalFrames = RandomFrames(r);
  c.srcTotalFrames = RandomFrames(r);
  c.dstOffset = RandomOffset(r, c.dstTotalFrames);
  c.srcOffset = RandomOffset(r, c.srcTotalFrames);
  c.maxFrames = RandomLimit(r);
  c.dstFrames = RandomFrames(r);
  c.srcFrames = RandomFrames(r);
  // One case in 20 gets a placement of 2 to 4, which the copy has to refuse.
  c.dstPlacement = static_cast<std::uint32_t>(r.OneIn(20) ? 2 + r.Below(3) : r.Below(2));
  c.srcPlacement = static_cast<std::uint32_t>(r.OneIn(20) ? 2 + r.Below(3) : r.Below(2));
  c.mask = r.OneIn(3) ? 0xFFFFFFFFu : static_cast<unsigned>(r.Next());
  c.dstFill = static_cast<unsigned char>(r.Next());

  // A huge frame limit on an interleaved side is a promise of room; the other side bounds it.
  switch (c.family) {
    case Family::PlanarToInterleavedWithOffset:
    case Family::PlanarToInterleavedAudio:
      // Only the interleaved side becomes unlimited; the planar total still bounds the copy to
      // 5000 frames at most, within the capped room.
      if (r.OneIn(5)) c.dstFrames = UINT64_MAX;
      break;
    case Family::InterleavedToPlanarWithOffset:
    case Family::InterleavedToPlanarAudio:
      if (r.OneIn(5)) c.srcFrames = UINT64_MAX;
      break;
    case Family::InterleavedAudio:
      // The conditional yields one of the two fields itself, and that one is assigned. The other
      // side must stay small, or the common frame count would exceed both buffers.
      if (r.OneIn(5)) (r.OneIn(2) ? c.dstFrames : c.srcFrames) = UINT64_MAX;
      if (c.dstFrames == UINT64_MAX && c.srcFrames == UINT64_MAX) c.srcFrames = 3;
      break;
    case Family::ZeroInterleaved:
    case Family::ZeroPlanar:
      // Keeps at most the low four mask bits, so that with few channels some are selected and
      // others must stay untouched.
      if (r.OneIn(4)) c.mask &= static_cast<unsigned>(r.Below(16));
      break;
    default: break;
  }
  // Samples of no alignment (8- and 24-bit) also run at odd addresses.
  if (c.dst.bits == 24 || c.dst.bits == 8) c.dstMisalign = r.Below(3);
  // Gives a shift of 0 to 2 bytes. Wider element types keep 0, because reading them through a
  // misaligned typed pointer is undefined.
  if (c.src.bits == 24 || c.src.bits == 8) c.srcMisalign = r.Below(3);
  // Comes last because the size of the source depends on the frame counts changed in the switch
  // above.
  FillSource(r, c);
  return c;
}

}  // namespace dsp::testing
