// Every named member of the channel-routing families (gathered from the shard files beside this
// one), compared byte for byte with the run-time entry of its family for the same formats.
#include <gtest/gtest.h>

#include "dsp/testing/route_conformance.h"

namespace dsp::route_conformance {
namespace {

void AddAllMembers() {
  if (!gMembers.empty()) return;
  AddGatherFamilies();
  AddScatterFamilies();
  AddInterleavedMaskFamilies();
  AddPlanarMaskFamilies();
  Add("isChannelMaskFull", [] { return static_cast<bool (*)(unsigned, unsigned)>(&isChannelMaskFull)(kC, 7); },
      [] { return true; });
  Add("MaskToNumChannels", [] {
    unsigned highest = 0;
    return static_cast<unsigned (*)(unsigned, unsigned, unsigned*)>(&MaskToNumChannels)(kC, kM, &highest) == 2 &&
           highest == 2;
  }, [] { return true; });
}

TEST(ChannelRouteConformanceTest, EveryMemberHasItsExactTypeAndMatchesItsRuntimeEntry) {
  AddAllMembers();
  EXPECT_EQ(gMembers.size(), 714u);
  for (const Member& m : gMembers) {
    gDst.Reset();
    const bool expectedResult = m.expected();
    const Destinations expected = gDst;
    gDst.Reset();
    const Destinations untouched = gDst;
    EXPECT_TRUE(m.call()) << m.name;
    EXPECT_TRUE(expectedResult) << m.name;
    EXPECT_TRUE(gDst == expected) << m.name;
    const bool isMaskFunction = m.name == "isChannelMaskFull" || m.name == "MaskToNumChannels";
    EXPECT_NE(gDst == untouched, !isMaskFunction) << m.name << " wrote nothing";
  }
}

// The typed forms take the six element types only; the template pairs take a const source.
template <class D, class S>
concept PlanarPairAccepts = requires(D* d, S** s) { ConvertGatherChannelsToPlanar<D, S>(d, u64{0}, s, u64{0}, u64{1}, 1u); };
template <class T>
concept MaskPairAccepts = requires(T* d, const float* s) { CopyConvertInterleavedChannelsSelByMask(d, s, u64{1}, 1u, 1u); };
static_assert(PlanarPairAccepts<double, const float> && PlanarPairAccepts<Sample24, const Sample24>);
static_assert(!PlanarPairAccepts<double, float> && !PlanarPairAccepts<long, const float> &&
              !PlanarPairAccepts<double, const long>);
static_assert(MaskPairAccepts<unsigned char> && !MaskPairAccepts<signed char> && !MaskPairAccepts<long>);

}  // namespace
}  // namespace dsp::route_conformance
