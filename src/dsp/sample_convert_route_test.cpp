// Channel routing through the run-time entries: whole-block gathers and scatters, masked gathers
// and scatters, and selection and insertion between blocks.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "dsp/sample_convert_copy.h"

namespace dsp {
namespace {

using u64 = std::uint64_t;
#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a macro and Clang through __has_feature, so both are asked.
// The result decides whether the 4 GiB test is skipped.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif
constexpr int kOld = -7;  // contents a call must leave alone

// Consecutive values from first, so a sample's value tells which element it was read from.
std::vector<int> Ramp(std::size_t n, int first) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// k channel pointers that end right before a PROT_NONE page: reading pointer k faults.
class PointersBeforeHole {
 public:
  // Maps two pages, closes the second and places the array so that its last slot touches the
  // boundary. With count 0 the array starts in the closed page, so reading even pointer 0 faults.
  // The pointers must fit in one page.
  explicit PointersBeforeHole(std::size_t count) : _page(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    _map = mmap(nullptr, 2 * _page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(_map, MAP_FAILED);
    EXPECT_EQ(mprotect(static_cast<char*>(_map) + _page, _page, PROT_NONE), 0);
    _pointers = reinterpret_cast<void**>(static_cast<char*>(_map) + _page) - count;
  }
  ~PointersBeforeHole() { munmap(_map, 2 * _page); }
  void** get() { return _pointers; }
  // The same slots seen as pointers to const, the form gathers take; what is stored through get()
  // is visible here.
  const void** getConst() { return const_cast<const void**>(_pointers); }

 private:
  std::size_t _page;
  void* _map;
  void** _pointers;
};

TEST(WholeBlockRouteTest, NullChannelPointerSkipsOnlyThatChannel) {
  const u64 frames = 4;
  std::vector<int> a = Ramp(frames, 100), c = Ramp(frames, 300);
  // The null sits in the middle, so a gather that closed the gap would put channel 2 in the wrong
  // place.
  const void* src[3] = {a.data(), nullptr, c.data()};
  std::vector<int> interleaved(12, kOld), planar(12, kOld);
  // Arguments run destination, bits, float flag, offset, then the same four for the source, then
  // frames and channels.
  EXPECT_TRUE(ConvertGatherChannelsToInterleave(interleaved.data(), 32, false, 0, src, 32, false, 0, frames, 3));
  EXPECT_TRUE(ConvertGatherChannelsToPlanar(planar.data(), 32, false, 0, src, 32, false, 0, frames, 3));
  for (u64 f = 0; f < frames; ++f) {
    EXPECT_EQ(interleaved[f * 3 + 0], a[f]);
    // The skipped channel keeps its slot: the interleaved stride stays 3 and the old value
    // survives between the written samples.
    EXPECT_EQ(interleaved[f * 3 + 1], kOld);
    EXPECT_EQ(interleaved[f * 3 + 2], c[f]);
    EXPECT_EQ(planar[f], a[f]);
    EXPECT_EQ(planar[frames + f], kOld);
    EXPECT_EQ(planar[2 * frames + f], c[f]);  // plane 2 still at 2 x frames
  }
  // Scatters drop a channel whose destination pointer is null.
  std::vector<int> outA(frames, kOld), outC(frames, kOld);
  void* dst[3] = {outA.data(), nullptr, outC.data()};
  EXPECT_TRUE(ConvertScatterInterleavedChannels(dst, 32, false, 0, interleaved.data(), 32, false, 0, frames, 3));
  EXPECT_EQ(outA, a);
  EXPECT_EQ(outC, c);
  // Cleared again, or the planar scatter could pass on what the interleaved scatter left behind.
  std::fill(outA.begin(), outA.end(), kOld);
  std::fill(outC.begin(), outC.end(), kOld);
  EXPECT_TRUE(ConvertScatterPlanarChannels(dst, 32, false, 0, planar.data(), 32, false, 0, frames, 3));
  EXPECT_EQ(outA, a);
  EXPECT_EQ(outC, c);
}

TEST(WholeBlockRouteTest, NullArraysAndEmptyCallsWriteNothing) {
  std::vector<int> block(8, kOld), buffer(4, kOld);
  // Both pointer arrays lead to one buffer, so a single comparison at the end covers stray writes
  // to either channel.
  const void* src[2] = {buffer.data(), buffer.data()};
  void* dst[2] = {buffer.data(), buffer.data()};
  const std::vector<int> before = block;
  // In turn: null block, null pointer array, zero frames, zero channels. Each counts as nothing to
  // do and returns true, not as an error.
  EXPECT_TRUE(ConvertGatherChannelsToInterleave(nullptr, 32, false, 0, src, 32, false, 0, 4, 2));
  EXPECT_TRUE(ConvertGatherChannelsToInterleave(block.data(), 32, false, 0, nullptr, 32, false, 0, 4, 2));
  EXPECT_TRUE(ConvertGatherChannelsToInterleave(block.data(), 32, false, 0, src, 32, false, 0, 0, 2));
  EXPECT_TRUE(ConvertGatherChannelsToPlanar(block.data(), 32, false, 0, src, 32, false, 0, 4, 0));
  EXPECT_TRUE(ConvertScatterPlanarChannels(nullptr, 32, false, 0, block.data(), 32, false, 0, 4, 2));
  EXPECT_TRUE(ConvertScatterPlanarChannels(dst, 32, false, 0, nullptr, 32, false, 0, 4, 2));
  EXPECT_TRUE(ConvertScatterInterleavedChannels(nullptr, 32, false, 0, block.data(), 32, false, 0, 4, 2));
  EXPECT_TRUE(ConvertScatterInterleavedChannels(dst, 32, false, 0, nullptr, 32, false, 0, 4, 2));
  EXPECT_EQ(block, before);
  EXPECT_EQ(buffer, std::vector<int>(4, kOld));
}

TEST(WholeBlockRouteTest, OffsetsPlaceTheRegion) {
  // Interleaved gather: 2 channels, dstOffset 10, 5 frames: elements 20..29 only.
  std::vector<int> l = Ramp(8, 0), r = Ramp(8, 100);
  const void* src[2] = {l.data(), r.data()};
  std::vector<int> block(40, kOld);
  // Frame offset 10 with 2 channels starts at element 20, and 5 frames end before element 30.
  // Source offset 3 applies to each channel, so the first pair is 3 and 103.
  EXPECT_TRUE(ConvertGatherChannelsToInterleave(block.data(), 32, false, 10, src, 32, false, 3, 5, 2));
  for (int e = 0; e < 40; ++e) {
    // Odd elements come from the right channel. Element 25 is frame 2 of the region, so it holds
    // 100 + 3 + 2 = 105.
    const int expected = e < 20 || e >= 30 ? kOld : (e % 2 ? 100 : 0) + 3 + (e - 20) / 2;
    EXPECT_EQ(block[e], expected) << e;
  }
  // Interleaved scatter: srcOffset 2, dstOffset 5, 3 frames.
  const std::vector<int> frames = Ramp(20, 0);
  std::vector<int> out0(10, kOld), out1(10, kOld);
  void* dst[2] = {out0.data(), out1.data()};
  // Source offset 2 begins at element 4. The even elements 4, 6, 8 go to the first output and 5,
  // 7, 9 to the second, each from index 5 on.
  EXPECT_TRUE(ConvertScatterInterleavedChannels(dst, 32, false, 5, frames.data(), 32, false, 2, 3, 2));
  EXPECT_EQ(out0, (std::vector<int>{kOld, kOld, kOld, kOld, kOld, 4, 6, 8, kOld, kOld}));
  EXPECT_EQ(out1, (std::vector<int>{kOld, kOld, kOld, kOld, kOld, 5, 7, 9, kOld, kOld}));
}

TEST(WholeBlockRouteTest, PlanarOffsetIsAFramePositionInEveryPlane) {
  // 2 planes, offset 3, 2 frames: planes are 5 long; elements 3, 4, 8, 9 only.
  const std::vector<int> a = {11, 12, 13}, b = {21, 22, 23};
  const void* src[2] = {a.data(), b.data()};
  std::vector<int> block(12, kOld);
  // The plane length is offset plus frames, 3 + 2, and not half of the 12-element block. Plane 1
  // therefore starts at 5 and its samples land at 8 and 9; planes of 6 would put them at 9 and 10.
  EXPECT_TRUE(ConvertGatherChannelsToPlanar(block.data(), 32, false, 3, src, 32, false, 1, 2, 2));
  EXPECT_EQ(block, (std::vector<int>{kOld, kOld, kOld, 12, 13, kOld, kOld, kOld, 22, 23, kOld, kOld}));
  // The scatter reads the same elements back, written at its own dstOffset.
  std::vector<int> outA(4, kOld), outB(4, kOld);
  void* dst[2] = {outA.data(), outB.data()};
  // The source offset has to equal the one used for the gather, because the plane length follows
  // from it. With offset 0 and 2 frames, plane 1 would be looked for at element 2.
  EXPECT_TRUE(ConvertScatterPlanarChannels(dst, 32, false, 1, block.data(), 32, false, 3, 2, 2));
  EXPECT_EQ(outA, (std::vector<int>{kOld, 12, 13, kOld}));
  EXPECT_EQ(outB, (std::vector<int>{kOld, 22, 23, kOld}));
  // One channel: a window at the offset of a single plane.
  std::vector<int> plane(6, kOld);
  // The channel count is 1, so the second entry of src plays no part and the window is elements 4
  // and 5.
  EXPECT_TRUE(ConvertGatherChannelsToPlanar(plane.data(), 32, false, 4, src, 32, false, 0, 2, 1));
  EXPECT_EQ(plane, (std::vector<int>{kOld, kOld, kOld, kOld, 11, 12}));
}

TEST(WholeBlockRouteTest, FortyChannelsAndGatherThenScatterIsExact) {
  // More than the 32 channels a mask can name: whole-block routes are not bound by that limit.
  const unsigned channels = 40;
  const u64 frames = 700;
  std::vector<std::vector<short>> in(channels, std::vector<short>(frames));
  std::vector<const void*> src;
  for (unsigned c = 0; c < channels; ++c) {
    // The values run from -20000 to 39000 + 4893 - 20000 = 23893, so they fit in a short without
    // wrapping.
    for (u64 f = 0; f < frames; ++f) in[c][f] = static_cast<short>(c * 1000 + f * 7 - 20000);
    src.push_back(in[c].data());
  }
  for (bool planar : {false, true}) {
    std::vector<short> block(channels * frames, kOld);
    std::vector<std::vector<short>> out(channels, std::vector<short>(frames, kOld));
    std::vector<void*> dst;
    // The pointers are collected once out has its final size, so no reallocation can move the
    // buffers under them.
    for (auto& o : out) dst.push_back(o.data());
    if (planar) {
      EXPECT_TRUE(ConvertGatherChannelsToPlanar(block.data(), 16, false, 0, src.data(), 16, false, 0, frames, channels));
      EXPECT_TRUE(ConvertScatterPlanarChannels(dst.data(), 16, false, 0, block.data(), 16, false, 0, frames, channels));
    } else {
      EXPECT_TRUE(ConvertGatherChannelsToInterleave(block.data(), 16, false, 0, src.data(), 16, false, 0, frames, channels));
      // Element 27999 is channel 39 of frame 699. Checking it pins the block's layout, which the
      // round trip alone would not: two matching mistakes could cancel out.
      EXPECT_EQ(block[frames * channels - 1], in[39][frames - 1]);
      EXPECT_TRUE(ConvertScatterInterleavedChannels(dst.data(), 16, false, 0, block.data(), 16, false, 0, frames, channels));
    }
    // Source and destination are both 16-bit integers, so the round trip has no rounding and must
    // match exactly.
    EXPECT_EQ(out, in) << (planar ? "planar" : "interleaved");
  }
}

// Masked gathers and scatters read exactly k channel pointers.
struct MaskCase {
  unsigned channels;
  unsigned mask;
  std::vector<unsigned> routed;  // channel of pointer j
};

// Covers bits beyond the channels (2 channels with mask 6 route channel 1 alone), one channel
// where only bit 0 counts, more than 32 channels where nothing is routed, the top bit of a 32-bit
// mask, and a full mask.
const MaskCase kMaskCases[] = {
    {4, 0xA, {1, 3}}, {2, 6, {1}},   {1, 2, {}},      {1, 3, {0}},
    {33, 0xFFFFFFFF, {}}, {4, 0x30, {}}, {32, 0x80000001u, {0, 31}}, {3, 7, {0, 1, 2}},
};

TEST(MaskedRouteTest, PointerJFeedsTheJthSelectedChannel) {
  const u64 frames = 3;
  for (const MaskCase& mc : kMaskCases) {
    const unsigned n = mc.channels;
    const std::size_t k = mc.routed.size();
    SCOPED_TRACE(testing::Message() << n << " channels, mask " << std::hex << mc.mask);
    std::vector<std::vector<int>> buffers(k);
    // Sized to exactly k, so a call that walks the array by channel number instead of by selected
    // channel runs into the closed page.
    PointersBeforeHole pointers(k);
    for (std::size_t j = 0; j < k; ++j) {
      // Pointer j carries 1000 * (j + 1) + f, so a wrong value shows both the pointer and the
      // frame it came from.
      buffers[j] = Ramp(frames, static_cast<int>(j + 1) * 1000);
      pointers.get()[j] = buffers[j].data();
    }
    // Sized for the full channel count even where nothing is routed, so a wrong write shows up as
    // a changed element.
    std::vector<int> interleaved(frames * n, kOld), planar(frames * n, kOld);
    EXPECT_TRUE(ConvertGatherChannelsToInterleaveIns(interleaved.data(), 32, false, pointers.getConst(), 32, false, frames, n, mc.mask));
    EXPECT_TRUE(ConvertGatherChannelsToPlanarIns(planar.data(), 32, false, pointers.getConst(), 32, false, frames, n, mc.mask));
    std::vector<int> expectI(frames * n, kOld), expectP(frames * n, kOld);
    for (std::size_t j = 0; j < k; ++j)
      for (u64 f = 0; f < frames; ++f) {
        // With 4 channels and mask 0xA, pointer 1 feeds channel 3: its frame 0, value 2000, is
        // expected at interleaved element 3 and planar element 9.
        expectI[f * n + mc.routed[j]] = buffers[j][f];
        expectP[mc.routed[j] * frames + f] = buffers[j][f];
      }
    EXPECT_EQ(interleaved, expectI);
    EXPECT_EQ(planar, expectP);
    // Scatter back out into fresh buffers behind the same pointers.
    for (auto& b : buffers) std::fill(b.begin(), b.end(), kOld);
    std::vector<int> fromPlanar(frames * k, kOld);
    EXPECT_TRUE(ConvertScatterInterleavedChannelsSel(pointers.get(), 32, false, interleaved.data(), 32, false, frames, n, mc.mask));
    for (std::size_t j = 0; j < k; ++j)
      for (u64 f = 0; f < frames; ++f) EXPECT_EQ(buffers[j][f], static_cast<int>(j + 1) * 1000 + static_cast<int>(f));
    // Cleared once more so that the planar scatter is judged on its own writes.
    for (auto& b : buffers) std::fill(b.begin(), b.end(), kOld);
    EXPECT_TRUE(ConvertScatterPlanarChannelsSel(pointers.get(), 32, false, planar.data(), 32, false, frames, n, mc.mask));
    for (std::size_t j = 0; j < k; ++j)
      for (u64 f = 0; f < frames; ++f) EXPECT_EQ(buffers[j][f], static_cast<int>(j + 1) * 1000 + static_cast<int>(f));
  }
}

// Selection and insertion between blocks, every pairing of layouts.
enum Layout { I, P };
// Index of frame f of channel c. It serves compact blocks too, as long as channels is the width of
// the block being indexed. With 4 channels and 3 frames, channel 1 of frame 2 is element 9
// interleaved and element 5 planar.
int FullAt(Layout l, unsigned channels, u64 frames, unsigned c, u64 f) {
  (void)frames;
  return static_cast<int>(l == I ? f * channels + c : c * frames + f);
}

TEST(BlockMaskTest, SelectionAndInsertionForEveryLayoutPair) {
  using Entry = bool (*)(void*, unsigned, bool, const void*, u64, unsigned, unsigned, unsigned, bool);
  // The layouts and the direction are all the loop needs to work out the expected block, so one
  // body tests the eight entries.
  struct Family {
    const char* name;
    Layout dst, src;
    bool select;
    Entry fn;
  };
  // The entries are overloaded; the type of the fn field picks the run-time form out of each set.
  const Family families[] = {
      {"interleaved sel", I, I, true, &CopyConvertInterleavedChannelsSelByMask},
      {"interleaved ins", I, I, false, &CopyConvertInterleavedChannelsInsByMask},
      {"planar sel", P, P, true, &CopyConvertPlanarChannelsSelByMask},
      {"planar ins", P, P, false, &CopyConvertPlanarChannelsInsByMask},
      {"interleaved to planar sel", P, I, true, &CopyConvertInterleavedChannelsToPlanarSelByMask},
      {"interleaved to planar ins", P, I, false, &CopyConvertInterleavedChannelsToPlanarInsByMask},
      {"planar to interleaved sel", I, P, true, &CopyConvertPlanarChannelsToInterleavedSelByMask},
      {"planar to interleaved ins", I, P, false, &CopyConvertPlanarChannelsToInterleavedInsByMask},
  };
  struct Case {
    unsigned channels, mask;
    std::vector<unsigned> selected;
  };
  std::vector<unsigned> all32(32);
  std::iota(all32.begin(), all32.end(), 0u);
  // Mask 0x1A has bit 4 set, which 4 channels do not have, so only 1 and 3 are expected. The rows
  // with an empty list must leave the destination as it was: no usable bit, 33 channels, or none
  // at all.
  const Case cases[] = {
      {4, 0x1A, {1, 3}}, {6, 0x2A, {1, 3, 5}}, {8, 0x5, {0, 2}},  {32, 0x80000000u, {31}},
      {32, 0xFFFFFFFF, all32}, {1, 3, {0}}, {1, 2, {}}, {4, 0x30, {}}, {33, 1, {}},
      {4, 0xF, {0, 1, 2, 3}}, {32, 0x80000001u, {0, 31}}, {0, 1, {}},
  };
  const u64 frames = 3;
  for (const Family& fam : families)
    for (const Case& tc : cases) {
      SCOPED_TRACE(testing::Message() << fam.name << ", " << tc.channels << " channels, mask 0x"
                                      << std::hex << tc.mask);
      const unsigned n = tc.channels > 32 ? 2 : tc.channels;  // block size where nothing is copied
      const unsigned k = static_cast<unsigned>(tc.selected.size());
      // The full side is n wide and the compact side k wide; which of them is the destination
      // depends on the direction.
      const unsigned dstN = fam.select ? k : n, srcN = fam.select ? n : k;
      const std::vector<int> src = Ramp(frames * srcN, 1);
      // The 8 spare elements reveal a write past the end, and they keep the destination from being
      // empty when k or n is 0.
      std::vector<int> dst(frames * dstN + 8, kOld), expected = dst;
      for (unsigned j = 0; j < k; ++j)
        for (u64 f = 0; f < frames; ++f) {
          // For mask 0x2A and j = 1, selection copies channel 3 to compact channel 1, and
          // insertion copies compact channel 1 to channel 3.
          const unsigned sc = fam.select ? tc.selected[j] : j, dc = fam.select ? j : tc.selected[j];
          expected[FullAt(fam.dst, dstN, frames, dc, f)] = src[FullAt(fam.src, srcN, frames, sc, f)];
        }
      // Passes the case's own channel count and not n, so that 33 really reaches the entry.
      EXPECT_TRUE(fam.fn(dst.data(), 32, false, src.data(), frames, tc.channels, tc.mask, 32, false));
      EXPECT_EQ(dst, expected);
    }
}

TEST(BlockMaskTest, SelectThenInsertRestoresTheBlock) {
  // Mask 0x2D has bits 0, 2, 3 and 5, which is where the 4 in the compact size and the channel
  // lists below come from.
  const unsigned channels = 6, mask = 0x2D;
  const u64 frames = 1000;
  std::vector<float> full(channels * frames);
  // Distinct values from -0.5 to just under 5.5. They never reach the 9.0 used as a marker below.
  for (std::size_t e = 0; e < full.size(); ++e) full[e] = static_cast<float>(e) * 0.001f - 0.5f;
  std::vector<float> compact(4 * frames), back(full.size(), 0.0f);
  // Interleaved compact block via 13.101, planar via 13.103.
  EXPECT_TRUE(CopyConvertInterleavedChannelsSelByMask(compact.data(), 32, true, full.data(), frames, channels, mask, 32, true));
  // The unselected channels start out correct and the selected ones are spoiled, so equality
  // afterwards proves that insertion restored the latter and left the former alone.
  back = full;
  for (unsigned c : {0u, 2u, 3u, 5u})
    for (u64 f = 0; f < frames; ++f) back[f * channels + c] = 9.0f;
  EXPECT_TRUE(CopyConvertInterleavedChannelsInsByMask(back.data(), 32, true, compact.data(), frames, channels, mask, 32, true));
  EXPECT_EQ(back, full);
  EXPECT_TRUE(CopyConvertInterleavedChannelsToPlanarSelByMask(compact.data(), 32, true, full.data(), frames, channels, mask, 32, true));
  std::vector<float> planar(full.size(), 9.0f);
  // Reads the same 6000 floats as six planes of 1000, so channel 2 is now elements 2000 to 2999.
  // The compact block comes out interleaved, which is the layout the next call reads.
  EXPECT_TRUE(CopyConvertPlanarChannelsToInterleavedSelByMask(compact.data(), 32, true, full.data(), frames, channels, mask, 32, true));
  EXPECT_TRUE(CopyConvertInterleavedChannelsToPlanarInsByMask(planar.data(), 32, true, compact.data(), frames, channels, mask, 32, true));
  // Only the selected planes are compared; planes 1 and 4 never entered the compact block, so
  // there is nothing to restore them from.
  for (unsigned c : {0u, 2u, 3u, 5u})
    for (u64 f = 0; f < frames; ++f) EXPECT_EQ(planar[c * frames + f], full[c * frames + f]);
}

TEST(BlockMaskTest, PlanarByMaskAnswersDegenerateCallsBeforeTheOtherFormat) {
  std::vector<short> dst(16, kOld);
  const std::vector<short> src(16, 5);
  const std::vector<short> before = dst;
  // Unsupported source format: partial mask false, full mask false, nothing to do true.
  EXPECT_FALSE(CopyConvertPlanarChannelsSelByMask(dst.data(), src.data(), 2, 4, 0x5, 12, false));
  // A full mask takes the whole-block conversion, which has to refuse the 12-bit source as well.
  EXPECT_FALSE(CopyConvertPlanarChannelsSelByMask(dst.data(), src.data(), 2, 4, 0xF, 12, false));
  // Zero frames answer true before the source format is decoded.
  EXPECT_TRUE(CopyConvertPlanarChannelsSelByMask(dst.data(), src.data(), 0, 4, 0x5, 12, false));
  // The mask is nonzero but has no bit below channel 4, so this passes the first check and is
  // answered by the test for an empty selection.
  EXPECT_TRUE(CopyConvertPlanarChannelsInsByMask(dst.data(), src.data(), 2, 4, 0x30, 12, false));
  EXPECT_TRUE(CopyConvertPlanarChannelsInsByMask(dst.data(), src.data(), 2, 33, 0x1, 12, false));
  // The cast to void* picks the overload with a typed source, where the destination is the side
  // decoded at run time. A 16-bit float is not supported.
  EXPECT_FALSE(CopyConvertPlanarChannelsInsByMask(static_cast<void*>(dst.data()), 16, true, src.data(), 2, 4, 0x5));
  EXPECT_TRUE(CopyConvertPlanarChannelsInsByMask(static_cast<void*>(dst.data()), 16, true, src.data(), 2, 4, 0));
  // The run-time entry decodes its destination first.
  EXPECT_FALSE(CopyConvertPlanarChannelsSelByMask(dst.data(), 16, true, src.data(), 0, 4, 0x5, 16, false));
  // The destination is valid here, so the call gets as far as the zero frame count, and the 12-bit
  // source goes unnoticed.
  EXPECT_TRUE(CopyConvertPlanarChannelsSelByMask(dst.data(), 16, false, src.data(), 0, 4, 0x5, 12, false));
  EXPECT_EQ(dst, before);
}

// Planar selection past 4 GiB: plane and block offsets are 64-bit on the run-time side. Only
// plane 31 of a 4.48 GB reserve-free mapping is touched (140 MB), plus a 140 MB compact block.
TEST(BlockMaskTest, PlanarSelectionReadsAPlanePastFourGiB) {
  if (kThreadSanitizer) GTEST_SKIP() << "single-threaded; takes ~12 s of shadow work under ThreadSanitizer, runs in the other builds";
  const u64 frames = 140'000'000;
  // One byte per sample and 32 planes: 4.48 GB of address space, with pages supplied only when
  // touched.
  const std::size_t bytes = 32 * frames;
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "no 4.5 GB address range without reserve on this machine";
  unsigned char* plane31 = static_cast<unsigned char*>(map) + 31 * frames;
  // This is past 2^32 = 4294967296. An offset cut to 32 bits would become 45032704, inside plane
  // 0.
  ASSERT_EQ(31 * frames, 4'340'000'000u);
  std::vector<unsigned char> pattern(251 * 4096);  // a period that does not divide 2^32
  // Values run from 1 to 251 and are never 0, so a read from the untouched, zero-filled planes
  // cannot match.
  for (std::size_t f = 0; f < pattern.size(); ++f) pattern[f] = static_cast<unsigned char>(f % 251 + 1);
  // The frame count is not a multiple of the pattern size, so the last copy is cut to what is left
  // of the plane.
  for (u64 f = 0; f < frames; f += pattern.size())
    std::memcpy(plane31 + f, pattern.data(), std::min<u64>(pattern.size(), frames - f));
  std::vector<unsigned char> compact(frames);
  // Bit 31 alone selects the last plane, so the compact block is exactly one plane long.
  EXPECT_TRUE(CopyConvertPlanarChannelsSelByMask(compact.data(), 8, false, map, frames, 32, 0x80000000u, 8, false));
  EXPECT_EQ(std::memcmp(compact.data(), plane31, frames), 0);
  munmap(map, bytes);
}

// Every run-time entry: an unsupported format on either side gives false and writes nothing.
TEST(RouteFormatTest, UnsupportedFormatsWriteNothing) {
  // Pairs of bits and float flag: a 64-bit integer, floats of 8, 16 and 24 bits, and the widths 0
  // and 12.
  const unsigned bad[][2] = {{64, 0}, {8, 1}, {16, 1}, {24, 1}, {0, 0}, {12, 0}};
  std::vector<unsigned char> block(256, 0x5A), buffer(256, 0x5A);
  const std::vector<unsigned char> before = block;
  // The two channels lie 128 bytes apart, well beyond the 32 bytes that 4 frames of the widest
  // sample would take.
  void* dsts[2] = {buffer.data(), buffer.data() + 128};
  const void* srcs[2] = {buffer.data(), buffer.data() + 128};
  using Call = bool (*)(unsigned, bool, unsigned, bool, unsigned char*, void**, const void**);
  // The wrappers bring entries with different parameters to one signature. Without captures they
  // convert to plain function pointers, and each picks the arguments it needs. All use 4 frames
  // and 2 channels; the masked ones select channel 0.
  const Call calls[] = {
      [](unsigned db, bool df, unsigned sb, bool sf, unsigned char* b, void**, const void** s) { return ConvertGatherChannelsToInterleave(b, db, df, 0, s, sb, sf, 0, 4, 2); },
      [](unsigned db, bool df, unsigned sb, bool sf, unsigned char* b, void**, const void** s) { return ConvertGatherChannelsToInterleaveIns(b, db, df, s, sb, sf, 4, 2, 1); },
      [](unsigned db, bool df, unsigned sb, bool sf, unsigned char* b, void**, const void** s) { return ConvertGatherChannelsToPlanar(b, db, df, 0, s, sb, sf, 0, 4, 2); },
      [](unsigned db, bool df, unsigned sb, bool sf, unsigned char* b, void**, const void** s) { return ConvertGatherChannelsToPlanarIns(b, db, df, s, sb, sf, 4, 2, 1); },
      [](unsigned db, bool df, unsigned sb, bool sf, unsigned char* b, void** d, const void**) { return ConvertScatterPlanarChannels(d, db, df, 0, b, sb, sf, 0, 4, 2); },
      [](unsigned db, bool df, unsigned sb, bool sf, unsigned char* b, void** d, const void**) { return ConvertScatterPlanarChannelsSel(d, db, df, b, sb, sf, 4, 2, 1); },
      [](unsigned db, bool df, unsigned sb, bool sf, unsigned char* b, void** d, const void**) { return ConvertScatterInterleavedChannels(d, db, df, 0, b, sb, sf, 0, 4, 2); },
      [](unsigned db, bool df, unsigned sb, bool sf, unsigned char* b, void** d, const void**) { return ConvertScatterInterleavedChannelsSel(d, db, df, b, sb, sf, 4, 2, 1); },
  };
  using Block = bool (*)(void*, unsigned, bool, const void*, u64, unsigned, unsigned, unsigned, bool);
  const Block blocks[] = {
      &CopyConvertInterleavedChannelsSelByMask, &CopyConvertInterleavedChannelsInsByMask,
      &CopyConvertPlanarChannelsSelByMask, &CopyConvertPlanarChannelsInsByMask,
      &CopyConvertInterleavedChannelsToPlanarSelByMask, &CopyConvertInterleavedChannelsToPlanarInsByMask,
      &CopyConvertPlanarChannelsToInterleavedSelByMask, &CopyConvertPlanarChannelsToInterleavedInsByMask,
  };
  for (const auto& b : bad)
    for (bool onDst : {true, false}) {
      // The other side is always 32-bit float, a supported format, so a false result can only be
      // due to the bad one.
      const unsigned db = onDst ? b[0] : 32, sb = onDst ? 32 : b[0];
      const bool df = onDst ? b[1] != 0 : true, sf = onDst ? true : b[1] != 0;
      for (std::size_t n = 0; n < std::size(calls); ++n)
        EXPECT_FALSE(calls[n](db, df, sb, sf, block.data(), dsts, srcs)) << n << " bits " << b[0];
      for (std::size_t n = 0; n < std::size(blocks); ++n) {
        EXPECT_FALSE(blocks[n](block.data(), db, df, buffer.data(), 4, 2, 1, sb, sf)) << n << " bits " << b[0];
        // Mask 3 is full for 2 channels. The planar families send it through the whole-block
        // conversion, a different path from the partial mask above, and that path must refuse the
        // format too.
        EXPECT_FALSE(blocks[n](block.data(), db, df, buffer.data(), 4, 2, 3, sb, sf)) << n << " full, bits " << b[0];
      }
    }
  // Checked once after all calls: a single stray write by one of them leaves a byte other than
  // 0x5A.
  EXPECT_EQ(block, before);
  EXPECT_EQ(buffer, std::vector<unsigned char>(256, 0x5A));
}

// The value table, through one gather, one scatter and one block family of each kind.
TEST(RouteValueTest, ConversionsFollowTheSampleRules) {
  // Unsigned 8-bit samples are centred on 128: 128 becomes 0, 0 becomes -1, and 255 becomes
  // 127/128 = 0.9921875.
  const unsigned char u8[3] = {128, 0, 255};
  const void* src1[1] = {u8};
  float f[3] = {};
  EXPECT_TRUE(ConvertGatherChannelsToInterleave(f, 32, true, 0, src1, 8, false, 0, 3, 1));
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[1], -1.0f);
  EXPECT_EQ(f[2], 0.9921875f);
  // Full scale is 1.0, so these lie far outside the range and must stop at the integer limits
  // instead of wrapping.
  const double d[3] = {70000.0, -70000.0, 20000000.0};
  short s[3] = {};
  void* dst1[1] = {s};
  EXPECT_TRUE(ConvertScatterInterleavedChannels(dst1, 16, false, 0, d, 64, true, 0, 3, 1));
  EXPECT_EQ(s[0], 32767);
  EXPECT_EQ(s[1], -32768);
  unsigned char b[3] = {};
  // One channel with mask 1 is a full selection, so the conversion is tested without any
  // rearranging. The 20000000.0 must end at 255.
  EXPECT_TRUE(CopyConvertPlanarChannelsToInterleavedSelByMask(b, 8, false, d, 3, 1, 1, 64, true));
  EXPECT_EQ(b[2], 255);
  const float fl[3] = {1.0f, -1.0f, 0.5f};
  // 1.0 scales to 32768, one more than a short holds, and is held at 32767; -1.0 fits exactly, and
  // 0.5 gives 16384.
  EXPECT_TRUE(CopyConvertInterleavedChannelsToPlanarInsByMask(s, 16, false, fl, 3, 1, 1, 32, true));
  EXPECT_EQ(s[0], 32767);
  EXPECT_EQ(s[1], -32768);
  EXPECT_EQ(s[2], 16384);
  // The low byte comes first, so this is 0x800000, the most negative 24-bit value. Widened to 32
  // bits it becomes INT32_MIN, and as a double it is -8388608 / 8388608 = -1.0.
  const unsigned char s24[3] = {0x00, 0x00, 0x80};
  int i = 0;
  double dd = 0;
  EXPECT_TRUE(CopyConvertInterleavedChannelsSelByMask(&i, 32, false, s24, 1, 1, 1, 24, false));
  EXPECT_TRUE(CopyConvertPlanarChannelsSelByMask(&dd, 64, true, s24, 1, 1, 1, 24, false));
  EXPECT_EQ(i, INT32_MIN);
  EXPECT_EQ(dd, -1.0);
}

}  // namespace
}  // namespace dsp
