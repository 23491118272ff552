/*
 * Keeps one table entry per held block and lets callers sleep on that entry until the block is
 * passed to them. TryLock queues a Waiter that lives on its own stack; Unlock, Cancel and
 * ReleaseSession free a hold through _PassOn, which makes the front waiter the new holder or
 * erases the entry. The outcome travels back in the Waiter's flags, written under the one mutex
 * that a sleeping caller gives up and takes again.
 */
#include "dbservice/block_edit_queue.h"

#include <algorithm>

namespace VelmarDbService {

BlockEditQueue::BlockEditQueue(std::chrono::steady_clock::duration timeout) : _timeout(timeout) {}

bool BlockEditQueue::TryLock(uint32_t blockId, SessionId session) {
  std::unique_lock lock(_mutex);
  auto [it, created] = _table.try_emplace(blockId);
  if (created) {
    it->second = std::make_shared<Entry>();
    it->second->holder = session;
    return true;
  }
  // The copy keeps the Entry and its condition variable alive: after a grant or a drop, the block
  // can be released and erased from the table before this thread wakes.
  std::shared_ptr<Entry> entry = it->second;
  if (entry->holder == session) return true;  // asking again for its own lock must not wait on itself
  Waiter me{session};
  entry->waiters.push_back(&me);
  const auto deadline = std::chrono::steady_clock::now() + _timeout;
  entry->wake.wait_until(lock, deadline, [&] { return me.granted || me.dropped; });
  if (!me.granted && !me.dropped) {
    // Timed out: the entry stays the holder's (a waiter exists only while somebody holds it).
    entry->waiters.erase(std::find(entry->waiters.begin(), entry->waiters.end(), &me));
  }
  return me.granted;
}

void BlockEditQueue::Unlock(uint32_t blockId, SessionId session) {
  std::lock_guard lock(_mutex);
  auto it = _table.find(blockId);
  if (it != _table.end() && it->second->holder == session) _PassOn(it);
}

void BlockEditQueue::Cancel(uint32_t blockId) {
  std::lock_guard lock(_mutex);
  auto it = _table.find(blockId);
  if (it != _table.end()) _PassOn(it);
}

void BlockEditQueue::ReleaseSession(SessionId session) {
  std::lock_guard lock(_mutex);
  for (auto it = _table.begin(); it != _table.end();) {
    auto next = std::next(it);
    Entry& entry = *it->second;
    // Waits are dropped before the hold is passed on, or _PassOn could hand the block back to the
    // session that is ending.
    for (auto w = entry.waiters.begin(); w != entry.waiters.end();) {
      if ((*w)->session != session) {
        ++w;
        continue;
      }
      (*w)->dropped = true;
      w = entry.waiters.erase(w);
      entry.wake.notify_all();
    }
    if (entry.holder == session) _PassOn(it);
    it = next;
  }
}

size_t BlockEditQueue::LockedCount() const {
  std::lock_guard lock(_mutex);
  return _table.size();
}

size_t BlockEditQueue::WaitingCount(uint32_t blockId) const {
  std::lock_guard lock(_mutex);
  auto it = _table.find(blockId);
  return it == _table.end() ? 0 : it->second->waiters.size();
}

bool BlockEditQueue::IsHeldBy(uint32_t blockId, SessionId session) const {
  std::lock_guard lock(_mutex);
  auto it = _table.find(blockId);
  return it != _table.end() && it->second->holder == session;
}

void BlockEditQueue::_PassOn(std::map<uint32_t, std::shared_ptr<Entry>>::iterator it) {
  Entry& entry = *it->second;
  if (entry.waiters.empty()) {
    _table.erase(it);
    return;
  }
  // A TryLock woken with its flag set does not remove itself, so the pointer must leave the queue
  // here, before that stack frame is gone.
  Waiter* next = entry.waiters.front();
  entry.waiters.pop_front();
  next->granted = true;
  entry.holder = next->session;
  entry.wake.notify_all();
}

}  // namespace VelmarDbService
