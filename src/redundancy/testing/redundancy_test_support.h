// Helpers of the redundancy tests: a stub peer exchange that records what the controller asks
// of it, a controller whose machine the tests drive directly, and a brain that the test thread
// owns without starting it (every handler then runs inline on the test thread).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/simple_timer.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/temp_folder.h"
#include "core/base_brain.h"
#include "diag/environment.h"
#include "redundancy/redundancy_state_controller.h"

namespace redundancy_test {

// What the controller asked of the exchange, one text per call ("redundancy Active 5", ...).
class StubXchange : public Redundancy::IRedundancyMessageXchange {
 public:
  ErrInfo InitStart() override { return _Note("InitStart"); }
  ErrInfo Connect() override { return _Note("Connect"); }
  void Disconnect() override { _Note("Disconnect"); }
  unsigned GetNumActConnections() const override { return links; }
  void StopCleanup() override { _Note("StopCleanup"); }
  void SendRedundancy(Redundancy::ServerRunningState state, const Random::UUIDdata& guid, uint64_t generation) override;
  void SendStorage(const std::vector<Storage::NotifyStruct>& items, uint64_t generation, const Random::UUIDdata& guid,
                   bool whole) override;
  void SendGoStandby() override { _Note("go_standby"); }
  void SendOk(unsigned msgId) override { _Note("ok " + std::to_string(msgId)); }
  void SendError(unsigned msgId, const wchar_t* text) override;
  Redundancy::RedundancyConnectionState GetMainLinkState() const override {
    return Redundancy::RedundancyConnectionState::StateDisconnected;
  }
  Redundancy::RedundancyConnectionState GetReserveLinkState() const override {
    return Redundancy::RedundancyConnectionState::StateDisconnected;
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _calls;
  }
  size_t Count(const std::string& prefix);
  void Clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.clear();
    storage.clear();
  }

  unsigned links = 2;
  struct Storage_ {
    std::vector<Storage::NotifyStruct> items;
    uint64_t generation;
    Random::UUIDdata guid;
    bool whole;
  };
  std::vector<Storage_> storage;

 private:
  ErrInfo _Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.push_back(call);
    return ErrInfo(__func__, __FILE__, __LINE__);
  }

  std::mutex _mutex;
  std::vector<std::string> _calls;
};

// Collects the timer events the controller's timers post.
class EventSink : public Sync::IEventSender {
 public:
  void FireSyncEvent(const std::shared_ptr<Sync::Event>& e) override { FireAsyncEvent(e); }
  void FireAsyncEvent(const std::shared_ptr<Sync::Event>& e) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _events.push_back(e);
  }
  std::vector<std::shared_ptr<Sync::Event>> Take() {
    std::lock_guard<std::mutex> lock(_mutex);
    return std::exchange(_events, {});
  }

 private:
  std::mutex _mutex;
  std::vector<std::shared_ptr<Sync::Event>> _events;
};

// The machine and its state, open to the tests.
class TestController : public Redundancy::RedundancyStateController {
 public:
  using RedundancyStateController::RedundancyStateController;
  using RedundancyStateController::_connected;
  using RedundancyStateController::_CurrentStateInfo;
  using RedundancyStateController::_HandleConnectEvent;
  using RedundancyStateController::_HandleDisconnectEvent;
  using RedundancyStateController::_HandleMessage;
  using RedundancyStateController::_HandleMessageEvent;
  using RedundancyStateController::_HandleTimeoutEvent;
  using RedundancyStateController::_lastNotified;
  using RedundancyStateController::_MustIbeTheBoss;
  using RedundancyStateController::_peer;
  using RedundancyStateController::_prevPeer;
  using RedundancyStateController::_RedundancyMachineHandleEvent;
  using RedundancyStateController::_self;
  using RedundancyStateController::_sync;
  using RedundancyStateController::_t1;
  using RedundancyStateController::_t1Count;
  using RedundancyStateController::_t2;
  using RedundancyStateController::_t3;
};

// The process log: the tests' environment logs in memory.
inline std::shared_ptr<testing_log::RecordingDebugLog> ProcessLog() {
  auto log = std::dynamic_pointer_cast<testing_log::RecordingDebugLog>(Environment()->DebugLog());
  EXPECT_NE(nullptr, log) << "the test binary must log in memory";
  return log;
}

// A test clock for the timer thread of a test's own manager.
uint64_t TestClock();
void AdvanceTestClockMs(uint64_t ms);
// Moves the test clock and lets the manager's thread finish every expiry that became due.
void AdvanceTimersMs(cmn::SimpleTimerManager& manager, uint64_t ms);

Redundancy::ServerRedundancyConfig PairConfig(Redundancy::RedundancyRole role,
                                              Redundancy::ServerNoPeerBehavior noPeer = Redundancy::ServerNoPeerBehavior::GoActive);

// One server: a brain over a temporary folder, owned by the test thread and never started,
// the stub exchange and the controller, set up (110002) in mode Redundancy.
struct Node {
  explicit Node(Redundancy::RedundancyRole role, cmn::SimpleTimerManager& timers,
                Redundancy::ServerNoPeerBehavior noPeer = Redundancy::ServerNoPeerBehavior::GoActive,
                std::shared_ptr<Redundancy::IRedundancyMessageXchange> xchange = nullptr);
  ~Node();
  // Runs the queued timer events of this node.
  void RunTimerEvents();

  testing_fs::TempFolder tmp;
  std::unique_ptr<Core::BaseBrain> brain;
  std::shared_ptr<StubXchange> stub;
  EventSink timerEvents;
  TestController* controller = nullptr;  // owned by the brain
};

}  // namespace redundancy_test
