/*
 * Grants block locks through callbacks, so a caller can queue for a block without tying up its
 * thread. LockOrQueue either takes the lock at once or stores a Waiter with its deadline and
 * callback; a release, the end of the session or the deadline thread later removes that Waiter and
 * reports the outcome. Removal happens under the mutex, so a grant and a timeout cannot both claim
 * the same wait. Callbacks run after the mutex is let go, because one that calls back into the
 * queue would otherwise deadlock.
 */
#include "dbservice/blocks/block_edit_queue.h"

#include <algorithm>
#include <future>
#include <memory>
#include <utility>
#include <vector>

namespace VelmarDbService {

// The thread starts inside the initializer list and uses the mutex, the table and the stop flag at
// once, so _deadlines must be declared after them.
BlockEditQueue::BlockEditQueue(std::chrono::steady_clock::duration timeout)
    : _timeout(timeout), _deadlines([this] { _ExpireWaits(); }) {}

BlockEditQueue::~BlockEditQueue() {
  {
    // Setting the flag under the mutex keeps the deadline thread from testing it, missing the
    // notify and then sleeping through the join.
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _deadlineWake.notify_all();
  _deadlines.join();
}

// True means the session holds the block now and decided is not called. On false the outcome
// arrives through decided, on the releasing thread or the deadline thread, possibly before this
// call has returned.
bool BlockEditQueue::LockOrQueue(uint32_t blockId, SessionId session, Decided decided) {
  {
    std::lock_guard lock(_mutex);
    auto [it, created] = _table.try_emplace(blockId);
    if (created) {
      it->second.holder = session;
      return true;
    }
    if (it->second.holder == session) return true;  // asking again for its own lock must not wait on itself
    it->second.waiters.push_back(Waiter{session, Clock::now() + _timeout, std::move(decided)});
  }
  // With nobody waiting the deadline thread sleeps without a limit, so a new waiter has to wake
  // it.
  _deadlineWake.notify_all();
  return false;
}

bool BlockEditQueue::TryLock(uint32_t blockId, SessionId session) {
  // Shared with the callback, since set_value may still be finishing on the other thread when get
  // returns here.
  auto outcome = std::make_shared<std::promise<bool>>();
  std::future<bool> granted = outcome->get_future();
  if (LockOrQueue(blockId, session, [outcome](bool g) { outcome->set_value(g); })) return true;
  return granted.get();
}

void BlockEditQueue::Unlock(uint32_t blockId, SessionId session) {
  Decided granted;
  {
    std::lock_guard lock(_mutex);
    auto it = _table.find(blockId);
    if (it != _table.end() && it->second.holder == session) granted = _PassOn(it);
  }
  if (granted) granted(true);
}

void BlockEditQueue::Cancel(uint32_t blockId) {
  Decided granted;
  {
    std::lock_guard lock(_mutex);
    auto it = _table.find(blockId);
    if (it != _table.end()) granted = _PassOn(it);
  }
  if (granted) granted(true);
}

void BlockEditQueue::ReleaseSession(SessionId session) {
  std::vector<Decided> dropped;
  std::vector<Decided> granted;
  {
    std::lock_guard lock(_mutex);
    for (auto it = _table.begin(); it != _table.end();) {
      auto next = std::next(it);
      auto& waiters = it->second.waiters;
      // The session's own waits go first: if A holds the block and A and B wait, B gets it, not
      // the ended A.
      for (auto w = waiters.begin(); w != waiters.end();) {
        if (w->session != session) {
          ++w;
          continue;
        }
        dropped.push_back(std::move(w->decided));
        w = waiters.erase(w);
      }
      if (it->second.holder == session) {
        if (Decided d = _PassOn(it)) granted.push_back(std::move(d));
      }
      it = next;
    }
  }
  for (auto& d : dropped) d(false);
  for (auto& d : granted) d(true);
}

size_t BlockEditQueue::LockedCount() const {
  std::lock_guard lock(_mutex);
  return _table.size();
}

size_t BlockEditQueue::WaitingCount(uint32_t blockId) const {
  std::lock_guard lock(_mutex);
  auto it = _table.find(blockId);
  return it == _table.end() ? 0 : it->second.waiters.size();
}

bool BlockEditQueue::IsHeldBy(uint32_t blockId, SessionId session) const {
  std::lock_guard lock(_mutex);
  auto it = _table.find(blockId);
  return it != _table.end() && it->second.holder == session;
}

// Call with the mutex held. The caller runs the returned callback with true after unlocking; an
// empty one means the block is free and the iterator is no longer valid.
BlockEditQueue::Decided BlockEditQueue::_PassOn(Table::iterator it) {
  Entry& entry = it->second;
  if (entry.waiters.empty()) {
    _table.erase(it);
    return {};
  }
  Waiter next = std::move(entry.waiters.front());
  entry.waiters.pop_front();
  entry.holder = next.session;
  return std::move(next.decided);
}

// Sleeps until the nearest deadline. With a 60 s timeout and waiters queued at 0 s and 10 s, it
// wakes at 60 s, expires the first and then sleeps until 70 s. An early wake only costs another
// scan.
void BlockEditQueue::_ExpireWaits() {
  std::unique_lock lock(_mutex);
  while (!_stopping) {
    const auto now = Clock::now();
    auto nearest = Clock::time_point::max();
    std::vector<Decided> expired;
    // Timed-out waiters leave; the entry stays the holder's (a waiter exists only while somebody holds it).
    for (auto& [id, entry] : _table) {
      for (auto w = entry.waiters.begin(); w != entry.waiters.end();) {
        if (w->deadline <= now) {
          expired.push_back(std::move(w->decided));
          w = entry.waiters.erase(w);
        } else {
          nearest = std::min(nearest, w->deadline);
          ++w;
        }
      }
    }
    if (!expired.empty()) {
      lock.unlock();
      for (auto& d : expired) d(false);
      lock.lock();
      // The table or the stop flag may have changed while the mutex was free, and a notify sent
      // then was not heard, so everything is looked at again before sleeping.
      continue;
    }
    if (nearest == Clock::time_point::max()) _deadlineWake.wait(lock);
    else _deadlineWake.wait_until(lock, nearest);
  }
}

}  // namespace VelmarDbService
