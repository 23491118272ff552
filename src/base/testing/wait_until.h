// wait_until.h
//
// Test helper: the one way tests wait. Polls for a condition that another thread or process
// brings about, under a deadline generous enough for sanitizer builds on a small, busy machine,
// so that a lost event fails the test with a message instead of hanging it (and a slow one
// never fails it).
//
//   ASSERT_TRUE(testing_wait::WaitUntil([&] { return log->Count(L"done") > 0; })) << "never done";
//   testing_wait::WaitUntil(ended, 10s, 5ms);   // a shorter limit, a slower poll
//   testing_wait::WaitUntil(readSome, 60s, 0us); // the condition blocks (poll on a socket) itself
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_wait {

// Only ends a test whose event never comes: under ThreadSanitizer on two cores a pass that takes
// milliseconds alone may take seconds.
constexpr std::chrono::seconds kPatience{60};
constexpr std::chrono::microseconds kPoll{1000};

inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience,
                      std::chrono::microseconds poll = kPoll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (poll.count() > 0) std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace testing_wait
