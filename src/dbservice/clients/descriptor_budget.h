// descriptor_budget.h
//
// Open descriptors as clients may take them: at start the soft limit is raised to the hard
// one, and a reserve stays for the database sessions, the log and the stored values. A client
// connection accepted while no more than the reserve is free is closed at once. A share above
// the reserve is kept from addresses that already have connections waiting for login: one
// address that opens connections and never logs in cannot keep a station of another address
// out. The refusals are logged once a minute.
//
//   auto limits = RaiseDescriptorLimit();                  // at start
//   DescriptorBudget budget(64, 64, log);
//   if (!budget.Admit(waiting)) close(accepted);           // the new descriptor is counted
//
// Admit may be called from any thread. The open descriptors are counted at most every 100 ms;
// connections admitted in between are added to that count, closes are not taken off it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/debug_log.h"

namespace VelmarDbService {

struct DescriptorLimits {
  uint64_t softBefore = 0;
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard one and logs both.
DescriptorLimits RaiseDescriptorLimit(const std::shared_ptr<IDebugLog>& log);
// The descriptors this process has open.
size_t CountOpenDescriptors();
// The soft RLIMIT_NOFILE (no limit: the largest value).
uint64_t DescriptorSoftLimit();

class DescriptorBudget {
 public:
  struct Hooks {
    std::function<int64_t()> nowMs;       // empty: a steady clock
    std::function<size_t()> countOpen;    // empty: CountOpenDescriptors
    std::function<uint64_t()> softLimit;  // empty: DescriptorSoftLimit
  };

  DescriptorBudget(uint64_t reserve, uint64_t loginShare, std::shared_ptr<IDebugLog> log, Hooks hooks = {});

  // For a connection just accepted, whose descriptor is open: true when it may stay.
  // addressWaiting: its address has other connections waiting for login.
  bool Admit(bool addressWaiting = false);

 private:
  const uint64_t _reserve;
  const uint64_t _loginShare;
  std::shared_ptr<IDebugLog> _log;
  Hooks _hooks;
  std::mutex _mutex;
  bool _counted = false;
  int64_t _countedAtMs = 0;
  uint64_t _open = 0;  // at the last count, plus connections admitted since
  bool _logged = false;
  int64_t _loggedAtMs = 0;
  uint64_t _refusedSinceLog = 0;
};

}  // namespace VelmarDbService
