/*
 * Drives a redundancy controller inside a brain and checks what comes out on three sides: the
 * calls recorded by a stub exchange, the records in a captured log, and the server state saved in
 * or announced by the brain. The standalone test builds its own brain and waits for an event. The
 * others take a ready-made node, then feed it configuration changes, messages or events and read
 * the result right after the call, partly from the controller's own fields. Stub and log add up
 * over a test, so expected counts depend on when they were last cleared.
 */
#include "redundancy/redundancy_state_controller.h"

#include <gtest/gtest.h>

#include "base/testing/wait_until.h"
#include "redundancy/testing/redundancy_test_support.h"

namespace {

using redundancy_test::Node;
using redundancy_test::StubXchange;
using Redundancy::RedundancyRole;
using State = Redundancy::ServerRunningState;

// Counts records, not occurrences: a record that holds the text twice still adds one, because each
// comparison yields 0 or 1.
size_t CountRecords(const std::shared_ptr<testing_log::RecordingDebugLog>& log, const std::wstring& text) {
  size_t n = 0;
  for (const auto& r : log->Records()) n += r.find(text) != std::wstring::npos;
  return n;
}

class ControllerTest : public ::testing::Test {
 protected:
  // The tests compare exact counts, so each has to begin with an empty log.
  void SetUp() override { log->Clear(); }

  std::shared_ptr<testing_log::RecordingDebugLog> log = redundancy_test::ProcessLog();
  cmn::SimpleTimerManager timers{&redundancy_test::TestClock, 1, 2};
};

TEST_F(ControllerTest, StandaloneNotifiesOnceAndOpensNothing) {
  testing_fs::TempFolder tmp;
  Core::BaseBrainInfo info;
  info.storageRootPath = std::wstring(tmp.Root().begin(), tmp.Root().end());
  Core::BaseBrain brain(info);
  ASSERT_TRUE(brain.Init().IsOk());
  auto stub = std::make_shared<StubXchange>();
  Redundancy::RedundancyTune tune;
  // The tune keeps a plain pointer to the fixture's timers. As a fixture member they outlive the
  // brain, which is local to the test.
  tune.timerManager = &timers;
  brain.AddController(new Redundancy::RedundancyStateController(brain, 1, stub, tune));
  std::mutex mutex;
  std::vector<Redundancy::ServerOperationStateChangedEvent> seen;
  brain.AddEventHandler(Sync::EvRedundancyStateChanged, [&](const Sync::Event& e) {
    std::lock_guard<std::mutex> lock(mutex);
    // Stored by value, since the reference is only good for the call. The cast relies on this
    // event id carrying this type.
    seen.push_back(static_cast<const Redundancy::ServerOperationStateChangedEvent&>(e));
  });
  ASSERT_TRUE(brain.Start().IsOk());
  // A probe queued after the set-up runs once the set-up and the event it posted have run.
  ASSERT_TRUE(testing_wait::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !seen.empty();
  })) << "no 110012";
  ASSERT_TRUE(brain.DoVoidFuncSync([] {}));
  brain.Stop();
  brain.Deinit();
  ASSERT_EQ(1u, seen.size());
  Redundancy::RedundancyStateInfo expected;
  expected.selfState = Redundancy::ServicesControl::Active;
  expected.synchronizedFlag = true;
  EXPECT_EQ(expected, seen[0].current);
  // The first notification starts from a default-constructed state, so even the first one is
  // reported as a change.
  EXPECT_EQ(Redundancy::RedundancyStateInfo(), seen[0].previous);
  EXPECT_TRUE(stub->Calls().empty());
}

TEST_F(ControllerTest, ConfigChanges) {
  Node a(RedundancyRole::A, timers);
  auto& brain = *a.brain;
  // Starting the node already recorded InitStart and Connect; without clearing, the counts below
  // would include them.
  a.stub->Clear();
  log->Clear();
  // Only the secure flag: the configurations compare equal; nothing happens.
  auto config = redundancy_test::PairConfig(RedundancyRole::A);
  config.RedundancySecureTCP = false;
  brain.SetWholeRedundancyStruct(config);
  EXPECT_TRUE(a.stub->Calls().empty());
  EXPECT_EQ(0u, CountRecords(log, L"Redundancy config changed"));
  // Only the no-peer behaviour: the machine stops and starts, the links stay.
  log->SetLogLevel(4);
  brain.SetNoRedundancyPeerBehavior(Redundancy::ServerNoPeerBehavior::GoFailure);
  log->SetLogLevel(2);
  EXPECT_EQ(1u, CountRecords(log, L"Redundancy config changed"));
  // The reasons come from the state changes themselves: to Stopped, then to Selection through a
  // new election.
  EXPECT_EQ(1u, CountRecords(log, L"Reason=StopRedundancy"));
  EXPECT_EQ(1u, CountRecords(log, L"Reason=StartRedundancy"));
  EXPECT_EQ(0u, a.stub->Count("StopCleanup"));
  EXPECT_EQ(0u, a.stub->Count("InitStart"));
  EXPECT_EQ(State::Selection, a.controller->_self->RunningState);
  // Another port: the links are closed and opened again.
  brain.SetRedundancyPeerLink(nullptr, nullptr, nullptr, nullptr, 16000);
  EXPECT_EQ(1u, a.stub->Count("StopCleanup"));
  EXPECT_EQ(1u, a.stub->Count("InitStart"));
  // Standalone: the machine stops and saves Stopped.
  brain.SetServerRunningMode(Redundancy::ServerRunningMode::Standalone);
  // The count runs on from the port change: one StopCleanup there and one here.
  EXPECT_EQ(2u, a.stub->Count("StopCleanup"));
  EXPECT_EQ(State::Stopped, brain.GetServerOperationState()->RunningState);
  // A stopped machine does not mean a server out of service: standalone, it is announced as
  // Active.
  EXPECT_EQ(Redundancy::ServicesControl::Active, a.controller->_lastNotified.selfState);
}

TEST_F(ControllerTest, InvalidPeerMessageIsAnsweredAndDisconnected) {
  Node a(RedundancyRole::A, timers);
  a.controller->_HandleConnectEvent();
  a.stub->Clear();
  auto ok = std::make_shared<Network::JsonMsgOk>();
  const uint64_t t1 = a.controller->_t1.GetArmingSerial();
  a.controller->_HandleMessageEvent(ok);
  const auto calls = a.stub->Calls();
  ASSERT_EQ(2u, calls.size());
  // The error answer has to precede the disconnect, which takes away the link it travels on.
  EXPECT_EQ("error " + std::to_string(ok->MsgId) + " invalid redundancy peer message", calls[0]);
  EXPECT_EQ("Disconnect", calls[1]);
  // A new serial shows that the timer was armed again: even a rejected message restarts the wait
  // for the peer.
  EXPECT_NE(t1, a.controller->_t1.GetArmingSerial()) << "T1 not restarted";
  EXPECT_EQ(1u, CountRecords(log, L"RedundancyStateController A: Invalid message \"ok\" received; disconnecting redundancy peer"));
}

TEST_F(ControllerTest, UnknownCommandIsAnUnexpectedEvent) {
  Node a(RedundancyRole::A, timers);
  // 7 matches no known command. It reaches the machine as NonExistentEvent, which Selection passes
  // on to the shared rows, where the default logs it.
  a.brain->FireSyncEvent(std::make_shared<Redundancy::ServerControlOperationStateEvent>(
      static_cast<Redundancy::RedundancyControlCmd>(7)));
  EXPECT_EQ(1u, CountRecords(log, L"RedundancyStateController A: *** Unexpected event in this state *** state "
                                  L"Selection; event NonExistentEvent"));
}

TEST_F(ControllerTest, OwnChangesGoToTheStandbyOrRaiseTheGeneration) {
  Node a(RedundancyRole::A, timers);
  auto& ctl = *a.controller;
  // Set directly, not through _SetMachineState, so nothing is saved, sent or given a new identity
  // before the part under test.
  ctl._self->RunningState = State::Active;
  ctl._self->Generation = 3;
  ctl._connected = true;
  a.stub->Clear();
  auto value = std::make_shared<Redundancy::ServerOperationStateValue>();
  Storage::NotifyStruct item{L"X", L"k", nullptr, value, nullptr};
  ctl._NotifySelfStoragesChanged({item});
  EXPECT_EQ(4u, ctl._self->Generation);  // no Standby peer: only the generation
  EXPECT_EQ(0u, a.stub->Count("storage"));
  ctl._peer.RunningState = State::Standby;
  ctl._NotifySelfStoragesChanged({item});
  // The message carries the generation after the raise: 3 became 4 without a Standby, and this
  // second change makes it 5.
  EXPECT_EQ(1u, a.stub->Count("storage changes 5"));
  EXPECT_EQ(5u, a.brain->GetServerOperationState()->Generation);
}

TEST_F(ControllerTest, StopSavesStopped) {
  Node a(RedundancyRole::A, timers);
  a.brain->FireSyncEvent(Sync::EvServiceStopping);
  // The saved copy is read here, not the controller's field: the change to Stopped must reach the
  // storage before the service ends.
  EXPECT_EQ(State::Stopped, a.brain->GetServerOperationState()->RunningState);
  EXPECT_EQ(1u, a.stub->Count("StopCleanup"));
}

}  // namespace
