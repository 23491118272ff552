// The pair under repeated kill -9 of its Active, with the timings at a tenth: each time the
// Standby takes over, the killed server comes back as its Standby with equal values.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "redundancy/testing/pair_process_fixture.h"

namespace {

using redundancy_test::NodeProcess;
using redundancy_test::PairProcessTest;

// After a failover the pair settles within this (generous: a busy machine, sanitizers).
constexpr int kSettleSeconds = 30;

TEST_F(PairProcessTest, SoakOfKilledAndRestartedActives) {
  const std::vector<std::string> fast{"scale=0.1"};
  const std::string* folders[2] = {&tmpA.Root(), &tmpB.Root()};
  const char* roles[2] = {"A", "B"};
  std::unique_ptr<NodeProcess> nodes[2];
  nodes[0] = Start("A", tmpA.Root(), {}, fast);
  ASSERT_FALSE(nodes[0]->WaitLine("\"running\":\"Active\"").empty());
  nodes[0]->Send("cmd 3");
  nodes[0]->Send("set K0 0");
  nodes[1] = Start("B", tmpB.Root(), {}, fast);
  int active = 0;
  for (int cycle = 1; cycle <= 50; ++cycle) {
    NodeProcess& standby = *nodes[1 - active];
    // The settled pair: one Active, one Standby, equal values.
    std::string values, states;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSettleSeconds);
    for (;;) {
      values = Values(*nodes[active]);
      states = State(*nodes[active]) + "/" + State(standby);
      if ((states == "Active/Standby" && Values(standby) == values) || std::chrono::steady_clock::now() > deadline)
        break;
    }
    ASSERT_EQ("Active/Standby", states) << "cycle " << cycle << ": the pair did not settle";
    ASSERT_EQ(values, Values(standby)) << "cycle " << cycle;
    // A change, copied before the kill, must survive the failover.
    const std::string key = "K" + std::to_string(cycle % 7);
    nodes[active]->Send("set " + key + " " + std::to_string(cycle));
    if (cycle % 5 == 0) nodes[active]->Send("del K" + std::to_string((cycle + 3) % 7));
    const std::string changed = Values(*nodes[active]);
    ASSERT_EQ(changed, WaitValues(standby, changed, kSettleSeconds)) << "cycle " << cycle << ": not copied";
    const size_t from = standby.LineCount();
    nodes[active]->Kill(SIGKILL);
    ASSERT_FALSE(standby.WaitLine("\"running\":\"Active\"", from, kSettleSeconds).empty())
        << "cycle " << cycle << ": the Standby did not take over";
    nodes[active] = Start(roles[active], *folders[active], {}, fast);
    active = 1 - active;
  }
  // At the end: one Active, one Standby, equal values.
  const std::string values = Values(*nodes[active]);
  EXPECT_EQ(values, WaitValues(*nodes[1 - active], values, kSettleSeconds));
  EXPECT_EQ("Active", State(*nodes[active]));
  EXPECT_EQ("Standby", State(*nodes[1 - active]));
}

}  // namespace
