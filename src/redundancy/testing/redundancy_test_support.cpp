#include "redundancy/testing/redundancy_test_support.h"

#include <chrono>
#include <condition_variable>
#include <thread>

namespace redundancy_test {

namespace {
std::atomic<uint64_t> g_now{1'000'000'000};
}  // namespace

uint64_t TestClock() { return g_now.load(); }
void AdvanceTestClockMs(uint64_t ms) { g_now += ms * 1'000'000; }

namespace {

// Starts a probe due now and waits until its callback has run on the timer thread.
void RunProbe(cmn::SimpleTimerManager& manager, const std::function<void()>& inside) {
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
  cmn::SimpleTimerCb probe(manager);
  probe.SetCallback([&] {
    if (inside) inside();
    std::lock_guard<std::mutex> lock(mutex);
    fired = true;
    cv.notify_all();
  });
  ASSERT_TRUE(probe.StartTimer(0));
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return fired; })) << "the timer thread does not run";
}

}  // namespace

// The clock moves inside a probe that sits at the head of the list (every other timer is due
// later), so the timer thread is awake when the time jumps and fires what became due at once;
// a second probe, due at the new time, fires after them.
void AdvanceTimersMs(cmn::SimpleTimerManager& manager, uint64_t ms) {
  RunProbe(manager, [ms] { AdvanceTestClockMs(ms); });
  RunProbe(manager, nullptr);
}

void StubXchange::SendRedundancy(Redundancy::ServerRunningState state, const Random::UUIDdata&, uint64_t generation) {
  std::string name(Redundancy::ServerOpState2Str(state).begin(), Redundancy::ServerOpState2Str(state).end());
  _Note("redundancy " + name + " " + std::to_string(generation));
}

void StubXchange::SendStorage(const std::vector<Storage::NotifyStruct>& items, uint64_t generation,
                              const Random::UUIDdata& guid, bool whole) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    storage.push_back({items, generation, guid, whole});
  }
  _Note(std::string(whole ? "storage whole " : "storage changes ") + std::to_string(generation));
}

void StubXchange::SendError(unsigned msgId, const wchar_t* text) {
  const std::wstring w(text);
  _Note("error " + std::to_string(msgId) + " " + std::string(w.begin(), w.end()));
}

size_t StubXchange::Count(const std::string& prefix) {
  size_t n = 0;
  for (const auto& c : Calls()) n += c.rfind(prefix, 0) == 0;
  return n;
}

Redundancy::ServerRedundancyConfig PairConfig(Redundancy::RedundancyRole role, Redundancy::ServerNoPeerBehavior noPeer) {
  Redundancy::ServerRedundancyConfig config;
  config.OperationMode = Redundancy::ServerRunningMode::Redundancy;
  config.Role = role;
  config.NoPeerBehavior = noPeer;
  return config;
}

Node::Node(Redundancy::RedundancyRole role, cmn::SimpleTimerManager& timers, Redundancy::ServerNoPeerBehavior noPeer,
           std::shared_ptr<Redundancy::IRedundancyMessageXchange> xchange) {
  Core::BaseBrainInfo info;
  info.storageRootPath = std::wstring(tmp.Root().begin(), tmp.Root().end());
  brain = std::make_unique<Core::BaseBrain>(info);
  EXPECT_TRUE(brain->Init().IsOk());
  brain->SetWholeRedundancyStruct(PairConfig(role, noPeer));
  stub = std::make_shared<StubXchange>();
  Redundancy::RedundancyTune tune;
  tune.excludedTypeIds = {L"ServiceConfig", L"CacheConfig"};
  tune.timerManager = &timers;
  tune.timerEvents = &timerEvents;
  controller = new TestController(*brain, 1, xchange ? xchange : stub, tune);
  brain->AddController(controller);
  brain->FireSyncEvent(Sync::EvBrainStarted);
}

Node::~Node() {
  brain->Deinit();
  brain.reset();
}

void Node::RunTimerEvents() {
  for (const auto& e : timerEvents.Take()) brain->FireSyncEvent(e);
}

}  // namespace redundancy_test
