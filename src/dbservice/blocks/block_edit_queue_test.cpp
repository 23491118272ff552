#include "dbservice/blocks/block_edit_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/testing/wait_until.h"

namespace VelmarDbService {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kBlock = 7;
constexpr BlockEditQueue::SessionId kA = 1, kB = 2, kC = 3;

// B (or another session) asks while A holds; `release` runs once it waits. Long deadline: its
// true can only be a hand-over.
bool WaitWhile(BlockEditQueue& queue, const std::function<void()>& release, BlockEditQueue::SessionId asker = kB) {
  auto b = std::async(std::launch::async, [&] { return queue.TryLock(kBlock, asker); });
  EXPECT_TRUE(testing_wait::WaitUntil([&] { return queue.WaitingCount(kBlock) == 1; }))
      << "session " << asker << " never waited";
  release();
  return b.get();
}

TEST(BlockEditQueueTest, TheNextWaiterTakesTheLockWhenTheHoldEnds) {
  struct Case {
    const char* what;
    std::function<void(BlockEditQueue&)> release;
  };
  const Case cases[] = {
      {"A stores", [](BlockEditQueue& q) { q.Unlock(kBlock, kA); }},
      {"A disconnects", [](BlockEditQueue& q) { q.ReleaseSession(kA); }},
      {"C cancels", [](BlockEditQueue& q) { q.Cancel(kBlock); }},
  };
  for (const auto& c : cases) {
    BlockEditQueue queue(30s);
    ASSERT_TRUE(queue.TryLock(kBlock, kA));
    EXPECT_TRUE(WaitWhile(queue, [&] { c.release(queue); })) << c.what;
    EXPECT_TRUE(queue.IsHeldBy(kBlock, kB)) << c.what;
    EXPECT_FALSE(queue.IsHeldBy(kBlock, kA)) << c.what;
  }
}

TEST(BlockEditQueueTest, WaiterFailsAtTheDeadlineAndTheHolderKeepsIt) {
  BlockEditQueue queue(30ms);
  ASSERT_TRUE(queue.TryLock(kBlock, kA));
  EXPECT_FALSE(queue.TryLock(kBlock, kB));
  EXPECT_TRUE(queue.IsHeldBy(kBlock, kA));
  EXPECT_EQ(queue.WaitingCount(kBlock), 0u);
  EXPECT_TRUE(queue.TryLock(kBlock, kA));  // its own lock: no wait on itself
  queue.Unlock(kBlock, kA);
  EXPECT_EQ(queue.LockedCount(), 0u);
}

// A release that names a hold that does not last grants nothing: never a spare grant.
// The waits end by a release, not by a deadline: a 30 ms deadline raced the hand-over on a busy
// machine. (A wait that times out is the test above.)
TEST(BlockEditQueueTest, ReleasesOfHoldsThatDoNotLastChangeNothing) {
  BlockEditQueue queue(30s);
  queue.Unlock(kBlock, kA);  // nobody holds it
  queue.Cancel(kBlock);
  EXPECT_EQ(queue.LockedCount(), 0u);
  ASSERT_TRUE(queue.TryLock(kBlock, kA));
  EXPECT_FALSE(WaitWhile(queue, [&] { queue.ReleaseSession(kB); }));  // an ended wait leaves nothing
  EXPECT_TRUE(queue.IsHeldBy(kBlock, kA));

  EXPECT_TRUE(WaitWhile(queue, [&] { queue.Unlock(kBlock, kA); }));
  queue.Unlock(kBlock, kA);  // A's hold passed to B: A's late store frees nothing
  queue.Unlock(kBlock, kC);  // C never held it
  EXPECT_TRUE(queue.IsHeldBy(kBlock, kB));
  EXPECT_FALSE(WaitWhile(
      queue, [&] { queue.ReleaseSession(kC); }, kC));  // C waited: nothing was free
  EXPECT_TRUE(queue.IsHeldBy(kBlock, kB));
}

TEST(BlockEditQueueTest, SessionEndDropsItsWaitsAndFreesItsHolds) {
  BlockEditQueue queue(30s);
  ASSERT_TRUE(queue.TryLock(kBlock, kA));
  ASSERT_TRUE(queue.TryLock(kBlock + 1, kB));
  EXPECT_FALSE(WaitWhile(queue, [&] { queue.ReleaseSession(kB); }));  // B's wait ends, not granted
  EXPECT_TRUE(queue.IsHeldBy(kBlock, kA));
  EXPECT_EQ(queue.LockedCount(), 1u);  // B's own block is free again
}

// A queued session holds no thread: its answer comes once, from the thread that decides it and
// outside the table's lock (the answer may call into the queue, as a resumed begin does).
TEST(BlockEditQueueTest, QueuedSessionsAreAnsweredOnceOutsideTheLock) {
  struct Case {
    const char* what;
    std::chrono::milliseconds timeout;
    std::function<void(BlockEditQueue&)> act;
    bool granted;
  };
  const Case cases[] = {
      {"A stores", 30s, [](BlockEditQueue& q) { q.Unlock(kBlock, kA); }, true},
      {"C cancels", 30s, [](BlockEditQueue& q) { q.Cancel(kBlock); }, true},
      {"A disconnects", 30s, [](BlockEditQueue& q) { q.ReleaseSession(kA); }, true},
      {"B disconnects", 30s, [](BlockEditQueue& q) { q.ReleaseSession(kB); }, false},
      {"deadline", 30ms, [](BlockEditQueue&) {}, false},
  };
  for (const auto& c : cases) {
    BlockEditQueue queue(c.timeout);
    ASSERT_TRUE(queue.LockOrQueue(kBlock, kA, {}));
    std::atomic<int> answers{0};
    std::promise<std::pair<bool, bool>> answer;  // granted, and whether B holds it then
    EXPECT_FALSE(queue.LockOrQueue(kBlock, kB, [&](bool granted) {
      if (answers.fetch_add(1) == 0) answer.set_value({granted, queue.IsHeldBy(kBlock, kB)});
    })) << c.what;
    c.act(queue);
    auto outcome = answer.get_future();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << c.what << ": never answered";
    const auto [granted, held] = outcome.get();
    EXPECT_EQ(granted, c.granted) << c.what;
    EXPECT_EQ(held, c.granted) << c.what;
    queue.ReleaseSession(kB);
    queue.ReleaseSession(kA);
    EXPECT_EQ(answers.load(), 1) << c.what;
    EXPECT_EQ(queue.LockedCount(), 0u) << c.what;
  }
}

TEST(BlockEditQueueTest, CancelRacingTheStoreNeverLeavesTwoHolders) {
  constexpr int kRounds = 1000;
  std::unique_ptr<BlockEditQueue> queue;
  std::barrier sync(4);  // the three racers and this thread, twice a round
  auto racer = [&](const std::function<void(BlockEditQueue&)>& step) {
    return std::thread([&, step] {
      for (int i = 0; i < kRounds; ++i) {
        sync.arrive_and_wait();
        step(*queue);
        sync.arrive_and_wait();
      }
    });
  };
  std::thread threads[] = {
      racer([](BlockEditQueue& q) { q.TryLock(kBlock, kB); }),
      racer([](BlockEditQueue& q) { q.Unlock(kBlock, kA); }),
      racer([](BlockEditQueue& q) { q.Cancel(kBlock); }),
  };
  for (int i = 0; i < kRounds; ++i) {
    queue = std::make_unique<BlockEditQueue>(30s);
    ASSERT_TRUE(queue->TryLock(kBlock, kA));
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    const size_t held = queue->LockedCount();
    EXPECT_LE(held, 1u) << i;
    EXPECT_EQ(held, (queue->IsHeldBy(kBlock, kA) ? 1u : 0u) + (queue->IsHeldBy(kBlock, kB) ? 1u : 0u)) << i;
    EXPECT_EQ(queue->WaitingCount(kBlock), 0u) << i;
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace VelmarDbService
