// post_gate.h
//
// Test helper: a gate that holds whoever passes it until the test opens it, for an event
// delivery held as long as the test likes.
//
//   dbservice_testing::PostGate gate;
//   ... receiver's PostMessage calls gate.Pass() ...
//   ASSERT_TRUE(gate.WaitReached());   // a delivery is held now
//   gate.Open();
//
// Any threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dbservice_testing {

class PostGate {
 public:
  // Returns once the gate is open.
  void Pass() const {
    std::unique_lock<std::mutex> lock(_mutex);
    _reached = true;
    _cv.notify_all();
    _cv.wait(lock, [this] { return _open; });
  }
  // True once someone is held, or has passed (false after a minute).
  bool WaitReached() const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, std::chrono::seconds(60), [this] { return _reached; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(_mutex);
    _open = true;
    _cv.notify_all();
  }

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _cv;
  mutable bool _reached = false;
  bool _open = false;
};

}  // namespace dbservice_testing
