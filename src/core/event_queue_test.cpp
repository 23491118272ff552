/*
 * Runs the event queue through its interface and checks delivery order, closing, the idle event
 * and the handling of listener errors. Events pushed by the test or its threads are handed by the
 * queue's worker to recording listeners, which note the ids. Because delivery happens on that
 * other thread, the tests poll for an expected count before they stop the queue: stopping discards
 * whatever is still pending. Ids are compared after the stop, when the worker has been joined and
 * nothing more can arrive.
 */
#include "core/event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/testing/wait_until.h"
#include "core/testing/brain_fixture.h"

namespace {

using testing_wait::WaitUntil;

// Notes ids on the worker while the test reads them, hence the mutex and the copy returned by Ids.
// Set onEvent before the queue can deliver, since its assignment is not guarded.
class Recorder : public Sync::IEventListener {
 public:
  void OnEvent(const std::shared_ptr<Sync::Event>& event) override {
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(event->eventId);
    // The hook runs with the mutex held, so it must not call Count or Ids of the same recorder.
    // The id is noted first, so an event whose hook throws is still recorded.
    if (onEvent) onEvent(*event);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids.size();
  }
  std::vector<uint32_t> Ids() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids;
  }

  std::mutex mutex;
  std::vector<uint32_t> ids;
  std::function<void(const Sync::Event&)> onEvent;
};

std::shared_ptr<Sync::Event> Ev(uint32_t id) { return std::make_shared<Sync::Event>(id); }

TEST(EventQueueTest, StartStopAndListenerErrors) {
  std::unique_ptr<Sync::IEventQueue> q(Sync::EventQueueFactory::CreateEventQueue());
  EXPECT_TRUE(q->Stop(true).IsOk());  // never started: nothing to do
  EXPECT_EQ(q->GetQueueThreadId(), std::thread::id());
  ASSERT_TRUE(q->Start().IsOk());
  const std::thread::id worker = q->GetQueueThreadId();
  EXPECT_NE(worker, std::thread::id());
  ErrInfo again = q->Start();
  EXPECT_EQ(again.GetErrorStr(), L"EventQueue already started");
  again.Silent();
  EXPECT_EQ(q->GetQueueThreadId(), worker);  // the first worker keeps running

  Recorder r;
  ErrInfo del = q->DelListener(&r);
  EXPECT_EQ(del.GetErrorStr(), L"Can`t find listener for delete");
  del.Silent();
  // The listener list accepts duplicates and would call r twice for each event. Removing one entry
  // must leave the other, so event 7 arrives once; {7, 7} would mean that both stayed.
  q->AddListener(&r);
  q->AddListener(&r);
  EXPECT_TRUE(q->DelListener(&r).IsOk());  // one of the two entries
  q->OnEvent(Ev(7));
  ASSERT_TRUE(WaitUntil([&] { return r.Count() == 1; }));
  q->Stop(true);
  EXPECT_EQ(q->GetQueueThreadId(), std::thread::id());
  EXPECT_EQ(r.Ids(), std::vector<uint32_t>{7});
}

TEST(EventQueueTest, ProducersKeepTheirOrder) {
  std::unique_ptr<Sync::IEventQueue> q(Sync::EventQueueFactory::CreateEventQueue());
  Recorder r;
  q->AddListener(&r);
  q->Start();
  constexpr uint32_t kPerProducer = 10000;
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < 2; ++p) {
    producers.emplace_back([&, p] {
      // The id carries producer and position: 1000005 is item 5 of producer 1. Positions stay
      // below 10000, so the two ranges cannot overlap.
      for (uint32_t i = 0; i < kPerProducer; ++i) q->OnEvent(Ev(p * 1000000 + i));
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(WaitUntil([&] { return r.Count() == 2 * kPerProducer; }));
  q->Stop(true);
  // The producers may interleave freely, but each one's positions must run 0, 1, 2 and so on. A
  // producer's entry starts at 0 on first use, so a lost, repeated or swapped event fails at once.
  std::map<uint32_t, uint32_t> next;
  for (uint32_t id : r.Ids()) {
    const uint32_t producer = id / 1000000;
    ASSERT_EQ(id % 1000000, next[producer]) << "producer " << producer;
    ++next[producer];
  }
}

TEST(EventQueueTest, ClosedQueueDropsPushesUntilStart) {
  std::unique_ptr<Sync::IEventQueue> q(Sync::EventQueueFactory::CreateEventQueue());
  Recorder r;
  q->AddListener(&r);
  q->OnEvent(Ev(1));  // waits for the first Start
  q->Start();
  ASSERT_TRUE(WaitUntil([&] { return r.Count() == 1; }));
  q->Stop(true);
  q->OnEvent(Ev(2));  // dropped
  // Start reopens the queue for new pushes but does not bring back event 2.
  q->Start();
  q->OnEvent(Ev(3));
  ASSERT_TRUE(WaitUntil([&] { return r.Count() == 2; }));
  q->Stop(true);
  EXPECT_EQ(r.Ids(), (std::vector<uint32_t>{1, 3}));
}

TEST(EventQueueTest, ListenerPushesAreDeliveredAfterTheCurrentEvent) {
  std::unique_ptr<Sync::IEventQueue> q(Sync::EventQueueFactory::CreateEventQueue());
  Recorder r;
  r.onEvent = [&](const Sync::Event& e) {
    if (e.eventId == 1) q->OnEvent(Ev(3));
  };
  q->AddListener(&r);
  // Both events are queued before Start, so the worker takes them as one batch. Event 3, pushed
  // while 1 is handled, lands in the emptied FIFO and comes with the next batch, after 2.
  q->OnEvent(Ev(1));
  q->OnEvent(Ev(2));
  q->Start();
  ASSERT_TRUE(WaitUntil([&] { return r.Count() == 3; }));
  q->Stop(true);
  EXPECT_EQ(r.Ids(), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(EventQueueTest, IdleEventReachesEveryListenerAndPushesRestartIt) {
  std::unique_ptr<Sync::IEventQueue> q(Sync::EventQueueFactory::CreateEventQueue());
  Recorder a, b;
  q->AddListener(&a);
  q->AddListener(&b);
  q->SetTimeout(250, Ev(99));
  q->Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Count() >= 1 && b.Count() >= 1; }));
  EXPECT_EQ(a.Ids().front(), 99u);
  EXPECT_EQ(b.Ids().front(), 99u);
  // A steady stream of pushes keeps the queue from ever being idle for 250 ms. A busy machine
  // may still stall this thread between two pushes: each long gap may let one idle event in.
  const size_t before = a.Count();
  // 400 ms is longer than the 250 ms time-out, so a timer that pushes did not restart would fire
  // within the stream.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  uint32_t pushes = 0;
  long stalls = 0;
  auto lastPush = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    q->OnEvent(Ev(5));
    const auto pushed = std::chrono::steady_clock::now();
    // Pushes are normally about 20 ms apart. Counting gaps from 100 ms up, far below the time-out,
    // leaves a margin for every gap long enough to let an idle event in. The first push has no
    // predecessor and is skipped.
    stalls += pushes > 0 && pushed - lastPush > std::chrono::milliseconds(100);
    lastPush = pushed;
    ++pushes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WaitUntil([&] { return a.Count() >= before + pushes; }));
  q->Stop(true);
  // Idle events between the stream's first and last push (before it or after it they are due).
  const std::vector<uint32_t> ids = a.Ids();
  const auto first = std::find(ids.begin() + static_cast<long>(before), ids.end(), 5u);
  // The reverse search's base() points one past the last 5. With 99, 5, 5, 99 after the earlier
  // events, the range holds just the two 5s, and the idle events around them are not counted.
  const auto last = std::find(ids.rbegin(), ids.rend(), 5u).base();
  ASSERT_LT(first, last);
  EXPECT_LE(std::count(first, last, 99u), stalls);
}

TEST(EventQueueTest, ThrowingListenerIsLoggedAndTheQueueGoesOn) {
  core_test::ProcessLog()->Clear();
  std::unique_ptr<Sync::IEventQueue> q(Sync::EventQueueFactory::CreateEventQueue());
  Recorder thrower, after;
  thrower.onEvent = [](const Sync::Event& e) {
    if (e.eventId == 41) throw std::runtime_error("boom");
  };
  // The throwing listener comes first, so the other one receiving 41 shows that the exception
  // skipped nobody, and receiving 42 that the worker lived on.
  q->AddListener(&thrower);
  q->AddListener(&after);
  q->Start();
  q->OnEvent(Ev(41));
  q->OnEvent(Ev(42));
  ASSERT_TRUE(WaitUntil([&] { return after.Count() == 2; }));
  q->Stop(true);
  EXPECT_EQ(core_test::CountRecords(L"listener exception on event 41: boom"), 1u);
}

TEST(EventQueueTest, ThreadStartedCallbackRunsOnTheWorker) {
  std::unique_ptr<Sync::IEventQueue> q(Sync::EventQueueFactory::CreateEventQueue());
  std::atomic<bool> ran{false};
  std::thread::id seen;
  q->SetThreadStartedCallback([&] {
    // A plain variable is enough: it is written before the atomic flag is set and read only after
    // the flag was seen.
    seen = std::this_thread::get_id();
    ran = true;
  });
  q->Start();
  ASSERT_TRUE(WaitUntil([&] { return ran.load(); }));
  // The ids agree even this early, because the worker first takes the mutex that Start holds until
  // it has stored the id.
  EXPECT_EQ(seen, q->GetQueueThreadId());
  q->Stop(false);
}

}  // namespace
