/*
 * Decides whether a newly accepted client connection may stay open, so that clients leave
 * descriptors for the rest of the process. Raising the soft limit to the hard one widens the
 * budget, and each admission reads the soft limit afresh. The open count comes from a listing of
 * the process's descriptors, and is estimated between listings under a mutex.
 */
#include "dbservice/clients/descriptor_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <limits>
#include <string>

namespace VelmarDbService {

namespace {

constexpr int64_t kCountEveryMs = 100;
constexpr int64_t kLogEveryMs = 60000;

uint64_t Value(rlim_t limit) {
  return limit == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(limit);
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DescriptorLimits RaiseDescriptorLimit(const std::shared_ptr<IDebugLog>& log) {
  DescriptorLimits out;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return out;
  out.softBefore = Value(limit.rlim_cur);
  out.hard = Value(limit.rlim_max);
  // If raising fails, limit keeps its old values, so the soft limit reported below is the one in
  // force.
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  out.soft = Value(limit.rlim_cur);
  if (log)
    log->LogRecord(L"Open descriptor limit: soft " + std::to_wstring(out.softBefore) + L" raised to " +
                   std::to_wstring(out.soft) + L", hard " + std::to_wstring(out.hard));
  return out;
}

size_t CountOpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  // Skips "." and ".."; with 3 descriptors open the loop counts 4, the listing's own included.
  size_t count = 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the descriptor of the listing itself
}

uint64_t DescriptorSoftLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<uint64_t>::max();
  return Value(limit.rlim_cur);
}

DescriptorBudget::DescriptorBudget(uint64_t reserve, uint64_t loginShare, std::shared_ptr<IDebugLog> log, Hooks hooks)
    : _reserve(reserve), _loginShare(loginShare), _log(std::move(log)), _hooks(std::move(hooks)) {
  if (!_hooks.nowMs) _hooks.nowMs = SteadyMs;
  if (!_hooks.countOpen) _hooks.countOpen = CountOpenDescriptors;
  if (!_hooks.softLimit) _hooks.softLimit = DescriptorSoftLimit;
}

// Call this with the new connection's descriptor already open, and close it when the result is
// false: the count relies on both.
bool DescriptorBudget::Admit(bool addressWaiting) {
  const uint64_t limit = _hooks.softLimit();
  std::lock_guard<std::mutex> lock(_mutex);
  const int64_t now = _hooks.nowMs();
  if (!_counted || now - _countedAtMs >= kCountEveryMs) {
    _open = _hooks.countOpen();  // the new connection among them
    _counted = true;
    _countedAtMs = now;
  } else {
    // Between listings only admissions are added; descriptors closed or opened elsewhere show up
    // at the next listing.
    ++_open;
  }
  const uint64_t kept = _reserve + (addressWaiting ? _loginShare : 0);
  // The first test keeps the unsigned subtraction from wrapping. With limit 1000, reserve 700 and
  // share 64, an address already waiting is admitted up to 235 open, another up to 299.
  if (_open < limit && limit - _open > kept) return true;
  ++_refusedSinceLog;
  // The first refusal is logged at once, later ones at most once a minute with their total.
  if (!_logged || now - _loggedAtMs >= kLogEveryMs) {
    if (_log)
      _log->LogRecord(L"Client connections refused: " + std::to_wstring(_refusedSinceLog) +
                      L" since the last report; " + std::to_wstring(_open) + L" of " + std::to_wstring(limit) +
                      L" descriptors open, " + std::to_wstring(_reserve) + L" kept for the database and files, " +
                      std::to_wstring(_loginShare) + L" more from addresses whose connections wait for login");
    _logged = true;
    _loggedAtMs = now;
    _refusedSinceLog = 0;
  }
  // Without this, refusals between two listings would add up and turn away later connections.
  --_open;  // closed at once
  return false;
}

}  // namespace VelmarDbService
