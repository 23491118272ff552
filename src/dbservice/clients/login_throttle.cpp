/*
 * Slows repeated logins from an address that was refused before. Attempt returns the wait in
 * milliseconds and marks the address as waiting; Done must follow with the outcome, or later
 * attempts keep getting kBusy. Nothing here locks _entries, so calls must not overlap.
 */
#include "dbservice/clients/login_throttle.h"

#include <algorithm>
#include <chrono>

namespace VelmarDbService {

namespace {

int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

LoginThrottle::LoginThrottle(Clock clock) : _clock(clock ? std::move(clock) : Clock(MonotonicMs)) {}

void LoginThrottle::_Forget(int64_t now) {
  std::erase_if(_entries, [now](const auto& entry) {
    const Entry& e = entry.second;
    // Refusals are appended in time order, so the last one decides; forgetting the entry also
    // resets its waits.
    return !e.waiting && (e.refusals.empty() || e.refusals.back() + kWindowMs <= now);
  });
}

uint32_t LoginThrottle::Attempt(uint32_t address, bool* slowedNow) {
  const int64_t now = _clock();
  _Forget(now);
  auto found = _entries.find(address);
  if (found == _entries.end()) return 0;
  Entry& e = found->second;
  if (e.waiting) return kBusy;
  const size_t recent = static_cast<size_t>(
      std::count_if(e.refusals.begin(), e.refusals.end(), [now](int64_t t) { return t + kWindowMs > now; }));
  // After a first wait the free refusals no longer apply.
  if (e.waits == 0 && recent < kFreeRefusals) return 0;
  if (slowedNow) *slowedNow = e.waits == 0;
  // Doubles each time: waits of 0, 1 and 2 give 1, 2 and 4 times kFirstWaitMs, up to the cap.
  const uint32_t wait = e.waits >= 5 ? kLongestWaitMs : std::min(kLongestWaitMs, kFirstWaitMs << e.waits);
  ++e.waits;
  e.waiting = true;
  return wait;
}

void LoginThrottle::Done(uint32_t address, Outcome outcome) {
  if (outcome == Outcome::Accepted) {
    _entries.erase(address);
    return;
  }
  auto found = _entries.find(address);
  if (outcome == Outcome::Dropped) {
    if (found != _entries.end()) found->second.waiting = false;
    return;
  }
  Entry& e = found != _entries.end() ? found->second : _entries[address];
  e.waiting = false;
  e.refusals.push_back(_clock());
  if (e.refusals.size() > kFreeRefusals) e.refusals.pop_front();
}

}  // namespace VelmarDbService
