// Two servers of a pair as two processes, with one link held back or one server stopped while
// the other goes on: what piled up is not acted on again when it is released.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/wait_until.h"
#include "redundancy/testing/pair_process_fixture.h"

namespace {

using redundancy_test::ExpectNoLine;
using redundancy_test::kTrace;
using redundancy_test::NodeProcess;
using redundancy_test::PairProcessTest;
using redundancy_test::PairRelays;
using redundancy_test::Traced;
using redundancy_test::TracedId;
using redundancy_test::WaitTraced;

// Timings at 0.3: a state message every 150 ms, the peer given up after 2 × 300 ms of silence.
const char kScale[] = "scale=0.3";

// The traced line of message `id` in `lines`; empty in none.
std::string LineOf(const std::vector<std::string>& lines, uint32_t id) {
  for (const auto& line : lines) {
    if (TracedId(line) == id) return line;
  }
  return std::string();
}

// B's outgoing link (relay 0, into A's server) holds its bytes, in both directions, while B is
// switched over to Active and takes changes. Released, none of what it held moves the pair:
// no flip, the switch-over stands.
TEST_F(PairProcessTest, HeldLinkReleasedAfterASwitchOverMovesNothing) {
  PairRelays relays(port);
  std::unique_ptr<NodeProcess> a, b;
  ASSERT_NO_FATAL_FAILURE(StartRelayedPair(relays, a, b, {kTrace}, {kTrace}));
  ASSERT_FALSE(b->WaitLine("\"self\":\"Standby\"").empty());
  ASSERT_TRUE(WaitLinksUp(*a, *b)) << "not both links came up";

  relays.relay0.Freeze(true);
  // A message of each side made after the freeze waits in the held link before the switch-over:
  // B's on the connection it dialled, A's on the one it accepted.
  const std::string heldB = WaitTraced(*b, 0, 1, "Send message", static_cast<uint32_t>(NextId(*b)));
  const std::string heldA = WaitTraced(*a, 0, 0, "Send message", static_cast<uint32_t>(NextId(*a)));
  ASSERT_NE(std::string::npos, heldB.find("(OK)")) << "B sent nothing into the held link: " << heldB;
  ASSERT_NE(std::string::npos, heldA.find("(OK)")) << "A sent nothing into the held link: " << heldA;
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
  // Each reads the link through to a message its peer made after the release: everything the
  // link held, the messages from before the switch-over among it, has been judged by then.
  const uint32_t afterA = static_cast<uint32_t>(NextId(*a)), afterB = static_cast<uint32_t>(NextId(*b));
  ASSERT_FALSE(WaitTraced(*a, releasedA, 0, "incoming message", afterB).empty()) << "A did not read the held link";
  ASSERT_FALSE(WaitTraced(*b, releasedB, 1, "incoming message", afterA).empty()) << "B did not read the held link";
  const std::string readA = LineOf(Traced(*a, releasedA, 0, "incoming message"), TracedId(heldB));
  const std::string readB = LineOf(Traced(*b, releasedB, 1, "incoming message"), TracedId(heldA));
  EXPECT_NE(std::string::npos, readA.find("(dropped)")) << "B's held message: " << readA;
  EXPECT_NE(std::string::npos, readB.find("(dropped)")) << "A's held message: " << readB;
  // The dumps come after whatever the held messages made the brains post.
  EXPECT_EQ("Standby", State(*a));
  EXPECT_EQ("Active", State(*b));
  ExpectNoLine(*a, releasedA, "\"running\":\"Active\"", "A");
  ExpectNoLine(*b, releasedB, "\"running\":\"Standby\"", "B");
  EXPECT_EQ(valuesB, Values(*a));
}

// The Active is stopped until well after the Standby took over, while the new Active's messages
// pile up on both links. Resumed, it finds an Active peer of a later generation and goes
// Standby without passing through Active: its clients never see "Active" again, and the new
// Active stays.
TEST_F(PairProcessTest, FrozenActiveResumesAsStandbyWithoutPushingActive) {
  auto a = Start("A", tmpA.Root(), {}, {kScale, kTrace});
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("cmd 3");
  a->Send("set K1 1");
  auto b = Start("B", tmpB.Root(), {}, {kScale, kTrace});
  ASSERT_FALSE(b->WaitLine("\"self\":\"Standby\"").empty());
  // A has taken in B's caught-up state: nothing B sends before its take-over changes A's view.
  ASSERT_FALSE(a->WaitLine("\"peerSelf\":\"Standby\"").empty());

  const size_t fromB = b->LineCount();
  a->Kill(SIGSTOP);
  ASSERT_FALSE(b->WaitLine("\"running\":\"Active\"", fromB).empty()) << "B did not take over";
  const size_t takenOverB = b->LineCount();
  b->Send("set K1 2");
  // A dozen more state messages of B wait in A's sockets, on each link.
  const auto piled = [&](int link) { return Traced(*b, takenOverB, link, "\"redundancy\" (OK)"); };
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return piled(0).size() >= 12 && piled(1).size() >= 12; }))
      << "B sent " << piled(0).size() << " and " << piled(1).size() << " state messages";
  const uint32_t lastPiled = TracedId(piled(1).back());
  const size_t fromA = a->LineCount();
  a->Kill(SIGCONT);
  ASSERT_FALSE(a->WaitLine("\"running\":\"Standby\"", fromA).empty()) << "the resumed server did not follow";
  // A reads both links through to a message B made after the resume: all that piled up, on each
  // link, has been judged by then.
  const uint32_t resumedB = static_cast<uint32_t>(NextId(*b));
  for (int link : {0, 1}) {
    ASSERT_FALSE(WaitTraced(*a, fromA, link, "incoming message", resumedB).empty()) << "link " << link << " not read";
    EXPECT_FALSE(LineOf(Traced(*a, fromA, link, "incoming message"), lastPiled).empty())
        << "the piled-up messages did not come over link " << link;
  }
  EXPECT_EQ("Standby", State(*a));
  EXPECT_EQ("Active", State(*b));
  ExpectNoLine(*a, fromA, "\"self\":\"Active\"", "A");
  ExpectNoLine(*a, fromA, "\"running\":\"Active\"", "A");
  ExpectNoLine(*b, takenOverB, "\"running\":\"Standby\"", "B");
  const std::string valuesB = Values(*b);
  EXPECT_NE(std::string::npos, valuesB.find("\"K1\":2"));
  EXPECT_EQ(valuesB, WaitValues(*a, valuesB)) << "the resumed server did not get the new Active's copy";
}

}  // namespace
