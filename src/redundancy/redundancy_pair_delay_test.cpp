// Two servers of a pair as two processes, with one link held back or one server stopped while
// the other goes on: what piled up is not acted on again when it is released.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "redundancy/testing/pair_process_fixture.h"

namespace {

using redundancy_test::ExpectNoLine;
using redundancy_test::NodeProcess;
using redundancy_test::PairProcessTest;
using redundancy_test::PairRelays;

// Timings at 0.3: a state message every 150 ms, the peer given up after 2 × 300 ms of silence.
const char kScale[] = "scale=0.3";

// Whatever a released link brought has long been read.
void LetReleasedBytesArrive() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

// B's outgoing link (relay 0, into A's server) holds its bytes, in both directions, while B is
// switched over to Active and takes changes. Released, none of what it held moves the pair:
// no flip, the switch-over stands.
TEST_F(PairProcessTest, HeldLinkReleasedAfterASwitchOverMovesNothing) {
  PairRelays relays(port);
  std::unique_ptr<NodeProcess> a, b;
  ASSERT_NO_FATAL_FAILURE(StartRelayedPair(relays, a, b));
  ASSERT_FALSE(b->WaitLine("\"self\":\"Standby\"").empty());
  ASSERT_TRUE(WaitLinksUp(*a, *b)) << "not both links came up";

  relays.relay0.Freeze(true);
  // A state message of each side (one every 500 ms) waits in the held link before the switch-over.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const size_t fromA = a->LineCount(), fromB = b->LineCount();
  b->Send("cmd 0");  // go Active
  ASSERT_FALSE(b->WaitLine("\"running\":\"Active\"", fromB).empty()) << "B did not take over";
  ASSERT_FALSE(a->WaitLine("\"running\":\"Standby\"", fromA).empty()) << "A did not step down";
  // More messages than a short history of ids or texts keeps, all held on link 0 as well.
  for (int i = 0; i < 30; ++i) b->Send("set K" + std::to_string(i) + " " + std::to_string(100 + i));
  const std::string valuesB = Values(*b);
  ASSERT_EQ(valuesB, WaitValues(*a, valuesB)) << "A did not get B's changes over link 1";

  const size_t releasedA = a->LineCount(), releasedB = b->LineCount();
  relays.relay0.Freeze(false);
  LetReleasedBytesArrive();
  ExpectNoLine(*a, releasedA, "\"running\":\"Active\"", "A");
  ExpectNoLine(*b, releasedB, "\"running\":\"Standby\"", "B");
  EXPECT_EQ("Standby", State(*a));
  EXPECT_EQ("Active", State(*b));
  EXPECT_EQ(valuesB, Values(*a));
}

// The Active is stopped until well after the Standby took over, while the new Active's messages
// pile up on both links. Resumed, it finds an Active peer of a later generation and goes
// Standby without passing through Active: its clients never see "Active" again, and the new
// Active stays.
TEST_F(PairProcessTest, FrozenActiveResumesAsStandbyWithoutPushingActive) {
  auto a = Start("A", tmpA.Root(), {}, {kScale});
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("cmd 3");
  a->Send("set K1 1");
  auto b = Start("B", tmpB.Root(), {}, {kScale});
  ASSERT_FALSE(b->WaitLine("\"self\":\"Standby\"").empty());
  // A has taken in B's caught-up state: nothing B sends before its take-over changes A's view.
  ASSERT_FALSE(a->WaitLine("\"peerSelf\":\"Standby\"").empty());

  const size_t fromB = b->LineCount();
  a->Kill(SIGSTOP);
  ASSERT_FALSE(b->WaitLine("\"running\":\"Active\"", fromB).empty()) << "B did not take over";
  const size_t takenOverB = b->LineCount();
  b->Send("set K1 2");
  // A dozen more state messages of B wait in A's sockets, on each link.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  const size_t fromA = a->LineCount();
  a->Kill(SIGCONT);
  ASSERT_FALSE(a->WaitLine("\"running\":\"Standby\"", fromA).empty()) << "the resumed server did not follow";
  LetReleasedBytesArrive();
  ExpectNoLine(*a, fromA, "\"self\":\"Active\"", "A");
  ExpectNoLine(*a, fromA, "\"running\":\"Active\"", "A");
  ExpectNoLine(*b, takenOverB, "\"running\":\"Standby\"", "B");
  EXPECT_EQ("Standby", State(*a));
  EXPECT_EQ("Active", State(*b));
  const std::string valuesB = Values(*b);
  EXPECT_NE(std::string::npos, valuesB.find("\"K1\":2"));
  EXPECT_EQ(valuesB, WaitValues(*a, valuesB)) << "the resumed server did not get the new Active's copy";
}

}  // namespace
