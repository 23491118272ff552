// Every channel-routing family, shape and type pair against the slow reference, on random cases.
#include <gtest/gtest.h>

#include "dsp/testing/route_reference.h"

namespace dsp::testing {
namespace {

TEST(ChannelRouteReferenceTest, RandomCasesMatchTheReferenceInEveryShape) {
  CaseRandom random(0x5EED0020u);  // fixed: a failure names its case and reproduces
  int counts[static_cast<int>(Route::Count)] = {};
  for (int i = 0; i < 8000; ++i) {
    const RouteCase c = MakeRandomRouteCase(random);
    // Counted before the run, so the loop below can show that random choice reached each route
    // often enough.
    ++counts[static_cast<int>(c.route)];
    const std::string failure = RunRouteCase(c);
    ASSERT_TRUE(failure.empty()) << "case " << i << ": " << failure;
  }
  for (int r = 0; r < static_cast<int>(Route::Count); ++r)
    EXPECT_GT(counts[r], 350) << RouteName(static_cast<Route>(r));
}

TEST(ChannelRouteReferenceTest, EveryTypePairOfEveryFamily) {
  CaseRandom random(20);
  for (int r = 0; r < static_cast<int>(Route::Count); ++r)
    for (const Format dst : kFormats)
      for (const Format src : kFormats) {
        // The random case supplies a complete starting value; the fields that matter here are then
        // pinned.
        RouteCase c = MakeRandomRouteCase(random);
        c.route = static_cast<Route>(r);
        c.dst = dst;
        c.src = src;
        c.channels = 5;
        // Bits 1, 2 and 4 of 5 channels: a partial mask with gaps, so k is 3.
        c.mask = 0x16;
        c.frames = 37;
        // Offsets and null channels are used with whole-block routes only, so masked routes get
        // zero and an empty list.
        c.dstOffset = IsWholeBlock(c.route) ? 3 : 0;
        c.srcOffset = IsWholeBlock(c.route) ? 2 : 0;
        c.nullChannel.assign(IsWholeBlock(c.route) ? 5 : 0, false);
        if (IsWholeBlock(c.route)) c.nullChannel[3] = true;
        c.nullDst = c.nullSrc = false;
        // Only 24-bit samples are shifted by one byte; the other formats stay aligned.
        c.dstMisalign = dst.bits == 24 ? 1 : 0;
        c.srcMisalign = src.bits == 24 ? 1 : 0;
        Case fill;
        fill.src = src;
        fill.dstChannels = 1;
        // The random bytes were sized for the old route and format. SrcBufferElements must see the
        // pinned fields, so the buffers are rebuilt last.
        c.srcBytes.clear();
        for (std::uint64_t n : SrcBufferElements(c)) {
          fill.dstFrames = n;
          FillSource(random, fill);
          c.srcBytes.push_back(fill.srcBytes);
        }
        const std::string failure = RunRouteCase(c);
        EXPECT_TRUE(failure.empty()) << failure;
      }
}

}  // namespace
}  // namespace dsp::testing
