/*
 * Drives the brain through its life cycle and checks which thread a call runs on, when handler
 * records are freed, what the clock step posts and how controllers come and go. In the fixture
 * tests the test body is the controlling thread that calls Init, Start, Stop and Deinit, while
 * extra threads play the foreign callers. The clock and error tests use a subclass that records
 * posted events, so they compare exact event lists without depending on a queue. Plain locals
 * written by the brain thread are read after a synchronous call or a join, which orders the write
 * before the read.
 */
#include "core/base_brain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/testing/wait_until.h"
#include "core/controller.h"
#include "core/testing/brain_fixture.h"

namespace {

using core_test::BrainTest;
using core_test::CountRecords;
using testing_wait::WaitUntil;

// Keeps the posted events instead of queueing them.
class RecordingBrain : public Core::BaseBrain {
 public:
  using Core::BaseBrain::BaseBrain;
  using Core::BaseBrain::FireAsyncEvent;
  // Overrides the virtual overload through which clock steps, error calls and Start post, so their
  // events end up in the list. The lock is needed because the brain's timer thread may post while
  // the test takes the list.
  void FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  // Empties the list under the same lock that reads it, so a call returns just what was posted
  // since the previous one.
  std::vector<std::shared_ptr<Sync::Event>> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(events, {});
  }

  std::mutex mutex;
  std::vector<std::shared_ptr<Sync::Event>> events;
};

// A latch the brain thread can be parked on.
struct Gate {
  // Must stay declared before the shared future, whose initialiser calls get_future on it. A copy
  // of that shared future can be handed to a function on another thread, which a promise cannot.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void Wait() const { opened.wait(); }
  // May be called once per gate: a second set_value throws std::future_error.
  void Open() { open.set_value(); }
};

TEST_F(BrainTest, CallsRunOnTheCallerBeforeStartAndOnTheQueueThreadAfter) {
  MakeAndInit();
  std::thread::id ranOn;
  bool queueThread = false;
  brain->AddEventHandler(500, [&](const Sync::Event&) {
    ranOn = std::this_thread::get_id();
    queueThread = brain->IsBrainQueueThread();
  });
  // The brain has not started and this is the controlling thread, so the handler runs inline. The
  // same handler fires again after Start and must then report the queue thread.
  brain->FireSyncEvent(500);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  StartBrain();
  brain->FireSyncEvent(500);
  EXPECT_EQ(ranOn, brain->GetQueueThreadId());
  EXPECT_TRUE(queueThread);
  EXPECT_FALSE(brain->IsBrainQueueThread());
  brain->FireSyncEvent(501);  // no handlers: returns at once
}

TEST_F(BrainTest, SelfRemovingHandlerIsNotCalledAgain) {
  MakeAndInit();
  StartBrain();
  int calls = 0, others = 0;
  Sync::EventHandlerId id;
  // The handler captures the id by reference because AddEventHandler returns it only after the
  // lambda has been built. It is read at the first firing, when the assignment is long done.
  id = brain->AddEventHandler(600, [&](const Sync::Event&) {
    ++calls;
    brain->RemoveEventHandler(id);
  });
  brain->AddEventHandler(600, [&](const Sync::Event&) { ++others; });
  EXPECT_EQ(id.eventId, 600u);
  brain->FireSyncEvent(600);
  brain->FireSyncEvent(600);
  EXPECT_EQ(calls, 1);
  // Both firings reach the second handler, so removing the first one in the middle of the walk
  // neither skips nor drops its neighbour.
  EXPECT_EQ(others, 2);
}

TEST_F(BrainTest, RemovedHandlerRecordsAreFreed) {
  MakeAndInit();
  StartBrain();
  const auto count = [&] {
    size_t n = 0;
    // GetEventHandlerCount belongs on the brain thread, so the count is fetched there and carried
    // back in a local.
    brain->DoVoidFuncSync([&] { n = brain->GetEventHandlerCount(); });
    return n;
  };
  const size_t baseline = count();
  // 100,000 sessions, 1,000 alive at a time, each with handlers of two events that never fire.
  brain->DoVoidFuncSync([&] {
    std::vector<Sync::EventHandlerId> alive;
    for (int session = 0; session < 100000; ++session) {
      alive.push_back(brain->AddEventHandler(110012, [](const Sync::Event&) {}));
      alive.push_back(brain->AddEventHandler(102, [](const Sync::Event&) {}));
      // 2,000 ids are 1,000 sessions with two handlers each. As 100,000 is a multiple of 1,000,
      // the last batch is removed too and the count has to return exactly to the baseline.
      if (alive.size() == 2000) {
        for (const auto& id : alive) brain->RemoveEventHandler(id);
        alive.clear();
      }
    }
  });
  EXPECT_EQ(count(), baseline) << "removed handlers stay until their event fires";

  // Removed while its own event is dispatched: held until that dispatch ends; a handler of an
  // event not being dispatched goes at once.
  Sync::EventHandlerId self, other;
  size_t during = 0;
  int calls = 0;
  // Starts with two records above the baseline. Removing itself only marks the record, since event
  // 700 is being dispatched, while the handler of 701 is freed at once; that leaves baseline + 1.
  // If the nested firing did not skip the marked record, this handler would call itself without
  // end.
  self = brain->AddEventHandler(700, [&](const Sync::Event&) {
    ++calls;
    brain->RemoveEventHandler(self);
    brain->RemoveEventHandler(other);
    during = brain->GetEventHandlerCount();
    brain->FireSyncEvent(700);  // a nested dispatch skips the removed handler
  });
  other = brain->AddEventHandler(701, [](const Sync::Event&) {});
  brain->FireSyncEvent(700);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(during, baseline + 1);
  EXPECT_EQ(count(), baseline);
}

TEST_F(BrainTest, ThrowingFunctionThrowsInTheCaller) {
  MakeAndInit();
  // Before Start the function runs inline, so the exception passes straight through. The second
  // case throws on the brain thread and has to be carried over to the waiting worker.
  EXPECT_THROW(brain->DoVoidFuncSync([] { throw std::runtime_error("before"); }), std::runtime_error);
  StartBrain();
  std::thread worker([&] {
    EXPECT_THROW(brain->DoVoidFuncSync([] { throw std::runtime_error("after"); }), std::runtime_error);
  });
  worker.join();
  // The brain thread survives and keeps serving.
  bool ran = false;
  EXPECT_TRUE(brain->DoVoidFuncSync([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(BrainTest, BlockedBrainGivesReplyTimeout) {
  Core::BrainTiming timing;
  // Replaces the default of 1,000 s, which would otherwise be the time this test waits for the
  // refusal.
  timing.syncCallTimeout = std::chrono::milliseconds(100);
  MakeAndInit(timing);
  StartBrain();
  Gate gate;
  // Parks the brain thread, so the next call stays queued until its time-out. The lambda holds its
  // own copy of the shared future and does not refer to the local gate.
  brain->DoVoidFuncAsync([opened = gate.opened] { opened.wait(); });
  EXPECT_FALSE(brain->DoVoidFuncSync([] {}));
  EXPECT_EQ(CountRecords(L"Reply timeout"), 1u);
  // Needed before the test ends: the brain thread stays inside the parked function until the gate
  // opens and could not finish its work for a stop.
  gate.Open();
}

TEST_F(BrainTest, ForeignAssertIsLogged) {
  MakeAndInit();
  brain->AssertBrainQueueThread();  // no worker yet: silent
  StartBrain();
  brain->DoVoidFuncSync([&] { brain->AssertBrainQueueThread(); });
  EXPECT_EQ(CountRecords(L"ASSERT("), 0u);
  brain->AssertBrainQueueThread();
  // The expected text breaks off after File=' because the path that follows depends on where the
  // source was built.
  const std::wstring expected =
      L"ASSERT(brain_queue_thread_id == std::thread::id() || brain_queue_thread_id == "
      L"std::this_thread::get_id()) Method=AssertBrainQueueThread File='";
  EXPECT_EQ(core_test::RecordsStartingWith(expected).size(), 1u);
}

TEST_F(BrainTest, ForeignCallsWaitForStartAndAreRefusedAfterStop) {
  MakeAndInit();
  std::atomic<bool> done{false};
  std::thread::id ranOn;
  // Clears whatever was counted so far, so that the value 1 below can only mean the call from the
  // early thread.
  observed->posted = 0;
  std::thread early([&] {
    EXPECT_TRUE(brain->DoVoidFuncSync([&] { ranOn = std::this_thread::get_id(); }));
    done = true;
  });
  // Waiting for the post gives the next check its meaning: without it, done could be false merely
  // because the thread had not yet run.
  ASSERT_TRUE(WaitUntil([&] { return observed->posted.load() == 1; })) << "the call was never queued";
  EXPECT_FALSE(done.load());  // waits in the queue, not inline beside Init
  StartBrain();
  early.join();
  EXPECT_EQ(ranOn, brain->GetQueueThreadId());
  StopBrain();
  bool ran = false;
  std::thread late([&] { EXPECT_FALSE(brain->DoVoidFuncSync([&] { ran = true; })); });
  late.join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(CountRecords(L"call refused"), 1u);
  // The controlling thread still runs its calls inline.
  EXPECT_TRUE(brain->DoVoidFuncSync([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(BrainTest, DeinitWakesCallsWaitingForAStartThatNeverCame) {
  Core::BrainTiming timing;  // the default 1000 s: only the wake-up can end the wait
  MakeAndInit(timing);
  std::atomic<bool> done{false};
  bool ran = false;
  observed->posted = 0;
  std::thread waiter([&] {
    EXPECT_FALSE(brain->DoVoidFuncSync([&] { ran = true; }));
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return observed->posted.load() == 1; })) << "the call was never queued";
  EXPECT_FALSE(done.load());
  // Start was never called, so no worker will ever take the queued function. Deinit drops it, and
  // the waiting call returns false instead of sitting out its time-out.
  brain->Deinit();
  // Polls the flag before joining, because a join on a call that was not woken would block for the
  // full 1,000 s.
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  waiter.join();
  EXPECT_FALSE(ran);
}

TEST_F(BrainTest, AsyncFunctionOnTheBrainThreadRunsAfterTheCurrentEvent) {
  MakeAndInit();
  StartBrain();
  std::vector<int> order;
  brain->DoVoidFuncSync([&] {
    // Queued behind the event now running, even though the caller is already on the brain thread.
    // Run inline, it would give the order 2, 1.
    brain->DoVoidFuncAsync([&] { order.push_back(2); });
    order.push_back(1);
  });
  brain->DoVoidFuncSync([] {});  // after the queued one
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(BrainTest, StopFiresBrainStoppingOnTheStoppingThreadAndDropsLaterEvents) {
  MakeAndInit();
  std::thread::id stoppingOn;
  int late = 0;
  brain->AddEventHandler(Sync::EvBrainStopping, [&](const Sync::Event&) { stoppingOn = std::this_thread::get_id(); });
  brain->AddEventHandler(700, [&](const Sync::Event&) { ++late; });
  StartBrain();
  StopBrain();
  // The queue's worker has ended by the time 110003 is fired, so its handlers run on the thread
  // that called Stop.
  EXPECT_EQ(stoppingOn, std::this_thread::get_id());
  brain->FireAsyncEvent(700);
  brain->FireSyncEvent(Sync::EvNewHour);
  EXPECT_EQ(late, 0);
}

TEST(BaseBrainConfigTest, JsonFormAndDefaults) {
  Core::BaseBrainConfig config;
  JSON::Value json;
  config.GetToJson(json);
  EXPECT_EQ(json.GetString(),
            L"{\"OperationLogEnabled\":true,\"OperationLogRetentionDays\":365,"
            L"\"OperationLogTotalBytesLimit\":0,\"WatchDogTimeoutSec\":0}");
  struct Case {
    const wchar_t* text;
    bool enabled;
    uint32_t days;
    uint64_t bytes;
    uint32_t watchdog;
  };
  // The numeric cases probe the range as well as the type: -1 does not fit an unsigned field, 1.5
  // is no integer, and 4294967296 is one more than uint32_t can hold. Each reads as the default,
  // not as a truncated number.
  const Case cases[] = {
      {L"{}", true, 365, 0, 0},
      {L"{\"OperationLogEnabled\":false,\"OperationLogRetentionDays\":7,"
       L"\"OperationLogTotalBytesLimit\":1000,\"WatchDogTimeoutSec\":12}",
       false, 7, 1000, 12},
      // mistyped keys read as their defaults
      {L"{\"OperationLogEnabled\":\"no\",\"OperationLogRetentionDays\":\"7\","
       L"\"OperationLogTotalBytesLimit\":-1,\"WatchDogTimeoutSec\":1.5}",
       true, 365, 0, 0},
      {L"{\"WatchDogTimeoutSec\":4294967296}", true, 365, 0, 0},
      {L"[]", true, 365, 0, 0},
  };
  for (const auto& c : cases) {
    JSON::Value in;
    ASSERT_TRUE(JSON::Value::Parse(c.text, in)) << c.text;
    Core::BaseBrainConfig read;
    // Differs from the default 365 and from the 7 in the cases, so a field that the read left
    // untouched would show up.
    read.OperationLogRetentionDays = 1;  // every field is set by the read
    EXPECT_TRUE(read.SetFromJson(in));
    EXPECT_EQ(read.OperationLogEnabled, c.enabled) << c.text;
    EXPECT_EQ(read.OperationLogRetentionDays, c.days) << c.text;
    EXPECT_EQ(read.OperationLogTotalBytesLimit, c.bytes) << c.text;
    EXPECT_EQ(read.WatchDogTimeoutSec, c.watchdog) << c.text;
  }
}

// ---- clock ----

int64_t Utc(int day, int h, int m, int s, int ms) {
  // The day is widened first so that the whole sum is done in 64 bits. Day 100 at 12:00:58.500
  // gives (2400 + 12) * 3600 + 58 = 8,683,258 s, hence 8,683,258,500 ms, which is beyond 32 bits.
  return ((static_cast<int64_t>(day) * 24 + h) * 3600 + m * 60 + s) * 1000 + ms;
}

// A flat form of a clock event that vectors can compare with ==. For a second event a and b are
// minute and second, for a minute or hour event a is that value and b is 0, and for other events
// both are 0.
struct Posted {
  uint32_t id;
  uint32_t a;
  uint32_t b;
  bool operator==(const Posted& o) const { return id == o.id && a == o.a && b == o.b; }
};

std::vector<Posted> Describe(const std::vector<std::shared_ptr<Sync::Event>>& events) {
  std::vector<Posted> out;
  for (const auto& e : events) {
    if (auto s = std::dynamic_pointer_cast<Sync::NewSecondEvent>(e)) out.push_back({e->eventId, s->minute, s->second});
    else if (auto m = std::dynamic_pointer_cast<Sync::NewMinuteEvent>(e)) out.push_back({e->eventId, m->minute, 0});
    else if (auto h = std::dynamic_pointer_cast<Sync::NewHourEvent>(e)) out.push_back({e->eventId, h->hour, 0});
    else out.push_back({e->eventId, 0, 0});
  }
  return out;
}

TEST(BrainClockTest, StepsPostSecondMinuteAndHourInOrder) {
  testing_fs::TempFolder tmp;
  RecordingBrain brain(core_test::InfoAt(tmp));
  // The delay is what is left of the current second: 1000 - 500 = 500 ms.
  EXPECT_EQ(brain.ClockStep(Utc(100, 12, 0, 58, 500)), 500u);
  EXPECT_TRUE(brain.Take().empty());  // the first step only records the time
  EXPECT_EQ(brain.ClockStep(Utc(100, 12, 0, 59, 990)), 10u);
  EXPECT_EQ(Describe(brain.Take()), (std::vector<Posted>{{110007, 0, 59}}));
  EXPECT_EQ(brain.ClockStep(Utc(100, 12, 0, 59, 995)), 10u);  // less than 10 ms becomes 10
  EXPECT_TRUE(brain.Take().empty());
  // 3 ms into the new second leaves 997. The minute changed from 0 to 1 but the hour is still 12,
  // so no hour event follows.
  EXPECT_EQ(brain.ClockStep(Utc(100, 12, 1, 0, 3)), 997u);
  EXPECT_EQ(Describe(brain.Take()), (std::vector<Posted>{{110007, 1, 0}, {110008, 1, 0}}));

  // A fresh brain is needed because the last second, minute and hour are remembered per brain.
  // Crossing midnight changes all three, and the hour is posted as 0.
  RecordingBrain midnight(core_test::InfoAt(tmp));
  midnight.ClockStep(Utc(100, 23, 59, 59, 0));
  midnight.ClockStep(Utc(101, 0, 0, 0, 1));
  EXPECT_EQ(Describe(midnight.Take()), (std::vector<Posted>{{110007, 0, 0}, {110008, 0, 0}, {110009, 0, 0}}));
}

TEST(BrainClockTest, StartStepPostsNothing) {
  testing_fs::TempFolder tmp;
  RecordingBrain brain(core_test::InfoAt(tmp));
  Core::BrainTiming timing;
  // The clock stands still. The step made by Start is the first and only records the time, and
  // later timer steps see the same second, which leaves 110002 as the only event.
  timing.utcNowMs = [] { return Utc(100, 12, 0, 0, 500); };
  brain.SetTiming(timing);
  brain.Start();
  EXPECT_EQ(Describe(brain.Take()), (std::vector<Posted>{{110002, 0, 0}}));
  brain.Stop();
}

TEST(BrainErrorsTest, SetRemoveAndNotify) {
  testing_fs::TempFolder tmp;
  RecordingBrain brain(core_test::InfoAt(tmp));
  EXPECT_TRUE(brain.SetError(5, L"a"));
  EXPECT_FALSE(brain.SetError(5, L"b"));  // the first text stays
  auto events = brain.Take();
  ASSERT_EQ(events.size(), 1u);
  auto detected = std::dynamic_pointer_cast<Sync::ErrorDetectedEvent>(events[0]);
  ASSERT_TRUE(detected);
  EXPECT_EQ(detected->eventId, 110004u);
  EXPECT_EQ(detected->errorCode, 5u);
  EXPECT_EQ(detected->errorText, L"a");
  EXPECT_EQ(brain.GetErrorList(), (std::map<unsigned int, std::wstring>{{5, L"a"}}));
  // Posts 110006 without entering the list, so the size stays 1. The failed second RemoveError
  // posts nothing either, which is why two events are taken below.
  brain.NotifyAboutError(6, L"once");
  EXPECT_EQ(brain.GetErrorList().size(), 1u);
  EXPECT_TRUE(brain.RemoveError(5));
  EXPECT_FALSE(brain.RemoveError(5));
  events = brain.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->eventId, 110006u);
  EXPECT_EQ(events[1]->eventId, 110005u);
  EXPECT_TRUE(brain.GetErrorList().empty());
}

TEST_F(BrainTest, StatisticsTreeAndMinuteRecord) {
  MakeAndInit();
  const JSON::Value& tree = brain->GetStatistics()->tree;
  std::vector<std::wstring> coreKeys;
  tree[L"Core"].EnumSubObjects([&](const std::wstring& key, const JSON::Value&) { coreKeys.push_back(key); });
  EXPECT_EQ(coreKeys, (std::vector<std::wstring>{L"CPU", L"EventProcessingTime", L"Memory", L"name"}));
  EXPECT_EQ(static_cast<const std::wstring&>(tree[L"Core"][L"name"]), L"Общая статистика");
  EXPECT_EQ(static_cast<const std::wstring&>(tree[L"Core"][L"EventProcessingTime"][L"max"][L"name"]),
            L"Максимальная длительность обработки события (мс)");
  EXPECT_EQ(static_cast<const std::wstring&>(tree[L"RtpMixer"][L"WaitTime"][L"min"][L"name"]),
            L"Минимальная длительность ожидания (мкс)");
  EXPECT_EQ(static_cast<const std::wstring&>(tree[L"RtpMixer"][L"TotalTime"][L"whole"][L"name"]),
            L"Общее время измерения (мкс)");
  EXPECT_EQ(tree[L"RtpMixer"][L"MixingTime"].Find(L"sum"), nullptr);

  // The second event comes first so that a load sample exists when the minute event writes the
  // figures. The brain is not started, so both run inline here.
  brain->FireSyncEvent(std::make_shared<Sync::NewSecondEvent>(0, 1));
  brain->FireSyncEvent(std::make_shared<Sync::NewMinuteEvent>(1));
  EXPECT_EQ(core_test::RecordsStartingWith(L"STATISTICS: BrainEvents (ms)").size(), 1u);
  EXPECT_EQ(tree[L"Core"][L"EventProcessingTime"][L"steps"][L"val"].Type(), JSON::Integer);
  EXPECT_EQ(tree[L"Core"][L"Memory"][L"total"][L"val"].Type(), JSON::Integer);
  EXPECT_NO_THROW(brain->GetStatistics()->Get());
}

TEST_F(BrainTest, MinuteWithoutACpuSampleWritesZero) {
  MakeAndInit();
  // No second passed: the minimum is still its start value, which no unsigned statistic holds.
  brain->FireSyncEvent(std::make_shared<Sync::NewMinuteEvent>(1));
  const JSON::Value& cpu = brain->GetStatistics()->tree[L"Core"][L"CPU"];
  for (const wchar_t* figure : {L"min", L"avg", L"max"}) {
    ASSERT_EQ(cpu[figure][L"val"].Type(), JSON::Integer) << figure;
    EXPECT_EQ(static_cast<long>(cpu[figure][L"val"]), 0) << figure;
  }
}

// ---- controllers ----

class TestController : public Core::Controller<Core::BaseBrain, unsigned int> {
 public:
  // The two event ids tell the base class when to run _Setup and _Cleanup. The log is held by
  // reference and written by the destructor, so the tests call Deinit while their local log still
  // exists.
  TestController(Core::BaseBrain& brain, unsigned int id, std::vector<std::wstring>& log)
      : Controller(brain, id, Sync::EvBrainStarted, Sync::EvBrainStopping), _log(log) {}
  ~TestController() override { _log.push_back(L"delete " + std::to_wstring(GetControllerId())); }
  // Recording the id in _subscriptions is what lets the base class end the subscription with the
  // controller.
  uint64_t Subscribe() {
    _subscriptions.push_back(_brain.GetStorage()->SubscribeAnyValueChanged([](const auto&) {}));
    return _subscriptions.back();
  }

 protected:
  void _Setup() override { _log.push_back(L"setup " + std::to_wstring(GetControllerId())); }
  void _Cleanup() override {
    // Logged before the base cleanup, so the count shows what was still held: "cleanup 2 1" is
    // controller 2 with one subscription.
    _log.push_back(L"cleanup " + std::to_wstring(GetControllerId()) + L" " +
                   std::to_wstring(_subscriptions.size()));
    Controller::_Cleanup();
  }

 private:
  std::vector<std::wstring>& _log;
};

TEST_F(BrainTest, ControllersSetUpCleanUpAndAreDeletedInIdOrder) {
  MakeAndInit();
  std::vector<std::wstring> log;
  auto* second = new TestController(*brain, 2, log);
  brain->AddController(second);
  brain->AddController(new TestController(*brain, 1, log));
  second->Subscribe();
  StartBrain();
  brain->DoVoidFuncSync([] {});  // 110002 has been handled
  auto* late = new TestController(*brain, 3, log);
  brain->DoVoidFuncSync([&] { brain->AddController(late); });
  StopBrain();
  brain->Deinit();
  // Setup and cleanup follow handler registration, so 2 comes before 1, while deletion follows the
  // map's id order. Controller 3 arrived after 110002 and therefore has a cleanup but no setup.
  EXPECT_EQ(log, (std::vector<std::wstring>{L"setup 2", L"setup 1", L"cleanup 2 1", L"cleanup 1 0", L"cleanup 3 0",
                                            L"delete 1", L"delete 2", L"delete 3"}));
  EXPECT_EQ(brain->GetControllerCount(), 0u);
}

// A controller replaced under its id takes its handlers and subscriptions with it: the
// brain-started event reaches only the new one.
TEST_F(BrainTest, ReplacedControllerIsNeverCalledAgain) {
  MakeAndInit();
  std::vector<std::wstring> log;
  auto* old = new TestController(*brain, 5, log);
  const uint64_t subscription = old->Subscribe();
  brain->AddController(old);
  brain->AddController(new TestController(*brain, 5, log));
  // False means the id is already unknown to the store: replacing the controller ended its
  // subscription.
  EXPECT_FALSE(brain->GetStorage()->UnsubscribeValueChanged(subscription)) << "the subscription outlived its controller";
  StartBrain();
  brain->DoVoidFuncSync([] {});  // 110002 has been handled
  brain->FireSyncEvent(Sync::EvBrainStarted);
  StopBrain();
  brain->Deinit();
  // The first entry is the old controller, deleted by the replacing AddController. The two setups
  // both come from the new one, once for Start and once for the extra firing; a surviving old
  // handler would add more.
  EXPECT_EQ(log, (std::vector<std::wstring>{L"delete 5", L"setup 5", L"setup 5", L"cleanup 5 0", L"delete 5"}));
}

// The filer's edit pass waits for the brain thread through the proxy; a wait for the filer on
// that thread would wait on itself, so it is refused and nothing is cleared.
TEST_F(BrainTest, StorageWaitsAreRefusedOnTheBrainThread) {
  MakeAndInit();
  StartBrain();
  // Both start as true, so a false afterwards can only come from the refused calls.
  bool synced = true, cleared = true;
  brain->DoVoidFuncSync([&] {
    synced = brain->SyncStorage();
    cleared = brain->ClearWholeKeyStorageAndFiles();
  });
  EXPECT_FALSE(synced);
  EXPECT_FALSE(cleared);
  EXPECT_EQ(CountRecords(L"Refused on the brain thread"), 2u);
  // The stored configuration can still be read, which shows that the refused clear removed
  // nothing.
  EXPECT_NE(brain->GetStorageProxy()->GetAnyTypeValue(L"BaseBrainConfig"), nullptr);
  EXPECT_TRUE(brain->SyncStorage());  // another thread waits as before
}

}  // namespace
