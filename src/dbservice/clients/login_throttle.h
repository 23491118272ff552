// login_throttle.h
//
// Slows password guessing down per peer address: after 5 refused logins from one address
// within a minute, each further login from it waits before its words are checked, 1 s at
// first and twice as long each time up to 30 s, and only one waits at a time (others from the
// address meanwhile are refused unchecked). A login that succeeds clears the address, and so
// does a minute without a refusal. Other addresses are never slowed.
//
//   const uint32_t wait = throttle.Attempt(address);   // before the words are checked
//   if (wait == LoginThrottle::kBusy) refuse; else check after `wait` ms, then:
//   throttle.Done(address, refused ? Outcome::Refused : Outcome::Accepted);
//
// One thread (the brain's).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>

namespace VelmarDbService {

class LoginThrottle {
 public:
  using Clock = std::function<int64_t()>;             // monotonic milliseconds
  enum class Outcome { Accepted, Refused, Dropped };  // Dropped: closed before its check
  static constexpr uint32_t kBusy = UINT32_MAX;
  static constexpr size_t kFreeRefusals = 5;
  static constexpr int64_t kWindowMs = 60000;
  static constexpr uint32_t kFirstWaitMs = 1000;
  static constexpr uint32_t kLongestWaitMs = 30000;

  explicit LoginThrottle(Clock clock = {});

  // Milliseconds this login waits before its check (0: checked at once), or kBusy while another
  // login of the address waits. `slowedNow` is set when the address has just become slowed.
  uint32_t Attempt(uint32_t address, bool* slowedNow = nullptr);
  // The outcome of the last login of the address that Attempt let through.
  void Done(uint32_t address, Outcome outcome);
  size_t AddressesHeld() const { return _entries.size(); }

 private:
  struct Entry {
    std::deque<int64_t> refusals;  // the last few, oldest first
    uint32_t waits = 0;            // logins made to wait since the address became slowed
    bool waiting = false;
  };
  void _Forget(int64_t now);

  Clock _clock;
  std::map<uint32_t, Entry> _entries;
};

}  // namespace VelmarDbService
