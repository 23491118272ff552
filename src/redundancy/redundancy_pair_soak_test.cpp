// The pair under kill -9 of its servers in turn, with the timings at a tenth: after each kill and
// restart there is one Active, one Standby, and the values they copy are equal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/testing/wait_until.h"
#include "redundancy/testing/pair_process_fixture.h"

namespace {

using redundancy_test::NodeProcess;
using redundancy_test::PairProcessTest;

// After a failover the pair settles within this (generous: a busy machine, sanitizers).
constexpr int kSettleSeconds = 30;

// Which of the two is Active once the pair has settled (one Active, one Standby, equal copied
// values); -1 when it did not settle before the deadline. Either may be Active: a restarted
// server that hears nobody for two receive periods takes over with a higher generation, and the
// pair then settles the other way round.
int Settled(NodeProcess* nodes[2], std::string& report) {
  int active = -1;
  // Each look is a round trip to both nodes: no sleep between them.
  const bool settled = testing_wait::WaitUntil(
      [&] {
        const std::string states = PairProcessTest::State(*nodes[0]) + "/" + PairProcessTest::State(*nodes[1]);
        const std::string values0 = PairProcessTest::Values(*nodes[0]), values1 = PairProcessTest::Values(*nodes[1]);
        active = states == "Active/Standby" ? 0 : states == "Standby/Active" ? 1 : -1;
        report = states + " " + values0 + " " + values1;
        return active >= 0 && values0 == values1;
      },
      std::chrono::seconds(kSettleSeconds), std::chrono::microseconds(0));
  return settled ? active : -1;
}

TEST_F(PairProcessTest, SoakOfKilledAndRestartedNodes) {
  const std::vector<std::string> fast{"scale=0.1"};
  const std::string* folders[2] = {&tmpA.Root(), &tmpB.Root()};
  const char* roles[2] = {"A", "B"};
  std::unique_ptr<NodeProcess> nodes[2];
  nodes[0] = Start("A", tmpA.Root(), {}, fast);
  ASSERT_FALSE(nodes[0]->WaitLine("\"running\":\"Active\"").empty());
  nodes[0]->Send("cmd 3");
  nodes[0]->Send("set K0 0");
  nodes[1] = Start("B", tmpB.Root(), {}, fast);
  std::string report;
  for (int cycle = 1; cycle <= 50; ++cycle) {
    NodeProcess* pair[2] = {nodes[0].get(), nodes[1].get()};
    const int active = Settled(pair, report);
    ASSERT_GE(active, 0) << "cycle " << cycle << ": the pair did not settle: " << report;
    // A change, copied before the kill, must survive it.
    NodeProcess& a = *nodes[active];
    NodeProcess& s = *nodes[1 - active];
    a.Send("set K" + std::to_string(cycle % 7) + " " + std::to_string(cycle));
    if (cycle % 5 == 0) a.Send("del K" + std::to_string((cycle + 3) % 7));
    const std::string changed = Values(a);
    ASSERT_EQ(changed, WaitValues(s, changed, kSettleSeconds)) << "cycle " << cycle << ": not copied";
    // The nodes are killed in turn, Active or Standby.
    const int victim = cycle % 2;
    const size_t from = s.LineCount();
    nodes[victim]->Kill(SIGKILL);
    if (victim == active) {
      ASSERT_FALSE(s.WaitLine("\"running\":\"Active\"", from, kSettleSeconds).empty())
          << "cycle " << cycle << ": the Standby did not take over";
    }
    nodes[victim] = Start(roles[victim], *folders[victim], {}, fast);
  }
  NodeProcess* pair[2] = {nodes[0].get(), nodes[1].get()};
  EXPECT_GE(Settled(pair, report), 0) << "the pair did not settle at the end: " << report;
}

}  // namespace
