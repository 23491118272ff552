// finishes_within.h
//
// Test helper: runs an operation that must not hang under a deadline, so that a hang fails the
// test with a message instead of running into the test runner's time limit.
//
//   EXPECT_TRUE(testing_wait::FinishesWithin(10s, [] { Pool pool; pool.Wait(42); }))
//       << "Wait on an unknown workflow hangs";
//
// The operation runs on a thread of its own that is left behind when it hangs: it must own
// everything it uses rather than refer to the test's locals.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace testing_wait {

inline bool FinishesWithin(std::chrono::milliseconds limit, std::function<void()> operation) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, operation = std::move(operation)] {
    operation();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace testing_wait
