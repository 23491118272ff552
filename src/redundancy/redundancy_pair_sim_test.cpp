// Two state machines joined by a simulated channel, driven by random events on one thread:
// delays, frozen and cut links, own changes, commands. Whatever happens, once the links have
// carried messages for 3 s at most one server reports services state Active.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "redundancy/testing/redundancy_test_support.h"
#include "storage/testing/test_values.h"

namespace {

using redundancy_test::Node;
using Redundancy::RedundancyRole;
using State = Redundancy::ServerRunningState;

// The channel between the two nodes: messages queue per direction (ordered, like TCP); a
// frozen channel holds them, a cut one drops them and tells both sides.
struct SimNet {
  bool up = false;
  bool frozen = false;
  // Indexed by the sender, while the inbox below is indexed by the receiver: a message from node 0
  // waits in wire[0], then in inbox[1].
  std::deque<JSON::Value> wire[2];                      // sent by node i
  std::deque<std::shared_ptr<Sync::Event>> inbox[2];   // link events and messages for node i

  // Either node's Connect raises the one shared channel, so both nodes are told. The early return
  // keeps the second caller from queuing another event for a channel already up.
  void Up() {
    if (up) return;
    up = true;
    for (auto& box : inbox) box.push_back(std::make_shared<Redundancy::RedundancyTcpConnectionStateEvent>(true, L""));
  }
  // Empties the wires but not the inboxes: what was already delivered is still handled, ahead of
  // the cut event queued behind it. The frozen flag also stays as it was, so a channel frozen
  // before the cut is still frozen after the next Up.
  void Cut() {
    if (!up) return;
    up = false;
    for (auto& w : wire) w.clear();
    for (auto& box : inbox) box.push_back(std::make_shared<Redundancy::RedundancyTcpConnectionStateEvent>(false, L"cut"));
  }
  // Moves one queued message of node i to its peer's inbox; false when none can move.
  bool Deliver(int i) {
    // Freezing leaves the channel up and queues no event, so the nodes can notice it only by the
    // silence.
    if (!up || frozen || wire[i].empty()) return false;
    std::shared_ptr<Network::JsonMsg> msg(
        Network::JsonMsg::Create(wire[i].front(), &Network::RedundancyMsg::_globalJsonMsgFactory, nullptr));
    // Popped whether or not the factory built a message: one it can't build is lost, yet counts as
    // moved, and doesn't block those behind it.
    wire[i].pop_front();
    if (msg) inbox[1 - i].push_back(std::make_shared<Redundancy::RedundancyTcpMessageEvent>(msg));
    return true;
  }
};

class SimXchange : public Redundancy::IRedundancyMessageXchange {
 public:
  SimXchange(SimNet& net, int index) : _net(net), _i(index) {}
  ErrInfo InitStart() override { return ErrInfo(__func__, __FILE__, __LINE__); }
  ErrInfo Connect() override {
    _net.Up();
    return ErrInfo(__func__, __FILE__, __LINE__);
  }
  void Disconnect() override { _net.Cut(); }
  // The single channel stands in for both links of the pair, so they are up or down together.
  unsigned GetNumActConnections() const override { return _net.up ? 2 : 0; }
  void StopCleanup() override { _net.Cut(); }
  void SendRedundancy(State state, const Random::UUIDdata& guid, uint64_t generation) override {
    Network::RedundancyMsg::JsonMsgRedundancy msg;
    msg.SetServerState(Redundancy::ServerOpState2Str(state));
    msg.SetStorageGUID(guid);
    msg.SetStorageGeneration(generation);
    _Send(msg);
  }
  void SendStorage(const std::vector<Storage::NotifyStruct>& items, uint64_t generation, const Random::UUIDdata& guid,
                   bool whole) override {
    Network::RedundancyMsg::JsonMsgStorage msg;
    msg.SetStorageData(items);
    msg.SetStorageGUID(guid);
    msg.SetStorageGeneration(generation);
    msg.SetWholeStorageFlag(whole);
    _Send(msg);
  }
  void SendGoStandby() override { _Send(Network::RedundancyMsg::JsonMsgGoStandby()); }
  void SendOk(unsigned) override {}
  void SendError(unsigned msgId, const wchar_t* text) override {
    Network::JsonMsgError msg;
    msg.AckMsgId = msgId;
    msg.Text = text;
    _Send(msg);
  }
  Redundancy::RedundancyConnectionState GetMainLinkState() const override {
    return _net.up ? Redundancy::RedundancyConnectionState::StateConnected
                   : Redundancy::RedundancyConnectionState::WaitConnect;
  }
  Redundancy::RedundancyConnectionState GetReserveLinkState() const override { return GetMainLinkState(); }

 private:
  void _Send(const Network::JsonMsg& msg) {
    // Sending while down loses the message without an error; sending while frozen queues it for
    // the thaw.
    if (!_net.up) return;
    JSON::Value value;
    msg.Serialize(value);
    _net.wire[_i].push_back(std::move(value));
  }

  SimNet& _net;
  const int _i;
};

TEST(PairSimulationTest, AtMostOneActiveOnceTheLinksCarryMessages) {
  std::shared_ptr<testing_log::RecordingDebugLog> log = redundancy_test::ProcessLog();
  log->SetLogLevel(0);
  cmn::SimpleTimerManager timers{&redundancy_test::TestClock, 1, 2};
  // Both exchanges keep a reference to this, so it is declared before the nodes and outlives them.
  SimNet net;
  Node a(RedundancyRole::A, timers, Redundancy::ServerNoPeerBehavior::GoActive, std::make_shared<SimXchange>(net, 0));
  Node b(RedundancyRole::B, timers, Redundancy::ServerNoPeerBehavior::GoActive, std::make_shared<SimXchange>(net, 1));
  Node* nodes[2] = {&a, &b};
  // The fixed seed gives the same sequence of draws in each run, which helps to reach a reported
  // step again.
  std::mt19937 rng(20261217);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto runInbox = [&](int i) {
    if (net.inbox[i].empty()) return false;
    auto e = net.inbox[i].front();
    // Popped before it is handled, so the queue is already consistent if the handler adds events
    // to it.
    net.inbox[i].pop_front();
    nodes[i]->brain->FireSyncEvent(e);
    return true;
  };
  const auto pumpAll = [&] {
    for (int guard = 0; guard < 10000; ++guard) {
      bool moved = false;
      // Each node handles one inbox event or, with none waiting, moves one message off its wire.
      // `moved` stands last because a true value in front would short-circuit the calls and skip
      // node 1.
      for (int i = 0; i < 2; ++i) moved = runInbox(i) || net.Deliver(i) || moved;
      if (!moved) return;
    }
  };

  uint64_t stableMs = 0;  // time the links have been up and flowing
  uint64_t checks = 0;
  int keys = 0;
  for (int step = 0; step < 100000; ++step) {
    // Out of 1000: 450 let time pass, 450 move a single item, 60 set a value, 10 pass a null
    // value, 10 toggle the freeze, 7 cut, 8 send SetupStorage to node A and 5 send GoActive to
    // either node.
    const int r = pick(1000);
    const bool wasFlowing = net.up && !net.frozen;
    if (r < 450) {
      const uint64_t ms = 1 + static_cast<uint64_t>(pick(60));
      redundancy_test::AdvanceTimersMs(timers, ms);
      const int first = pick(2);
      nodes[first]->RunTimerEvents();
      nodes[1 - first]->RunTimerEvents();
      // In about two of ten time steps the queues are left standing, so messages grow older than
      // the timers that just ran.
      if (pick(10) < 8) pumpAll();
      if (wasFlowing && net.up && !net.frozen) stableMs += ms;
    } else if (r < 900) {
      const int i = pick(2);
      // A message needs two such turns, one from wire to inbox and one to be handled, so other
      // events can fall between them.
      if (!runInbox(i)) net.Deliver(i);
    } else if (r < 960) {
      auto store = nodes[pick(2)]->brain->GetStorage();
      store->SetAnyTypeValue(L"k" + std::to_wstring(keys++ % 20), storage_test::MakeValue(L"v", step), nullptr);
    } else if (r < 970) {
      nodes[pick(2)]->brain->GetStorage()->SetAnyTypeValue(L"k" + std::to_wstring(pick(20)), nullptr, nullptr);
    } else if (r < 980) {
      net.frozen = !net.frozen;
    } else if (r < 987) {
      net.Cut();
    } else if (r < 995) {
      a.brain->FireSyncEvent(std::make_shared<Redundancy::ServerControlOperationStateEvent>(
          Redundancy::RedundancyControlCmd::SetupStorage));
    } else {
      nodes[pick(2)]->brain->FireSyncEvent(
          std::make_shared<Redundancy::ServerControlOperationStateEvent>(Redundancy::RedundancyControlCmd::GoActive));
    }
    // A freeze or cut restarts the count from zero, so the check below needs 3000 ms of simulated
    // flow without a break seen at the end of a step. Time steps average 30.5 ms, so that takes
    // about 98 of them.
    if (!(net.up && !net.frozen)) stableMs = 0;
    if (stableMs >= 3000) {
      ++checks;
      int active = 0;
      for (Node* n : nodes) active += n->controller->_CurrentStateInfo().selfState == Redundancy::ServicesControl::Active;
      // No Active at all is accepted too; only two at once fail.
      ASSERT_LE(active, 1) << "two Active servers at step " << step << " after " << stableMs << " ms of flow";
    }
    if (step % 5000 == 0) log->Clear();
  }
  log->SetLogLevel(2);
  EXPECT_GT(checks, 1000u) << "the links rarely carried messages for 3 s; the simulation proves little";
}

}  // namespace
