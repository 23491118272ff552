/*
 * Checks ConcurrentQueue for order, closing, concurrent pushes and editing the head in place. One
 * thread does all the popping, so the results are exact even where two threads push.
 */
#include "base/concurrent_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

TEST(ConcurrentQueueTest, FifoWithPutBackAndClosedFlag) {
  ConcurrentQueue<int> q;
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_TRUE(q.PushFront(0));
  int v = -1;
  ASSERT_TRUE(q.TryPop(v));
  EXPECT_EQ(v, 0);
  q.SetClosed(true);
  EXPECT_FALSE(q.Push(3));       // dropped while closed
  EXPECT_FALSE(q.PushFront(3));
  EXPECT_EQ(q.Size(), 2u);       // queued items stay
  q.SetClosed(false);
  EXPECT_TRUE(q.Push(3));
  auto all = q.PopAll();
  // The 0 put at the head was already taken, and the 3 refused while closed left no trace.
  EXPECT_EQ(std::vector<int>(all.begin(), all.end()), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(q.TryPop(v));
  EXPECT_TRUE(q.Empty());
}

TEST(ConcurrentQueueTest, EachProducerKeepsItsOrder) {
  ConcurrentQueue<std::pair<int, int>> q;
  constexpr int kPerProducer = 10000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p)
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) q.Push({p, i});
    });
  // Joining first means that a false TryPop below marks the real end.
  for (auto& t : producers) t.join();
  int next[2] = {0, 0};
  std::pair<int, int> item;
  while (q.TryPop(item)) {
    // The two producers may interleave freely, so order is checked per producer. A lost or
    // repeated item breaks the count.
    EXPECT_EQ(item.second, next[item.first]);
    next[item.first] = item.second + 1;
  }
  EXPECT_EQ(next[0], kPerProducer);
  EXPECT_EQ(next[1], kPerProducer);
}

TEST(ConcurrentQueueTest, WithFrontChangesTheHeadInPlace) {
  ConcurrentQueue<std::string> q;
  // An empty queue has no head, so the function is not run.
  EXPECT_FALSE(q.WithFront([](std::string&) {}));
  q.Push("abcdef");
  q.Push("x");
  EXPECT_TRUE(q.WithFront([](std::string& s) { s.erase(0, 4); }));  // a partly written head
  std::string s;
  ASSERT_TRUE(q.TryPop(s));
  EXPECT_EQ(s, "ef");
}
