// Two servers of a pair as two processes, a link dropped by something on its way that accepts
// and closes, and passed again: while the Active stands still, before a cut of the other link,
// and both links at once.
#include <gtest/gtest.h>

#include "base/testing/wait_until.h"
#include "redundancy/testing/pair_process_fixture.h"

namespace {

using redundancy_test::ExpectNoLine;
using redundancy_test::ExpectPairUnmoved;
using redundancy_test::NodeProcess;
using redundancy_test::PairProcessTest;
using redundancy_test::PairRelays;
using testing_wait::WaitUntil;

// B's state message every 20 ms: enough of them pile up in the stalled server within a second or
// two to outlast any short history of ids. A keeps its period: a resumed server reads its backlog
// well within one.
const char kFastState[] = "t2=20";

// B's link into A (relay 0) is dropped and A is stopped; the path is passed while A still stands,
// so B's redial lands in A's kernel and B sends on it, as it does on the other link. Resumed, A
// takes what both links held once, in order: the same run of B, not a restarted peer. It steps
// down to B's take-over once and for all: no Active again, no whole copy undone.
TEST_F(PairProcessTest, LinkRemadeWhileTheActiveStandsStillIsNoRestartedPeer) {
  PairRelays relays(port);
  std::unique_ptr<NodeProcess> a, b;
  ASSERT_NO_FATAL_FAILURE(StartSettledRelayedPair(relays, a, b, {kFastState}));

  relays.relay0.Drop(true);
  ASSERT_TRUE(WaitUntil([&] { return Links(*a) == 1 && Links(*b) == 1; })) << "the dropped link stayed up";
  const size_t fromB = b->LineCount();
  a->Kill(SIGSTOP);
  const int accepted = relays.relay0.accepted;
  relays.relay0.Drop(false);
  ASSERT_TRUE(WaitUntil([&] { return relays.relay0.accepted > accepted; })) << "B did not dial again";
  const int sent = relays.relay0.frames;
  // B takes over, and more of its messages than any short history keeps wait on the new link.
  ASSERT_FALSE(b->WaitLine("\"running\":\"Active\"", fromB).empty()) << "B did not take over";
  ASSERT_TRUE(WaitUntil([&] { return relays.relay0.frames >= sent + 100; })) << "B sent little on the new link";

  const size_t fromA = a->LineCount();
  const size_t takenOverB = b->LineCount();
  a->Kill(SIGCONT);
  ASSERT_FALSE(a->WaitLine("\"running\":\"Standby\"", fromA).empty()) << "the resumed server did not follow";
  // A change B makes now comes after everything the links held.
  b->Send("set K7 7");
  const std::string valuesB = Values(*b);
  ASSERT_NE(std::string::npos, valuesB.find("\"K7\":7"));
  EXPECT_EQ(valuesB, WaitValues(*a, valuesB)) << "the resumed server did not get the new Active's copy";
  // It reports Active until it reaches B's take-over in what the links held; never after.
  const auto lines = a->Lines();
  size_t steppedDown = fromA;
  while (steppedDown < lines.size() && lines[steppedDown].find("\"running\":\"Standby\"") == std::string::npos)
    ++steppedDown;
  ExpectNoLine(*a, steppedDown, "\"running\":\"Active\"", "A");
  ExpectNoLine(*b, takenOverB, "\"running\":\"Standby\"", "B");
  EXPECT_EQ("Standby", State(*a));
  EXPECT_EQ("Active", State(*b));
}

// Link 0 runs through something that takes every connection and closes it at once: B dials it
// again at its reconnect period (a closed connection is no refusal of the peer), so the link is
// back as soon as the path is. A cut of the other link then moves nothing: the pair goes on over
// the link that came back.
TEST_F(PairProcessTest, DroppedLinkIsBackWithThePathAndCarriesThePairThroughACut) {
  PairRelays relays(port);
  std::unique_ptr<NodeProcess> a, b;
  ASSERT_NO_FATAL_FAILURE(StartSettledRelayedPair(relays, a, b));

  const size_t fromA = a->LineCount(), fromB = b->LineCount();
  const int dropped = relays.relay0.dropped;
  relays.relay0.Drop(true);
  // Held back as refusals, a dozen dials would take more than three minutes.
  ASSERT_TRUE(WaitUntil([&] { return relays.relay0.dropped >= dropped + 12; }))
      << "B held its redials back: " << relays.relay0.dropped - dropped << " dials";
  relays.relay0.Drop(false);
  ASSERT_TRUE(WaitLinksUp(*a, *b)) << "the dropped link did not come back";

  const int accepted = relays.relay1.accepted;
  relays.relay1.Cut();
  ASSERT_TRUE(WaitUntil([&] { return relays.relay1.accepted > accepted && Links(*a) == 2 && Links(*b) == 2; }))
      << "the cut link did not come back";
  ExpectPairUnmoved(*a, fromA, *b, fromB);
  EXPECT_EQ("Active", State(*a));
  EXPECT_EQ("Standby", State(*b));
}

// Both links run through something that takes every connection and closes it: each server
// goes on alone, and dials its link again at the reconnect period, so once the paths are back
// both links are up and the two elect one Active again.
TEST_F(PairProcessTest, BothDroppedLinksAreBackWithThePathsAndLeaveOneActive) {
  PairRelays relays(port);
  std::unique_ptr<NodeProcess> a, b;
  ASSERT_NO_FATAL_FAILURE(StartSettledRelayedPair(relays, a, b));

  const int dropped0 = relays.relay0.dropped, dropped1 = relays.relay1.dropped;
  relays.relay0.Drop(true);
  relays.relay1.Drop(true);
  // Held back as refusals, a dozen dials of each would take more than three minutes.
  ASSERT_TRUE(WaitUntil([&] {
    return relays.relay0.dropped >= dropped0 + 12 && relays.relay1.dropped >= dropped1 + 12;
  })) << "the servers held their redials back: "
      << relays.relay0.dropped - dropped0 << " and " << relays.relay1.dropped - dropped1 << " dials";
  relays.relay0.Drop(false);
  relays.relay1.Drop(false);
  ASSERT_TRUE(WaitLinksUp(*a, *b)) << "the dropped links did not come back";
  std::string stateA, stateB;
  EXPECT_TRUE(WaitUntil(
      [&] {
        stateA = State(*a);
        stateB = State(*b);
        return (stateA == "Active" && stateB == "Standby") || (stateA == "Standby" && stateB == "Active");
      },
      testing_wait::kPatience, std::chrono::milliseconds(50)))
      << "A " << stateA << ", B " << stateB;
}

}  // namespace
