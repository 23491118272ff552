// Two servers of a pair as two processes over loopback, with the real timings.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/testing/wait_until.h"
#include "redundancy/testing/pair_process_fixture.h"

namespace {

using redundancy_test::ExpectNoLine;
using redundancy_test::ExpectPairUnmoved;
using redundancy_test::NodeProcess;
using redundancy_test::PairProcessTest;
using redundancy_test::PairRelays;

// The links thaw with A Active: B reaches `line` and ends with A's values (returned in `valuesA`),
// and A never steps down.
void ThawFollowingA(PairRelays& relays, NodeProcess& a, NodeProcess& b, const std::string& line, const char* why,
                    std::string& valuesA) {
  const size_t thawA = a.LineCount(), thawB = b.LineCount();
  relays.Freeze(false);
  ASSERT_FALSE(b.WaitLine(line, thawB).empty()) << why;
  valuesA = PairProcessTest::Values(a);
  EXPECT_EQ(valuesA, PairProcessTest::WaitValues(b, valuesA));
  ExpectNoLine(a, thawA, "\"running\":\"Standby\"", "A stepped down");
}

TEST_F(PairProcessTest, StandbyGetsTheValuesAndTakesOverWhenTheActiveDies) {
  auto a = Start("A", tmpA.Root());
  // Alone with GoActive: Active after two silent receive periods.
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("cmd 3");
  for (int i = 0; i < 100; ++i) a->Send("set K" + std::to_string(i) + " " + std::to_string(i));
  a->Send("setsvc svcA 1");
  const std::string valuesA = Values(*a);
  ASSERT_NE(std::string::npos, valuesA.find("\"K99\":99"));

  auto b = Start("B", tmpB.Root());
  ASSERT_FALSE(b->WaitLine("\"running\":\"Standby\"").empty()) << "B did not become Standby";
  // The Standby holds A's copied values, not A's service configuration.
  EXPECT_EQ(valuesA, WaitValues(*b, valuesA));
  EXPECT_EQ(std::string::npos, Own(*b).find("svcA"));

  b->Send("dump");
  const uint64_t before = Generation(b->WaitLine("\"state\":\"Standby\"", b->LineCount() - 1));
  const size_t from = b->LineCount();
  const auto killed = std::chrono::steady_clock::now();
  a->Kill(SIGKILL);
  ASSERT_FALSE(b->WaitLine("\"running\":\"Active\"", from).empty()) << "the Standby did not take over";
  RecordProperty("takeover_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - killed)
                                                     .count()));
  const size_t dumpAt = b->LineCount();
  b->Send("dump");
  EXPECT_EQ(before + 10, Generation(b->WaitLine("\"dump\"", dumpAt)));
}

TEST_F(PairProcessTest, RestartedStandbyCatchesUpAndKeepsItsOwnValues) {
  auto a = Start("A", tmpA.Root());
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("cmd 3");
  for (int i = 0; i < 20; ++i) a->Send("set K" + std::to_string(i) + " 1");
  auto b = Start("B", tmpB.Root());
  ASSERT_FALSE(b->WaitLine("\"running\":\"Standby\"").empty());
  // A value of its own, synced to disk before the kill.
  b->Send("setsvc svcB 7");
  const size_t syncAt = b->LineCount();
  b->Send("sync");
  ASSERT_FALSE(b->WaitLine("\"synced\":true", syncAt).empty()) << "the Standby's storage did not sync";
  b->Kill(SIGKILL);
  for (int i = 0; i < 50; ++i) a->Send("set K" + std::to_string(i % 25) + " " + std::to_string(i + 2));
  for (int i = 0; i < 10; ++i) a->Send("del K" + std::to_string(i));
  const std::string valuesA = Values(*a);
  b = Start("B", tmpB.Root());
  EXPECT_EQ(valuesA, WaitValues(*b, valuesA));
  EXPECT_NE(std::string::npos, Own(*b).find("\"svcB\":7")) << "the synced value did not survive kill -9";
  // It survives the copies that follow too.
  a->Send("set K1 100");
  a->Send("del K2");
  const std::string later = Values(*a);
  EXPECT_EQ(later, WaitValues(*b, later));
  EXPECT_NE(std::string::npos, Own(*b).find("\"svcB\":7")) << "the Standby's own value was touched";
  a->Send("dump");
  b->Send("dump");
  EXPECT_EQ(Generation(a->WaitLine("\"state\":\"Active\"", a->LineCount() - 1)),
            Generation(b->WaitLine("\"state\":\"Standby\"", b->LineCount() - 1)));
}

// Each link runs through a relay bound to the peer's outgoing address. With both links frozen
// both servers become Active; once they thaw, role A stays Active and B, stepping down, gets
// A's whole copy.
TEST_F(PairProcessTest, FrozenLinksThawToOneActiveAndEqualValues) {
  PairRelays relays(port);
  ASSERT_TRUE(relays.ok());
  auto a = StartRelayed("A");
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("cmd 3");
  for (int i = 0; i < 10; ++i) a->Send("set K" + std::to_string(i) + " " + std::to_string(i));
  auto b = StartRelayed("B");
  ASSERT_FALSE(b->WaitLine("\"self\":\"Standby\"").empty()) << "B did not become a Standby with A's copy";

  relays.Freeze(true);
  const size_t frozenA = a->LineCount(), frozenB = b->LineCount();
  ASSERT_FALSE(b->WaitLine("\"running\":\"Active\"", frozenB).empty()) << "B did not take over";
  // Both have given up on their peer: both Active, each with its takeover generation.
  ASSERT_FALSE(a->WaitLine("\"peer\":\"Stopped\"", frozenA).empty()) << "A did not forget B";
  // Both sides changed while apart.
  a->Send("set K1 100");
  b->Send("set K2 200");
  // A node answers its commands in order: once it has answered a dump, its change is made.
  ASSERT_NE(std::string::npos, Values(*a).find("\"K1\":100"));
  ASSERT_NE(std::string::npos, Values(*b).find("\"K2\":200"));
  std::string valuesA;
  ASSERT_NO_FATAL_FAILURE(ThawFollowingA(relays, *a, *b, "\"running\":\"Standby\"", "B did not step down", valuesA));
  EXPECT_NE(std::string::npos, valuesA.find("\"K1\":100"));
  EXPECT_EQ(std::string::npos, valuesA.find("\"K2\":200"));
}

// The Standby is killed while updates flow; after its restart it holds the Active's values.
TEST_F(PairProcessTest, StandbyKilledWhileUpdatesFlowCatchesUp) {
  auto a = Start("A", tmpA.Root());
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("cmd 3");
  auto b = Start("B", tmpB.Root());
  ASSERT_FALSE(b->WaitLine("\"running\":\"Standby\"").empty());
  for (int i = 0; i < 1000; ++i) {
    a->Send("set K" + std::to_string(i % 100) + " " + std::to_string(i));
    if (i == 500) b->Kill(SIGKILL);
  }
  b = Start("B", tmpB.Root());
  const std::string valuesA = Values(*a);
  ASSERT_NE(std::string::npos, valuesA.find("\"K99\":999"));
  EXPECT_EQ(valuesA, WaitValues(*b, valuesA));
}

// A stopped Active (SIGSTOP) is replaced; resumed, it finds the new Active and follows it.
TEST_F(PairProcessTest, StoppedActiveIsReplacedAndFollowsWhenResumed) {
  auto a = Start("A", tmpA.Root());
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("cmd 3");
  a->Send("set K1 1");
  auto b = Start("B", tmpB.Root());
  // Services state Standby: B holds A's identity and copy.
  ASSERT_FALSE(b->WaitLine("\"self\":\"Standby\"").empty());
  const size_t fromB = b->LineCount();
  a->Kill(SIGSTOP);
  ASSERT_FALSE(b->WaitLine("\"running\":\"Active\"", fromB).empty()) << "B did not take over";
  b->Send("set K1 2");
  const size_t fromA = a->LineCount();
  a->Kill(SIGCONT);
  ASSERT_FALSE(a->WaitLine("\"running\":\"Standby\"", fromA).empty()) << "the old Active did not follow";
  const std::string valuesB = Values(*b);
  EXPECT_EQ(valuesB, WaitValues(*a, valuesB));
  EXPECT_NE(std::string::npos, valuesB.find("\"K1\":2"));
}

// B came up alone, without a data set identity, and A with one; when the links thaw, both are
// Active and B holds the higher generation. The server without an identity steps down and
// gets A's copy; yielding to it instead would leave no server Active and no copy ever sent.
TEST_F(PairProcessTest, ActiveWithoutIdentityYieldsToTheIdentifiedOne) {
  PairRelays relays(port);
  ASSERT_TRUE(relays.ok());
  relays.Freeze(true);
  auto b = StartRelayed("B");
  ASSERT_FALSE(b->WaitLine("\"running\":\"Active\"").empty());
  b->Send("set K1 2");
  auto a = StartRelayed("A");
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("cmd 3");
  a->Send("set K1 1");
  ASSERT_FALSE(a->WaitLine("\"self\":\"Active\"").empty()) << "A has no identity";
  std::string valuesA;
  ASSERT_NO_FATAL_FAILURE(ThawFollowingA(relays, *a, *b, "\"self\":\"Standby\"", "B did not follow A", valuesA));
  EXPECT_NE(std::string::npos, valuesA.find("\"K1\":1"));
}

// An Active that holds no copied value still sends its whole copy, empty: the new Standby
// learns the data set identity and reports services state Standby.
TEST_F(PairProcessTest, StandbyOfAnActiveWithoutValuesLearnsTheIdentity) {
  auto a = Start("A", tmpA.Root());
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("setsvc svcA 1");  // not copied
  a->Send("cmd 3");
  ASSERT_FALSE(a->WaitLine("\"self\":\"Active\"").empty()) << "A has no identity";
  auto b = Start("B", tmpB.Root());
  ASSERT_FALSE(b->WaitLine("\"self\":\"Standby\"").empty()) << "B did not learn the identity";
  EXPECT_EQ(Values(*a), Values(*b));
}

// One link cut: the pair goes on over the other, nobody hears of it, and the link comes back.
TEST_F(PairProcessTest, OneLinkCutChangesNothingAndComesBack) {
  PairRelays relays(port);
  std::unique_ptr<NodeProcess> a, b;
  ASSERT_NO_FATAL_FAILURE(StartSettledRelayedPair(relays, a, b));
  const size_t fromA = a->LineCount(), fromB = b->LineCount();
  const int before = relays.relay0.accepted;
  relays.relay0.Cut();
  // B dials again through the relay: the link is back.
  testing_wait::WaitUntil([&] { return relays.relay0.accepted != before && Links(*a) == 2 && Links(*b) == 2; });
  EXPECT_EQ(before + 1, relays.relay0.accepted.load()) << "the cut link was not dialled again";
  EXPECT_EQ(2, Links(*a));
  EXPECT_EQ(2, Links(*b));
  ExpectPairUnmoved(*a, fromA, *b, fromB);
}

// The Active's message ids start just below the wrap of their 32-bit counter: across it the
// Standby takes every message as before it, stays Standby and holds every change.
TEST_F(PairProcessTest, StandbyFollowsAnActiveWhoseMessageIdsWrap) {
  const uint64_t first = 0xFFFFFFFFu - 60;
  auto a = Start("A", tmpA.Root(), {}, {"firstid=" + std::to_string(first)});
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("cmd 3");
  auto b = Start("B", tmpB.Root());
  ASSERT_FALSE(b->WaitLine("\"self\":\"Standby\"").empty());
  const size_t fromB = b->LineCount();
  ASSERT_GT(NextId(*a), first) << "A's ids wrapped before the pair had formed";
  for (int i = 0; i < 100; ++i) a->Send("set K" + std::to_string(i) + " " + std::to_string(i));
  ASSERT_LT(NextId(*a), first) << "A's ids did not wrap";
  const std::string valuesA = Values(*a);
  ASSERT_NE(std::string::npos, valuesA.find("\"K99\":99"));
  EXPECT_EQ(valuesA, WaitValues(*b, valuesA));
  ExpectNoLine(*b, fromB, "\"running\":\"Active\"", "B");
  EXPECT_EQ("Standby", State(*b));
}

// With GoFailure a Standby whose Active falls silent goes to Failure and stays there.
TEST_F(PairProcessTest, SilentActiveWithGoFailureLeavesTheStandbyInFailure) {
  const std::vector<std::string> addrs{"127.0.0.1", "127.0.0.3", "127.0.0.2", "127.0.0.4", "GoActive"};
  auto a = Start("A", tmpA.Root(), addrs);
  ASSERT_FALSE(a->WaitLine("\"running\":\"Active\"").empty());
  a->Send("cmd 3");
  a->Send("set K1 1");
  auto addrsB = addrs;
  addrsB.back() = "GoFailure";
  auto b = Start("B", tmpB.Root(), addrsB);
  ASSERT_FALSE(b->WaitLine("\"self\":\"Standby\"").empty());
  const size_t fromB = b->LineCount();
  a->Kill(SIGSTOP);
  ASSERT_FALSE(b->WaitLine("\"running\":\"Failure\"", fromB).empty()) << "B did not go to Failure";
  const size_t failedAt = b->LineCount();
  const size_t fromA = a->LineCount();
  a->Kill(SIGCONT);
  // A hears of B's Failure and stays Active.
  ASSERT_FALSE(a->WaitLine("\"peer\":\"Failure\"", fromA).empty());
  const auto lines = b->Lines();
  for (size_t i = failedAt; i < lines.size(); ++i) {
    if (lines[i].find("\"running\":\"") == std::string::npos) continue;
    EXPECT_NE(std::string::npos, lines[i].find("\"running\":\"Failure\""))
        << "B left Failure: " << lines[i];
  }
}

}  // namespace
